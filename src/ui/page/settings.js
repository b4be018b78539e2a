// The Settings screen: its tabs and the Appearance, Resources, Network, Domains and About panes.
import { $, esc, HOST, icon, LOCAL_DOMAIN, LOOP_DOMAIN, MAKER, morph, OS, registerScreen, send, SITE, ui,
  VM } from './core.js';
import { ACCENTS, isDark, LOG_SIZES, prefs, SCALES, setPref } from './prefs.js';
import { registerViewOpen, show } from './lists.js';
import { engineShown, powerEngine, registerStatusParts } from './statusbar.js';
export { registerPane, registerAboutSection, settingsStale, askSources, settingsAsk, srow, seg, settingsTab,
  renderSettings, settingsClick };
const STABS = [['appearance', 'textaa', 'Appearance'], ['resources', 'stack', 'Resources'], ['network', 'globe', 'Network'], ['builds', 'hammer', 'Builds'],
  ['registries', 'lock', 'Registries'], ['kubernetes', 'pods', 'Kubernetes'], ['import', 'stack', 'Import'], ['domains', 'network', 'Domains'], ['diagnostics', 'diag', 'Diagnostics'], ['about', 'info', 'About']];
// The panes of the modules that run after this one, registered by them at load: `draw(tab)` gives its HTML,
// `drawn()` follows its drawing, `open()` follows its tab's being shown, `shown()` says whether it has a tab.
const panes = new Map();
function registerPane(tab, pane) { panes.set(tab, pane); }
let settingsHtml = '';
// Drawn again from scratch on the next render (a sign-in form changed under it).
function settingsStale() { settingsHtml = ''; }
let sourcesIn = false;
// The import sources are asked for once, by whichever comes first: the status event or the Settings screen.
function askSources() { if (!ui.imp.sources && !sourcesIn) { sourcesIn = true; send('importsources'); } }
function settingsAsk() {
  if (!ui.fonts) send('fonts');
  send('about'); send('logins'); send('resources'); send('proxy');
  askSources();
  paneOpen(prefs.tab);
}
function paneOpen(tab) { const p = panes.get(tab); if (p && p.open) p.open(); }
const srow = (title, desc, control) => `<div class="srow"><div class="d"><b>${title}</b>${desc ? `<span>${desc}</span>` : ''}</div>${control}</div>`;
const seg = (items, on, attr) => `<div class="seg">${items.map(([v, label]) => `<button ${attr}="${esc(v)}" aria-pressed="${on(v)}">${esc(label)}</button>`).join('')}</div>`;
function settingsTab() {
  const t = STABS.find((x) => x[0] === prefs.tab);
  return t ? t[0] : 'appearance';
}
function renderSettings() {
  if (ui.view !== 'settings') return;
  const tab = settingsTab();
  const tabs = STABS.filter(([k]) => { const p = panes.get(k); return !p || !p.shown || p.shown(); }).map(([k, ic, label]) => `<button data-stab="${k}" aria-current="${k === tab}">${icon(ic)}${label}</button>`).join('');
  const own = { appearance: paneAppearance, resources: paneResources, network: paneNetwork, domains: paneDomains, about: paneAbout }[tab];
  const other = panes.get(tab);
  const pane = own || (other && other.draw) || paneElsewhere;
  const html = `<div class="settings" data-key="settings"><nav class="stabs">${tabs}</nav><div class="pane">${pane(tab)}</div></div>`;
  if (html === settingsHtml && $('content').querySelector('.settings')) return;
  settingsHtml = html;
  morph($('content'), html);
  wireSettings();
  if (!own && other && other.drawn) other.drawn();
}
function paneAppearance() {
  const fam = (ui.fonts && ui.fonts.families) || [], mono = (ui.fonts && ui.fonts.mono) || [];
  const opt = (list, first, cur) => [first].concat(list).map((f) => `<option${f === cur ? ' selected' : ''}>${esc(f)}</option>`).join('');
  return `<section><h2>Appearance</h2>` +
    srow('Theme', `Follow ${OS}, or always use the dark or light theme.`, seg([['system', 'System'], ['dark', 'Dark'], ['light', 'Light']], (v) => prefs.theme === v, 'data-theme-pick')) +
    `<div class="cards">${['light', 'dark'].map((t) => `<button class="tcard" data-theme-pick="${t}">${themeArt(t)}<div>${t === 'light' ? 'Light' : 'Dark'}${(isDark() ? 'dark' : 'light') === t ? ' <span class="inuse">In use</span>' : ''}</div></button>`).join('')}</div>` +
    srow('Accent', 'Selection, focus rings and primary buttons.', `<div class="swatches">${ACCENTS.map(([n, c]) => `<button class="swatch" style="background:${c}" data-accent="${n}" aria-pressed="${prefs.accent === n}" title="${n}"></button>`).join('')}</div>`) +
    srow('Interface font', 'Tables, the sidebar and headings.', `<select data-font="font">${opt(fam, 'System', prefs.font)}</select>`) +
    srow('Monospace font', 'IDs, commands and code.', `<select data-font="mono">${opt(mono, 'System Mono', prefs.mono)}</select>`) +
    srow('Text size', 'Everything in the window.', seg(SCALES.map((s) => [String(s), Math.round(s * 100) + '%']), (v) => Math.abs(Number(v) - Number(prefs.scale)) < 0.01, 'data-scale')) +
    srow('Log text', 'Container, Kubernetes and diagnostics logs.', seg(LOG_SIZES.map(([n, l]) => [String(n), l]), (v) => Number(v) === Number(prefs.logSize), 'data-logsize')) +
    `<div class="preview"><b>web · nginx:alpine</b><div class="muted">Up 3 minutes · 26.3 MB · localhost:8080 → 80</div><div class="mono">ef9a6e2b45c2  docker run -p 8080:80 nginx</div></div></section>`;
}
// A small drawing of the window in one theme.
function themeArt(t) {
  const [bg, side, line, bar, text] = t === 'dark' ? ['#0F1419', '#121920', '#2A313A', '#66707C', '#98A1AC'] : ['#FFFFFF', '#EDF0F5', '#DDE3EB', '#8A929C', '#5E6773'];
  const acc = 'var(--primary)', marks = ['#3FB68B', '#3FB68B', '#FFC23D', '#3FB68B'];
  let g = `<rect width="132" height="74" rx="6" fill="${bg}" stroke="${line}"/><rect x="0.5" y="0.5" width="34" height="73" rx="6" fill="${side}"/>`;
  g += [6, 11, 16].map((x) => `<circle cx="${x}" cy="6" r="1.6" fill="${bar}"/>`).join('');
  g += [0, 1, 2, 3].map((i) => `<rect x="5" y="${14 + i * 8}" width="${i ? 20 : 24}" height="4" rx="2" fill="${i ? bar : acc}"/>`).join('');
  g += `<rect x="40" y="${22}" width="86" height="9" rx="2" fill="${acc}" fill-opacity=".14"/>`;
  g += marks.map((m, i) => `<circle cx="45" cy="${26.5 + i * 11}" r="2" fill="${m}"/><rect x="50" y="${25 + i * 11}" width="${40 - i * 4}" height="3" rx="1.5" fill="${text}"/><line x1="40" x2="126" y1="${31.5 + i * 11}" y2="${31.5 + i * 11}" stroke="${line}"/>`).join('');
  g += `<rect x="104" y="8" width="22" height="8" rx="3" fill="${acc}"/>`;
  return `<svg viewBox="0 0 132 74" width="132" height="74" aria-hidden="true">${g}</svg>`;
}
function paneResources() {
  const sh = engineShown().shown;
  const word = { stopped: 'Off', booting: 'Starting…', running: 'Running', stopping: 'Stopping…' }[sh] || '—';
  const desc = sh === 'stopped' ? 'Off: press Start engine to run containers. It stays off after a restart until you start it.' : sh === 'running' ? 'Running: it rests by itself when nothing runs and wakes when you use it.' : word;
  const busy = sh === 'booting' || sh === 'stopping';
  let html = `<section><h2>${VM}</h2>` + srow(word, desc, `<button class="btn ${sh === 'stopped' ? 'primary' : ''}" data-vmpower="${sh === 'stopped' ? 'start' : 'stop'}"${busy ? ' disabled' : ''}>${sh === 'stopped' ? 'Start engine' : 'Turn off engine'}</button>`) + '</section><section><h2>Resources</h2>';
  const r = ui.res;
  if (!r) return html + '<p class="muted">Loading…</p></section>';
  if (r.error) return html + `<p class="muted">Start Zarv to change its resources. (${esc(r.error)})</p></section>`;
  const d = ui.resDraft;
  const maxGb = Math.max(1, Math.floor((Number(r.max_memory_mib) || 0) / 1024));
  const cpuWord = (n) => `${n} ${Number(n) === 1 ? 'CPU' : 'CPUs'}`;
  html += srow('CPUs', `Shared with ${OS}: the VM only uses them while containers are busy.`, `<div class="slider"><input type="range" data-res="cpus" min="1" max="${Number(r.max_cpus) || 1}" step="1" value="${Number(d.cpus)}"><b data-resv="cpus">${cpuWord(d.cpus)}</b></div>`);
  html += srow('Memory', `The most the VM may take. It uses memory only as containers need it and gives the rest back to ${OS}.`, `<div class="slider"><input type="range" data-res="memory_mib" min="1024" max="${maxGb * 1024}" step="1024" value="${Number(d.memory_mib)}"><b data-resv="memory_mib">${Math.round(Number(d.memory_mib) / 1024)} GB</b></div>`);
  if (r.overridden) html += '<p class="muted">ZARV_CPUS or ZARV_MEMORY_MIB is set for the daemon, and it takes precedence over these.</p>';
  const pending = r.awake && (Number(r.running_cpus) !== Number(r.cpus) || Math.abs(Number(r.running_memory_mib) - Number(r.memory_mib)) > 64);
  const foot = r.awake ? `Running now with ${cpuWord(r.running_cpus)} and up to ${Math.round(Number(r.running_memory_mib) / 1024)} GB.` : 'The VM is asleep; it starts with these next time.';
  const changed = Number(d.cpus) !== Number(r.cpus) || Number(d.memory_mib) !== Number(r.memory_mib);
  html += `<div class="sfoot"><span class="muted">${esc(foot)}</span>${pending ? '<button class="btn" data-restartvm>Restart VM to apply</button>' : ''}<button class="btn primary" data-saveres${changed ? '' : ' disabled'}>Save</button></div>`;
  if (pending) html += `<p class="muted">${esc(r.restart_note || 'Restarting stops the running containers; start them again afterwards.')}</p>`;
  return html + '</section>';
}
function paneNetwork() {
  let html = '<section><h2>Network</h2>';
  const p = ui.proxy;
  if (!p) return html + '<p class="muted">Loading…</p></section>';
  if (p.error) return html + `<p class="muted">Start Zarv to change its network settings. (${esc(p.error)})</p></section>`;
  const d = ui.pxDraft, saved = p.settings || {}, eff = p.effective || {};
  let inUse = '';
  if (d.mode === saved.mode) {
    const addr = eff.https || eff.http;
    const np = Array.isArray(p.no_proxy) ? p.no_proxy : [];
    inUse = addr ? ' In use: ' + esc(addr) + (np.length ? ', except ' + esc(np.join(', ')) : '') + '.' : ' No proxy is in use.';
  }
  html += srow('Proxy', 'For pulling and pushing images.' + inUse, seg([['system', `${OS} settings`], ['custom', 'Custom'], ['none', 'None']], (v) => d.mode === v, 'data-pxmode'));
  if (d.mode === 'system' && eff.pac) html += `<p class="muted">${OS} uses an automatic proxy configuration (PAC) file, which Zarv can't follow. Choose Custom and enter the proxy.</p>`;
  if (d.mode === 'custom') {
    html += srow('HTTP proxy', '', `<input data-pxf="http" placeholder="proxy.example.com:3128" value="${esc(d.http || '')}">`);
    html += srow('HTTPS proxy', '', `<input data-pxf="https" placeholder="proxy.example.com:3128" value="${esc(d.https || '')}">`);
    html += srow('Bypass for', '', `<input data-pxf="no_proxy" placeholder="localhost, .internal.example.com" value="${esc(d.no_proxy || '')}">`);
  }
  html += srow('Pass to containers', `New containers get HTTP_PROXY, HTTPS_PROXY and NO_PROXY. A proxy on this ${HOST} is reached as host.docker.internal.`, seg([['off', 'Off'], ['on', 'On']], (v) => (v === 'on') === !!d.containers, 'data-pxc'));
  html += `<div class="sfoot"><span class="muted">VPNs need no setting: container traffic leaves through ${OS}.</span><button class="btn primary" data-savepx>Save</button></div></section>`;
  return html;
}
function paneDomains() {
  const on = !!ui.domainsOn, https = !!ui.https;
  let html = '<section><h2>Domains</h2>';
  html += srow('Local names', on ? `Running containers answer at their name under .${LOCAL_DOMAIN}.` : `Running containers answer at their name under .${LOOP_DOMAIN}, which needs no setup.`,
    seg([['false', '.' + LOOP_DOMAIN], ['true', '.' + LOCAL_DOMAIN]], (v) => (v === 'true') === on, 'data-domains'));
  html += srow('HTTPS', https ? "Containers open at https:// with Zarv's own certificate, which only vouches for names under the two domains." : `Trust Zarv's certificate so that its addresses work over https. ${OS} asks for your password. The certificate can only vouch for Zarv's own names.`,
    seg([['false', 'Off'], ['true', 'On']], (v) => (v === 'true') === https, 'data-https'));
  html += `<p class="muted">Compose services answer at service.project.${esc(ui.suffix)}. Changing this needs an administrator password because it adds or removes the resolver file of .${LOCAL_DOMAIN}.</p></section>`;
  return html;
}
function paneAbout() {
  const a = ui.about || {};
  const run = !!a.running;
  const rows = [['Engine', run ? `Zarv ${esc(a.engine)} · Docker API ${esc(a.api)}` : 'Not running'], [VM, run ? `${a.awake ? 'Running' : 'Asleep'} · kernel ${esc(a.kernel)}` : '—'],
    ['CPUs', run && a.cpus != null ? esc(a.cpus) : '—'], ['Memory', run && a.memory ? 'up to ' + (Number(a.memory) / 1e9).toFixed(1) + ' GB' : '—'],
    ['Website', `<button class="link" data-open-site="${SITE}">${SITE.replace('https://', '')}</button>`], ['Made by', `<button class="link" data-open-site="${MAKER}">The Zarv makers</button>`]];
  return `<section class="about"><svg class="mark" viewBox="0 0 64 64" role="img" aria-label="Zarv"><rect x="6" y="46" width="52" height="11" rx="3.5" fill="#E0B420" opacity=".45"/><rect x="12" y="33" width="40" height="11" rx="3.5" fill="#E0B420" opacity=".7"/><rect x="17" y="8" width="30" height="23" rx="4" fill="#E0B420"/><path d="M17 16h30" stroke="#1A1300" stroke-opacity=".35" stroke-width="2"/><rect x="28" y="19" width="8" height="3" rx="1.5" fill="#1A1300" fill-opacity=".45"/></svg><h2>Zarv${ui.status && ui.status.dev ? ' <span class="devtag">DEV</span>' : ''}</h2><p class="muted">A small, fast container runtime.</p>${aboutSection()}<div class="kv">${rows.map(([k, v]) => `<span>${k}</span><span>${v}</span>`).join('')}</div></section>`;
}
// The update's part of About, registered by its module.
let aboutSection = () => '';
function registerAboutSection(fn) { aboutSection = fn; }
function paneElsewhere(tab) {
  const t = STABS.find((x) => x[0] === tab);
  return `<section><h2>${t ? t[2] : ''}</h2><p class="muted">This pane is not in this build yet.</p></section>`;
}
function wireSettings() {
  const c = $('content');
  c.querySelectorAll('[data-res]').forEach((inp) => {
    inp.oninput = () => {
      ui.resDraft[inp.dataset.res] = Number(inp.value);
      const v = c.querySelector(`[data-resv="${inp.dataset.res}"]`);
      if (v) v.textContent = inp.dataset.res === 'cpus' ? `${inp.value} ${Number(inp.value) === 1 ? 'CPU' : 'CPUs'}` : `${Math.round(Number(inp.value) / 1024)} GB`;
      const r = ui.res, save = c.querySelector('[data-saveres]');
      if (save && r) save.disabled = Number(ui.resDraft.cpus) === Number(r.cpus) && Number(ui.resDraft.memory_mib) === Number(r.memory_mib);
    };
  });
  c.querySelectorAll('[data-pxf]').forEach((inp) => { inp.oninput = () => { ui.pxDraft[inp.dataset.pxf] = inp.value; }; });
  c.querySelectorAll('[data-font]').forEach((s) => { s.onchange = () => setPref(s.dataset.font, s.value); });
}
function settingsClick(t) {
  if (t.dataset.stab !== undefined) {
    setPref('tab', t.dataset.stab);
    if (t.dataset.stab === 'about') send('about');
    if (t.dataset.stab === 'builds') send('buildwith');
    if (t.dataset.stab === 'registries') send('logins');
    paneOpen(t.dataset.stab);
    if (ui.view !== 'settings') show('settings');
    return true;
  }
  if (t.dataset.scale !== undefined) { setPref('scale', Number(t.dataset.scale)); return true; }
  if (t.dataset.logsize !== undefined) { setPref('logSize', Number(t.dataset.logsize)); return true; }
  if (t.dataset.themePick !== undefined) { setPref('theme', t.dataset.themePick); return true; }
  if (t.dataset.accent !== undefined) { setPref('accent', t.dataset.accent); return true; }
  if (t.dataset.domains !== undefined) { const v = t.dataset.domains === 'true'; if (v !== !!ui.domainsOn) send('domains', { value: v }); return true; }
  if (t.dataset.https !== undefined) { const v = t.dataset.https === 'true'; if (v !== !!ui.https) send('https', { value: v }); return true; }
  if (t.dataset.pxmode !== undefined) { ui.pxDraft.mode = t.dataset.pxmode; renderSettings(); return true; }
  if (t.dataset.pxc !== undefined) { ui.pxDraft.containers = t.dataset.pxc === 'on'; renderSettings(); return true; }
  if (t.hasAttribute('data-savepx')) { send('setproxy', { value: Object.assign({}, ui.pxDraft) }); return true; }
  if (t.hasAttribute('data-saveres')) { send('setresources', { value: { cpus: Number(ui.resDraft.cpus), memory_mib: Number(ui.resDraft.memory_mib) } }); return true; }
  if (t.dataset.vmpower !== undefined) { t.disabled = true; powerEngine(t.dataset.vmpower); return true; }
  if (t.hasAttribute('data-restartvm')) { t.disabled = true; t.textContent = 'Restarting…'; send('restartvm'); return true; }
  return false;
}
registerScreen('settings', { render: renderSettings, always: true });
registerViewOpen('settings', settingsAsk);
registerStatusParts({ renderSettings });
