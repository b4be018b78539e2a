// The page's copy of the preferences, how they apply to the style, and setPref.
import { $, icon, registerParts, render, send } from './core.js';
export { prefs, prefsIn, gotPrefs, ACCENTS, SCALES, LOG_SIZES, isDark, applyPrefs, setPref, paintTheme, textSize };
const prefs = { font: 'System', mono: 'System Mono', scale: 1, tab: 'appearance', theme: 'dark', accent: 'blue' };
let prefsIn = false;
// The native side's preferences merged into the page's copy.
function gotPrefs(p) { Object.assign(prefs, p && typeof p === 'object' ? p : {}); prefsIn = true; }
const ACCENTS = [['blue', '#0D6EFD'], ['purple', '#8C6EF5'], ['orange', '#F58228'], ['teal', '#14B4A5'], ['pink', '#EC408C'], ['green', '#28AA5A']];
const SCALES = [0.9, 1, 1.1, 1.25];
const LOG_SIZES = [[11, 'Small'], [13, 'Medium'], [15, 'Large']];
const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function isDark() { return prefs.theme === 'dark' || (prefs.theme !== 'light' && !!(darkQuery && darkQuery.matches)); }
function mixHex(hex, other, p) {
  const a = parseInt(hex.slice(1), 16), b = parseInt(other.slice(1), 16);
  const ch = (s) => Math.round(((a >> s) & 255) * p + ((b >> s) & 255) * (1 - p));
  return '#' + [16, 8, 0].map((s) => ch(s).toString(16).padStart(2, '0')).join('');
}
const family = (f) => '"' + String(f).replace(/["\\]/g, '') + '"';
function applyPrefs() {
  const r = document.documentElement.style;
  r.setProperty('--font', prefs.font && prefs.font !== 'System' ? family(prefs.font) + ', -apple-system, BlinkMacSystemFont, "SF Pro Text", sans-serif' : '-apple-system, BlinkMacSystemFont, "SF Pro Text", sans-serif');
  r.setProperty('--mono', prefs.mono && prefs.mono !== 'System Mono' ? family(prefs.mono) + ', ui-monospace, "SF Mono", Menlo, monospace' : 'ui-monospace, "SF Mono", Menlo, monospace');
  document.body.style.zoom = String(Number(prefs.scale) || 1);
  r.setProperty('--log', prefs.logSize ? Number(prefs.logSize) + 'px' : '11px');
  const acc = (ACCENTS.find((a) => a[0] === prefs.accent) || ACCENTS[0])[1];
  r.setProperty('--primary', acc);
  r.setProperty('--primary-h', mixHex(acc, '#000000', 0.88));
  r.setProperty('--primary-p', mixHex(acc, '#000000', 0.78));
  r.setProperty('--primary-l', mixHex(acc, '#ffffff', 0.6));
  document.body.classList.toggle('light', !isDark());
}
function setPref(name, value) {
  prefs[name] = value;
  applyPrefs();
  if (name !== 'tab') send('setpref', { name, value });
  render();
}
function paintTheme() {
  const b = $('theme-toggle');
  if (!b) return;
  const dark = isDark(), t = dark ? 'Switch to the light theme' : 'Switch to the dark theme';
  if (b.title !== t) { b.title = t; b.setAttribute('aria-label', t); b.innerHTML = icon(dark ? 'sun' : 'moon'); }
}
function textSize(step) {
  let i = SCALES.findIndex((s) => Math.abs(s - Number(prefs.scale)) < 0.01);
  if (i < 0) i = 1;
  const j = step === 0 ? 1 : Math.max(0, Math.min(SCALES.length - 1, i + Math.sign(step)));
  if (j !== i || Math.abs(SCALES[j] - Number(prefs.scale)) >= 0.01) setPref('scale', SCALES[j]);
}
if (darkQuery && darkQuery.addEventListener) darkQuery.addEventListener('change', () => { applyPrefs(); render(); });
document.addEventListener('contextmenu', (e) => {
  const t = e.target;
  if (t.closest && t.closest('input, textarea, [contenteditable]')) return;
  if (String(window.getSelection && window.getSelection()) !== '') return;
  e.preventDefault();
});
registerParts({ paintTheme, scale: () => Number(prefs.scale) || 1 });
