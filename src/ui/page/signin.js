// Registry sign-in: the forms of the popover, the pull rows and Settings → Registries, and the list of sign-ins.
import { $, btn, esc, icon, render, send, split, tile, ui } from './core.js';
import { registerPane, settingsStale } from './settings.js';
import { pullRef } from './pulls.js';
import { hostOf, HUB, pp, ppList } from './pullpop.js';
export { loginsOn, loginFor, regLogo, signinForm, signinKeep, signinPut, loginDone, signinRedraw, registriesPane,
  regMenu };
const HUB_KEY = 'https://index.docker.io/v1/';
const GHCR = 'ghcr.io', QUAY = 'quay.io';
const REG_HOSTS = [['', 'Docker Hub'], [GHCR, 'GitHub Container Registry'], [QUAY, 'Quay'], ['registry.gitlab.com', 'GitLab']];
const REG_HINTS = [
  [(k) => k === HUB_KEY, () => 'Use an access token from Docker Hub (Account settings → Personal access tokens).'],
  [(k) => k === GHCR, () => 'Use a GitHub personal access token (classic) with the <code>read:packages</code> scope.'],
  [(k) => k === QUAY, () => "Use your password, or a robot account's name and token."],
  [(k) => k.includes('gitlab'), () => 'Use a personal or deploy token with the <code>read_registry</code> scope.'],
  [(k) => /^\d{12}\.dkr\.ecr\.[a-z0-9-]+\.amazonaws\.com$/.test(k), () => 'Amazon ECR takes a token, not a password: the username is <code>AWS</code> and the token comes from <code>aws ecr get-login-password</code>. It lasts 12 hours.'],
  [() => true, () => 'Your password, or an access token if the registry offers them.'],
];
const REGISTRIES = [['docker', 'Docker Hub', 'docker', true], ['ghcr', 'GitHub (ghcr.io)', 'globe'], ['quay', 'Quay', 'Q:40B4E5'], ['ecr', 'Amazon ECR', 'A:FF9900'],
  ['gar', 'Google Artifact Registry', 'G:4285F4'], ['gitlab', 'GitLab', 'gitlab'], ['own', 'Your own registry…', 'link']];
ui.signin = {};
ui.reg = { open: false, server: '' };
let regMenuOpen = false;
const loginsOn = () => !(ui.status && ui.status.logins === false);
function regKey(s) {
  let t = String(s || '').trim().toLowerCase().replace(/^https?:\/\//, '');
  t = t.split('/')[0];
  if (!t || t === HUB.toLowerCase() || ['docker.io', 'index.docker.io', 'registry-1.docker.io', 'registry.hub.docker.com'].includes(t)) return HUB_KEY;
  return t;
}
const regName = (k) => k === HUB_KEY ? HUB : k;
const loginFor = (host) => ((ui.logins && ui.logins.items) || []).find((i) => i.server === regKey(host === HUB ? '' : host));
function regStore(k) { const l = ui.logins || {}; return (l.stores && l.stores[k]) || l.store || 'Kept in the Keychain'; }
function regHint(k) { return REG_HINTS.find(([m]) => m(k))[1](); }
// A brand logo in its colour: the native side's logo for the registry when a sign-in brought one, else its letter.
function regLogo(name) {
  const col = name === 'gitlab' ? 'FC6D26' : '2496ED', key = name === 'docker' ? HUB_KEY : name;
  const it = ((ui.logins && ui.logins.items) || []).find((i) => i.server === key && Array.isArray(i.icon));
  if (it) return `<svg class="reglogo" viewBox="0 0 24 24" style="fill:#${col}" aria-hidden="true"><path d="${esc(it.icon[1])}"/></svg>`;
  return `<span class="regmono" style="background:#${col}">${name === 'gitlab' ? 'G' : 'D'}</span>`;
}
function signinForm(id, host, go) {
  const st = ui.signin[id] || {}, k = regKey(host === HUB ? '' : host), dis = st.busy ? ' disabled' : '';
  const ph = k === HUB_KEY || k === GHCR ? 'Access token' : 'Token or password';
  return `<div class="signin" data-form="${esc(id)}" data-key="${esc(k)}"><div class="sirow"><input name="user" placeholder="Username" autocomplete="username"${dis}>` +
    `<input name="token" type="password" placeholder="${ph}" aria-label="Token or password" autocomplete="current-password"${dis}>` +
    `<button class="btn sm primary" data-signin${dis}>${st.busy ? 'Signing in…' : esc(go)}</button><span class="sistore">${esc(regStore(k))}</span></div>` +
    (st.error ? `<div class="sierr" role="alert">${esc(st.error)}</div>` : '') + '</div>';
}
function signinKeep(root) {
  const kept = { vals: {}, focus: null };
  if (!root) return kept;
  root.querySelectorAll('[data-form] input').forEach((i) => {
    const k = i.closest('[data-form]').dataset.form + ' ' + i.name;
    kept.vals[k] = i.value;
    if (document.activeElement === i) kept.focus = k;
  });
  return kept;
}
function signinPut(root, kept) {
  if (!root || !kept) return;
  root.querySelectorAll('[data-form] input').forEach((i) => {
    const k = i.closest('[data-form]').dataset.form + ' ' + i.name;
    if (k in kept.vals) i.value = kept.vals[k];
    if (kept.focus === k) i.focus();
  });
}
function signinGo(form) {
  const id = form && form.dataset.form;
  if (!id || (ui.signin[id] && ui.signin[id].busy)) return;
  const reg = form.querySelector('input[name="registry"]');
  const server = regKey(reg ? reg.value : form.dataset.key === HUB_KEY ? '' : form.dataset.key);
  const u = form.querySelector('input[name="user"]'), t = form.querySelector('input[name="token"]');
  const user = u.value.trim(), token = t.value;
  u.classList.toggle('need', !user); t.classList.toggle('need', !token);
  if (!user) return u.focus();
  if (!token) return t.focus();
  ui.signin[id] = { busy: true, server };
  send('login', { name: server, value: { username: user, secret: token } });
  signinRedraw();
}
function loginDone(e) {
  let failedId = null;
  for (const [id, st] of Object.entries(ui.signin)) {
    if (!st.busy || st.server !== e.server) continue;
    if (e.error) { ui.signin[id] = { server: e.server, error: String(e.error) }; failedId = id; continue; }
    delete ui.signin[id];
    if (id === 'pp') pp.signin = false;
    if (id === 'settings') { ui.reg.open = false; ui.reg.server = ''; }
  }
  if (!e.error) {
    for (const p of [...ui.pulls.values()]) {
      if (p.phase === 'failed' && p.kind === 'auth' && regKey(hostOf(split(p.name).repo) === HUB ? '' : hostOf(split(p.name).repo)) === e.server) {
        delete ui.signin['pull:' + p.name];
        pullRef(p.name);
      }
    }
  }
  signinRedraw();
  if (failedId) {
    const t = [...document.querySelectorAll('[data-form]')].find((f) => f.dataset.form === failedId);
    const i = t && t.querySelector('input[name="token"]');
    if (i) { i.focus(); i.select(); }
  }
}
function signinRedraw() {
  if (pp.open && pp.mode === 'search') ppList();
  if (ui.view === 'settings') settingsStale();
  const kept = signinKeep($('content'));
  render();
  signinPut($('content'), kept);
}
function registriesPane() {
  if (!ui.logins) return '<section><h2>Registries</h2><p class="muted">Loading…</p></section>';
  let html = '<section><h2>Registries</h2><p class="muted">Signed in to a registry, Zarv pulls its private images, and docker uses the same sign-in.</p>';
  const items = ui.logins.items || [];
  if (!items.length) html += '<div class="srow"><div class="d"><b>Not signed in to any registry</b><span>Public images pull without signing in.</span></div></div>';
  for (const it of items) {
    const via = String(it.via || ''), where = via.startsWith('docker-credential-') ? ' · saved with ' + esc(via) : via === 'config.json' ? ' · in config.json' : via ? ' · kept in ' + esc(via) : '';
    const who = it.username ? `Signed in as <b>${esc(it.username)}</b>` : 'Signed in';
    const ic = Array.isArray(it.icon) ? tile(it.icon) : `<span class="tile">${icon('globe')}</span>`;
    html += `<div class="srow regrow" data-reg="${esc(it.server)}">${ic}<div class="d"><b>${esc(regName(it.server))}</b><span>${who}${where}</span></div>${btn('Sign out', `data-signout="${esc(it.server)}"`)}</div>`;
  }
  if (!ui.reg.open) return html + btn('Sign in to a registry…', 'data-regopen') + '</section>';
  const st = ui.signin.settings || {}, dis = st.busy ? ' disabled' : '', k = regKey(ui.reg.server);
  const opts = REG_HOSTS.map(([h, l]) => `<option value="${esc(h)}">${esc(l)}</option>`).join('');
  html += `<h3>Sign in to a registry</h3><div class="signin regform" data-form="settings" data-key="${esc(k)}">` +
    `<label>Registry <input name="registry" list="reg-hosts" placeholder="Docker Hub" value="${esc(ui.reg.server)}"${dis}></label><datalist id="reg-hosts">${opts}</datalist>` +
    `<label>Username <input name="user" autocomplete="username"${dis}></label>` +
    `<label>Token <input name="token" type="password" placeholder="Access token or password" autocomplete="current-password"${dis}></label>` +
    `<p class="reghint" id="reg-hint">${regHint(k)}</p>` + (st.error ? `<div class="sierr" role="alert">${esc(st.error)}</div>` : '') +
    `<div class="regfoot"><span class="sistore" id="reg-store">${esc(regStore(k))}</span><span class="spacer"></span>${btn('Cancel', 'data-regcancel' + dis)}${btn(st.busy ? 'Signing in…' : 'Sign in', 'data-signin' + dis, 'primary')}</div></div>`;
  return html + '</section>';
}
function regHintShow() {
  const k = regKey(ui.reg.server), h = $('reg-hint'), s = $('reg-store');
  if (h) h.innerHTML = regHint(k);
  if (s) s.textContent = regStore(k);
}
function regMenu(open) {
  regMenuOpen = open === undefined ? !regMenuOpen : !!open;
  const b = $('pp-reg');
  if (b) b.setAttribute('aria-expanded', String(regMenuOpen));
  let m = $('pp-menu');
  if (!regMenuOpen) { if (m) m.remove(); return; }
  if (!m && $('pp')) { m = document.createElement('div'); m.id = 'pp-menu'; m.className = 'ppmenu'; m.setAttribute('role', 'menu'); $('pp').appendChild(m); }
  if (!m) return;
  const logo = (l) => l === 'docker' || l === 'gitlab' ? regLogo(l) : l.includes(':') ? `<span class="regmono" style="background:#${l.split(':')[1]}">${l[0]}</span>` : icon(l);
  m.innerHTML = '<div class="ppsec">Pull from</div>' + REGISTRIES.map(([id, name, l, works], i) => (i === 1 ? '<hr>' : '') +
    `<button role="menuitemradio" aria-checked="${i === 0}" data-regpick="${id}"${works ? '' : ' disabled'}>${logo(l)}${esc(name)}${i === 0 ? icon('check') : works ? '' : '<span class="sub">Soon</span>'}</button>`).join('');
}
document.addEventListener('click', (e) => {
  const t = e.target.closest('[data-signin], [data-signout], [data-regopen], [data-regcancel], [data-regpick]');
  if (!t) { if (regMenuOpen && !e.target.closest('#pp-reg')) regMenu(false); return; }
  const d = t.dataset;
  if (d.signin !== undefined) return signinGo(t.closest('[data-form]'));
  if (d.signout !== undefined) { t.disabled = true; t.textContent = 'Signing out…'; return send('logout', { name: d.signout }); }
  if (d.regopen !== undefined) { ui.reg.open = true; settingsStale(); render(); const r = $('content').querySelector('input[name="registry"]'); if (r) r.focus(); return; }
  if (d.regcancel !== undefined) { ui.reg.open = false; ui.reg.server = ''; delete ui.signin.settings; settingsStale(); return render(); }
  if (d.regpick !== undefined) { regMenu(false); const q = $('pp-q'); if (q) q.focus(); }
});
document.addEventListener('keydown', (e) => {
  const f = e.target.closest && e.target.closest('[data-form]');
  if (!f) return;
  if (e.key === 'Enter') { e.preventDefault(); e.stopPropagation(); signinGo(f); }
  else if (e.key === 'Escape' && f.dataset.form === 'pp') { e.preventDefault(); e.stopPropagation(); pp.signin = false; ppList(); const q = $('pp-q'); if (q) q.focus(); }
}, true);
document.addEventListener('input', (e) => {
  if (e.target.name === 'registry' && e.target.closest('[data-form="settings"]')) { ui.reg.server = e.target.value; regHintShow(); }
});
registerPane('registries', { draw: registriesPane, shown: loginsOn });
