'use strict';
// The script core: the sender, the state object, text and status helpers, the redraw cycle with its
// press guard and DOM diff, the table the screens register with, and the toast. Every screen builds HTML
// text from `ui` and hands it to morph.
export { HOST, VM, OS, LOCAL_DOMAIN, LOOP_DOMAIN, MAKER, REPO, ISSUES, SITE, ui, vmLabels, $, send, esc, resetPicks,
  shareOn, icon, size, nowS, ago, since, msText, cname, statusText, ctrState, statusPill, tickLive, lum, tile, split,
  short, tagPill, refLabel, refHtml, isBuildWorker, isBuilderImage, isBuilderVolume, btn, ibtn, copyBtn, copiedBtn,
  alertIco, held, morph, setHTML, setText, render, toast, toastPic, memText, registerScreen, registerParts, isZarvK8s,
  imgKey, untagged, usersOf, findImage, BUILTIN_NETS, match, localUrl, fillParts, stripAnsi, longLived };

const OS = 'macOS', HOST = 'Mac', VM = 'Linux VM';
const LOCAL_DOMAIN = 'zarv.internal', LOOP_DOMAIN = 'zarv.localhost';
const SITE = 'https://zarv.dev', MAKER = 'https://zarv.dev/about', REPO = 'https://github.com/zarv-dev/zarv', ISSUES = REPO + '/issues/new';

const ui = {
  running: new Set(), launched: new Map(), runWatch: new Map(), need: null,
  probed: new Map(), probing: new Set(), why: new Map(), startErr: {}, fixed: null, openTab: null,
  listening: new Map(), starting: new Map(), scans: new Map(),
  scanf: { severity: 'none', fixed: false, own: false },
  view: 'containers', vm: 'stopped', containers: [], images: [], volumes: [], networks: [],
  sort: { images: { key: 'pulled', desc: true } }, filter: '', suffix: LOOP_DOMAIN, collapsed: new Set(),
  res: null, resDraft: {}, proxy: null, pxDraft: {},
  imp: { sources: null, source: null, inv: null, picked: { images: new Set(), volumes: new Set(), containers: new Set() }, steps: {}, running: false, summary: '' },
  upd: null, engineStale: null, staleHidden: false,
  bl: { items: null, error: '', sel: null, d: null, steps: 'all', internal: false, open: new Set(), confirm: null, tab: 'steps', layers: null, plat: null },
  tab: {}, pick: { view: null, keys: new Set(), last: null, cur: null }, batches: [],
  mem: { used: 0, target: 0, ceiling: 0, stall: 0 }, status: null, detail: null, imgd: null, pulls: new Map(),
  domainsOn: false, https: false, usage: null, wantStart: false, vmLook: 'stopped', resizedAt: 0,
  nav: { list: [], at: -1, moving: false }, openAfter: null, picked: null, builderImage: null, builderVolume: null,
  fonts: null, about: null, bw: null,
};

const vmLabels = { stopped: 'Off', booting: 'Starting…', running: 'Running', asleep: 'Running', stopping: 'Stopping…' };
const ALERT_ICONS = { error: 'warncircle', remove: 'trash', warn: 'warning', info: 'info', ok: 'checkcircle' };
const BUILDKIT_IMAGE = 'moby/buildkit:buildx-stable-1';

const press = { down: false, later: new Set() };

// What the redraw and the toast call on the screens and the page's other parts, registered by each of them at
// load, so that core, which runs first and which they all use, imports none of them.
const screens = new Map();
const parts = {
  paintTheme() {}, renderStatus() {}, renderImportStrip() {}, railNote() {}, noteNav() {}, batchTick() {},
  renderHead() {}, kept: () => [], listPage: () => false, renderStopped() {}, fitColumns() {}, scale: () => 1,
  retire() {}, retireNow() {}, detailsDialog() {}, diagCopy() {}, viewContainer() {},
};
// A view's screen; one with `open` draws instead of the view's plain one while open() holds, and one with
// `always` draws even while the engine is stopped.
function registerScreen(view, screen) {
  if (!screens.has(view)) screens.set(view, []);
  screens.get(view).push(screen);
}
function registerParts(given) { fillParts(parts, given, 'core'); }
// A misspelt part would otherwise never be called.
function fillParts(table, given, owner) {
  for (const k of Object.keys(given)) {
    if (!(k in table)) throw new Error(`${owner} has no part ${k}`);
    table[k] = given[k];
  }
}

const $ = (id) => document.getElementById(id);

function send(cmd, extra) {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zarv;
  if (!h) return;
  h.postMessage(JSON.stringify(Object.assign({ cmd }, extra || {})));
}

// The one way outside text enters HTML.
function esc(v) {
  return String(v == null ? '' : v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function resetPicks() {
  ui.imp.picked = { images: new Set(), volumes: new Set(), containers: new Set() };
  ui.imp.steps = {};
  ui.imp.summary = '';
}

function shareOn() {
  const s = ui.status;
  if (!s) return false;
  return s.share !== undefined ? !!s.share : !!s.dev;
}

function icon(name, cls) {
  const d = (typeof ICONS !== 'undefined' && ICONS[name]) || '';
  return `<svg class="ico${cls ? ' ' + cls : ''}" viewBox="0 0 256 256" aria-hidden="true"><path d="${d}"/></svg>`;
}

// Size and time texts.
function size(n) {
  n = Number(n) || 0;
  const units = ['B', 'KB', 'MB', 'GB'];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) { n /= 1000; i++; }
  return i === 0 ? `${Math.round(n)} B` : `${n.toFixed(1)} ${units[i]}`;
}
const nowS = () => Date.now() / 1000;
function ago(t) {
  const s = Math.max(0, Math.floor(nowS() - Number(t)));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  const d = Math.floor(s / 86400);
  return d === 1 ? 'yesterday' : `${d} days ago`;
}
function since(t) {
  const s = Math.max(0, Math.floor(nowS() - Number(t)));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h`;
  return `${Math.floor(s / 86400)} d`;
}
function shortStatus(t) {
  const u = { second: 's', minute: 'min', hour: 'h', day: 'd', week: 'wk', month: 'mo', year: 'yr' };
  return String(t || '').replace(/less than a second/ig, '1 s')
    .replace(/about an? (minute|hour)/ig, (_, w) => '1 ' + u[w.toLowerCase()])
    .replace(/(\d+) (second|minute|hour|day|week|month|year)s?\b/ig, (_, n, w) => n + ' ' + u[w.toLowerCase()]);
}
function memText(mib) { mib = Number(mib) || 0; return mib < 1024 ? `${Math.round(mib)} MB` : `${(mib / 1024).toFixed(1)} GB`; }
function msText(ms) { return ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(1)} s`; }

// A container's status.
const cname = (c) => String((c.Names && c.Names[0]) || '').replace(/^\//, '');
function exitCode(c) {
  if (c.ZarvExitCode != null) return Number(c.ZarvExitCode);
  const m = /^Exited \((-?\d+)\)/.exec(c.Status || '');
  return m ? Number(m[1]) : 0;
}
function exitWord(code) {
  if (code === 0) return 'Stopped';
  if (code === 137) return 'Killed (137)';
  if (code === 139) return 'Crashed (139)';
  return `Failed (${code})`;
}
function statusText(c) {
  if (c.State === 'exited' && c.ZarvOOMKilled) return 'Out of memory';
  if (c.State === 'running' && c.ZarvStartedAt) return 'Up ' + since(c.ZarvStartedAt);
  if (c.State === 'paused' && c.ZarvStartedAt) return 'Up ' + since(c.ZarvStartedAt) + ' (Paused)';
  if (c.State === 'exited') return c.ZarvVmStopped ? 'Stopped' : exitWord(exitCode(c));
  return shortStatus(c.Status);
}
function statusTitle(c) {
  if (c.State !== 'exited') return statusText(c);
  const when = c.ZarvFinishedAt ? since(c.ZarvFinishedAt) + ' ago' : shortStatus(String(c.Status || '').replace(/^Exited \(-?\d+\) /, ''));
  const code = exitCode(c);
  if (c.ZarvOOMKilled) return `Stopped ${when}: its memory ran out` + (ui.mem.ceiling ? ` (the VM has ${memText(ui.mem.ceiling)})` : '');
  if (c.ZarvVmStopped) return `Stopped ${when}, when the ${VM} stopped. Start it again whenever you like.`;
  if (code === 0) return `Stopped ${when}`;
  return `Exited with code ${code}, ${when}`;
}
function exitClass(c) {
  if (c.State !== 'exited') return '';
  if (c.ZarvOOMKilled) return ' failed';
  if (c.ZarvVmStopped) return '';
  const code = exitCode(c);
  if (code === 0) return '';
  return code === 137 ? ' killed' : ' failed';
}
function ctrState(c) {
  if (c.State === 'running' || c.State === 'paused') return 'running';
  if (c.State === 'dead' || exitClass(c) === ' failed') return 'failed';
  return 'stopped';
}
function statusPill(c) {
  return `<span class="pill ${esc(c.State)}${exitClass(c)}" data-live="${esc(c.Id)}" title="${esc(statusTitle(c))}">${esc(statusText(c))}</span>`;
}
// A container's local web address.
const HOSTNAME = /^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$/;
function localUrl(c) {
  const L = c.Labels || {};
  let host = String(L['dev.zarv.domain'] || '').split(',')[0].trim();
  for (const d of [LOCAL_DOMAIN, LOOP_DOMAIN]) if (host.endsWith('.' + d)) host = host.slice(0, -d.length - 1);
  if (!HOSTNAME.test(host)) host = '';
  if (!host && L['com.docker.compose.project']) host = `${L['com.docker.compose.service'] || ''}.${L['com.docker.compose.project']}`;
  if (!HOSTNAME.test(host)) host = cname(c);
  // A name the engine would refuse (it can only come from elsewhere) gives no address at all.
  if (!/^[A-Za-z0-9][A-Za-z0-9_.-]*$/.test(host)) return '';
  return `${ui.https ? 'https' : 'http'}://${host}.${ui.suffix}`;
}
function tickLive() {
  let refit = false;
  document.querySelectorAll('[data-live]').forEach((el) => {
    const c = ui.containers.find((x) => x.Id === el.dataset.live);
    if (!c) return;
    const t = statusText(c), tt = statusTitle(c);
    if (el.textContent !== t) {
      if (el.classList.contains('run-up') && el.textContent.length !== t.length) refit = true;
      el.textContent = t;
    }
    if (el.title !== tt) el.title = tt;
  });
  if (refit) parts.fitColumns();
}

// Images and tags.
function lum(hex) {
  const n = parseInt(hex, 16);
  return (0.2126 * (n >> 16 & 255) + 0.7152 * (n >> 8 & 255) + 0.0722 * (n & 255)) / 255;
}
function tile(ic, fallback) {
  if (!Array.isArray(ic) || ic.length < 2 || !/^[0-9A-Fa-f]{6}$/.test(String(ic[0]))) {
    return `<span class="tile">${icon(fallback || 'stack')}</span>`;
  }
  const col = '#' + ic[0];
  const fg = lum(ic[0]) < 0.22 ? `color-mix(in srgb, ${col} 45%, var(--text))` : col;
  return `<span class="tile" style="background:color-mix(in srgb, ${col} 14%, var(--raised));color:${fg}"><svg viewBox="0 0 24 24" aria-hidden="true"><path d="${esc(ic[1])}"/></svg></span>`;
}
function split(ref) {
  ref = String(ref || '');
  const at = ref.indexOf('@');
  if (at >= 0) return { repo: split(ref.slice(0, at)).repo, tag: ref.slice(at + 1) };
  const colon = ref.lastIndexOf(':');
  if (colon > ref.lastIndexOf('/')) return { repo: ref.slice(0, colon), tag: ref.slice(colon + 1) };
  return { repo: ref, tag: 'latest' };
}
const isDigest = (t) => /^[a-z0-9]+:[0-9a-f]{32,}$/.test(String(t));
const digestShort = (t) => { const i = String(t).indexOf(':'); return String(t).slice(0, i + 9); };
const isHashTag = (t) => /^[0-9a-f]{16,}$/.test(String(t));
const short = (id) => String(id || '').replace(/^sha256:/, '').slice(0, 12);
function tagPill(t) {
  const shown = isDigest(t) ? `<span class="mono">${esc(digestShort(t))}</span>` : isHashTag(t) ? `<span class="mono">${esc(String(t).slice(0, 12))}</span>` : esc(t);
  return `<span class="tag" data-copy="${esc(t)}" title="${esc(t)}">${shown}</span>`;
}
function refLabel(ref) {
  const s = split(ref);
  return isDigest(s.tag) ? s.repo + '@' + digestShort(s.tag) : String(ref);
}
function refHtml(ref, copy) {
  const s = split(ref);
  if (!isDigest(s.tag)) return esc(ref);
  return `${esc(s.repo)}@ <span class="mono" title="${esc(s.tag)}">${esc(digestShort(s.tag))}</span>` + (copy ? copyBtn(s.tag, 'digest') : '');
}
const imgKey = (i) => ((i.RepoTags && i.RepoTags[0]) || short(i.Id));
const untagged = (i) => !i.RepoTags || !i.RepoTags.length || i.RepoTags[0] === '<none>:<none>';
const usersOf = (i) => ui.containers.filter((c) => c.ImageID === i.Id);
function findImage(name) { return ui.images.find((i) => (i.RepoTags || []).includes(name) || i.Id === name || imgKey(i) === name); }
const BUILTIN_NETS = ['bridge', 'host', 'none'];
const isBuildWorker = (c) => /^\/?buildx_buildkit_/.test((c.Names && c.Names[0]) || '');
const isBuilderImage = (i) => Array.isArray(i.RepoTags) && i.RepoTags.length > 0 && i.RepoTags.every((t) => t === BUILDKIT_IMAGE);
const isZarvK8s = (c) => ((c.Names && c.Names[0]) || '') === '/zarv-k8s';
const isBuilderVolume = (v) => /^buildx_buildkit_.+_state$/.test(v.Name || '');

function match(...fields) {
  const f = ui.filter.toLowerCase();
  return !f || fields.some((x) => x != null && String(x).toLowerCase().includes(f));
}

// Buttons.
function attrs(a) { return a ? ' ' + a : ''; }
function btn(label, a, kind) { return `<button class="btn sm${kind ? ' ' + kind : ''}"${attrs(a)}>${label}</button>`; }
function ibtn(ic, label, a, kind) {
  return `<button class="ibtn${kind ? ' ' + kind : ''}" title="${esc(label)}" aria-label="${esc(label)}"${attrs(a)}>${icon(ic)}</button>`;
}
const lbtn = ibtn;
function copyBtn(text, what) { return ibtn('copy', 'Copy ' + (what || ''), `data-copy="${esc(text)}"`, 'quiet tiny'); }
function copiedBtn(el) {
  document.querySelectorAll('.copied').forEach((b) => b.remove());
  const r = el.getBoundingClientRect(), z = parts.scale();
  const b = document.createElement('div');
  b.className = 'copied'; b.setAttribute('role', 'status'); b.textContent = '✓ Copied';
  b.style.left = ((r.left + r.width / 2) / z) + 'px'; b.style.top = ((r.top - 4) / z) + 'px';
  document.body.appendChild(b);
  setTimeout(() => { b.classList.add('out'); setTimeout(() => b.remove(), 220); }, 1200);
}
function alertIco(kind) { return `<div class="sym ${esc(kind)}">${icon(ALERT_ICONS[kind] || 'info')}</div>`; }

// The press guard: a redraw while the button is down would drop the click.
function held(fn) {
  if (!press.down) return false;
  press.later.add(fn);
  return true;
}
function released() {
  if (!press.down) return;
  press.down = false;
  setTimeout(() => { const l = [...press.later]; press.later.clear(); l.forEach((f) => f()); }, 0);
}
document.addEventListener('pointerdown', (e) => { if (e.button === 0) press.down = true; }, true);
document.addEventListener('pointerup', released, true);
document.addEventListener('pointercancel', released, true);
window.addEventListener('blur', released);

// morph: change only what differs, keeping keyed rows' nodes.
const keyOf = (n) => n.nodeType === 1 ? (n.getAttribute('data-shrow') || n.getAttribute('data-shname') || n.getAttribute('data-key')) : null;
function morph(el, html) {
  const fresh = document.createElement(el.tagName);
  fresh.innerHTML = html;
  morphKids(el, fresh);
}
function morphKids(a, b) {
  const index = new Map();
  for (const k of a.childNodes) { const key = keyOf(k); if (key != null) index.set(key, k); }
  const kids = [...b.childNodes];
  let i = 0;
  for (const nb of kids) {
    const at = a.childNodes[i] || null;
    const key = keyOf(nb);
    if (key != null && index.has(key)) {
      const old = index.get(key);
      index.delete(key);
      if (old !== at) a.insertBefore(old, at);
      morphNode(old, nb);
    } else if (at && keyOf(at) == null) {
      morphNode(at, nb);
    } else {
      a.insertBefore(nb, at);
    }
    i++;
  }
  while (a.childNodes.length > kids.length) a.removeChild(a.lastChild);
}
function morphNode(a, b) {
  if (a.nodeType !== b.nodeType || a.nodeName !== b.nodeName || keyOf(a) !== keyOf(b)) { a.replaceWith(b); return; }
  if (a.nodeType !== 1) { if (a.nodeValue !== b.nodeValue) a.nodeValue = b.nodeValue; return; }
  if (a.isEqualNode(b)) return;
  for (const at of [...a.attributes]) if (!b.hasAttribute(at.name)) a.removeAttribute(at.name);
  for (const at of b.attributes) if (a.getAttribute(at.name) !== at.value) a.setAttribute(at.name, at.value);
  if (a.tagName === 'INPUT' && a.value !== b.getAttribute('value') && document.activeElement !== a) a.value = b.getAttribute('value') || '';
  morphKids(a, b);
}

// Logs and terminals show their text without its colour codes.
const ANSI = /\x1b\[[0-9;?]*[\x20-\x2f]*[\x40-\x7e]/g;
const stripAnsi = (t) => String(t).replace(ANSI, '');
// A box the container page keeps across redraws (its log, its terminal) rather than building it again.
function longLived(cls) { const el = document.createElement('div'); el.className = cls; return el; }

function setHTML(el, html) { if (el && el._html !== html) { el._html = html; el.innerHTML = html; } }
function setText(el, t) { if (el && el.textContent !== String(t)) el.textContent = String(t); }

const VIEW_NAMES = { containers: 'Containers', images: 'Images', volumes: 'Volumes', networks: 'Networks', builds: 'Builds', pods: 'Pods', services: 'Services', share: 'Share', settings: 'Settings' };

function render() {
  if (held(render)) return;
  parts.paintTheme();
  parts.renderStatus();
  parts.renderImportStrip();
  parts.railNote();
  document.querySelectorAll('.nav [data-view]').forEach((b) => {
    if (b.dataset.view === ui.view) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
  });
  setText($('title'), VIEW_NAMES[ui.view] || (ui.view.charAt(0).toUpperCase() + ui.view.slice(1)));
  setText($('subtitle'), subtitle());
  parts.batchTick();
  parts.renderHead();
  // The lists of a stopped engine are what it had, not what it has: no counts then.
  const known = ui.vm !== 'stopped';
  setText($('n-containers'), known ? parts.kept('containers').length : '');
  setText($('n-images'), known ? parts.kept('images').length : '');
  setText($('n-volumes'), known ? parts.kept('volumes').length : '');
  setText($('n-networks'), known ? parts.kept('networks').length : '');
  if ($('n-builds') && ui.bl.items) setText($('n-builds'), known ? ui.bl.items.length : '');
  const searchable = ['containers', 'images', 'volumes', 'networks', 'builds', 'pods', 'services'];
  $('gq').placeholder = searchable.includes(ui.view) && !ui.detail && !ui.imgd ? `Search ${ui.view}…` : 'Search Zarv…';
  if (ui.view !== 'share') $('content').hidden = false;
  drawView();
  parts.noteNav();
}
function subtitle() {
  // A list page has its counts in the head's tabs; the subtitle keeps only what they lack.
  if (parts.listPage(ui.view)) { const t = ui.view === 'images' ? imagesTotal() : 0; return t ? size(t) : ''; }
  if (ui.view === 'builds' && ui.bl.items && ui.bl.items.length) return `${ui.bl.items.length} total`;
  if (ui.view === 'images') return `${parts.kept('images').length} · ${size(imagesTotal())}`;
  if (ui.view === 'containers') { const cs = parts.kept('containers'); return `${cs.filter((c) => c.State === 'running').length} running · ${cs.length}`; }
  return '';
}
const imagesTotal = () => parts.kept('images').reduce((s, i) => s + (Number(i.Size) || 0), 0);
function drawView() {
  const v = ui.view, list = screens.get(v) || [];
  const s = list.find((x) => x.open && x.open()) || list.find((x) => !x.open);
  if (s && s.always) return s.render();
  if (ui.vm === 'stopped') return parts.renderStopped();
  if (s) return s.render();
}

// toast(kind, text, operation id, container to open, action, why)
function toast(kind, text, op, open, act, why) {
  const err = kind === 'error';
  const life = err ? (op ? 10000 : 6000) : (act ? 8000 : 3500);
  const t = document.createElement('div');
  t.className = 'toast ' + (err ? 'error' : 'ok');
  t.setAttribute('role', err ? 'alert' : 'status');
  t.style.setProperty('--life', life + 'ms');
  t.innerHTML = `${toastPic(err)}<div class="txt"><span class="msg"></span><div class="links"></div></div><i class="life"></i>`;
  t.querySelector('.msg').textContent = String(text == null ? '' : text);
  const links = t.querySelector('.links');
  const link = (word, fn) => { const a = document.createElement('button'); a.className = 'link'; a.textContent = word; a.onclick = () => fn(a); links.appendChild(a); };
  if (err && op) {
    link('Details', () => { parts.retireNow(t); parts.detailsDialog(text, op); });
    link('Copy', (a) => { send('diaglogs', { name: '', id: op, value: { errors: false, n: 200 } }); parts.diagCopy(text, op); a.textContent = 'Copied'; });
  }
  if (open && !op && (!err || why)) link(err ? 'See why' : 'View', () => { parts.retireNow(t); parts.viewContainer(open); });
  if (!err && act === 'restartvm') link('Restart now', () => { parts.retireNow(t); send('restartvm'); });
  if (!links.children.length) links.remove();
  $('toasts').appendChild(t);
  parts.retire(t, life);
  return t;
}
function toastPic(err) {
  return `<div class="pic"><i class="s1"></i><i class="s2"></i><i class="bx"></i><span class="badge">${icon(err ? 'x' : 'check')}</span></div>`;
}
