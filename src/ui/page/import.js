// The import region: Settings → Import, the import strip and review window, and the docker context's
// status item, strip, dialog and card.
import { $, alertIco, esc, HOST, icon, morph, registerParts, resetPicks, send, setHTML, size, toast,
  ui } from './core.js';
import { prefs, setPref } from './prefs.js';
import { show } from './lists.js';
import { dialog } from './runflow.js';
import { registerPane, renderSettings, srow } from './settings.js';
import { registerStatusParts } from './statusbar.js';
export { importEvent, importPane, renderImportStrip, ctxItem };
const IMPORT_KINDS = [['images', 'Images'], ['volumes', 'Volumes'], ['containers', 'Containers']];
const CTX_NAMES = { orbstack: 'OrbStack', 'desktop-linux': 'Docker Desktop', default: "Docker's default engine" };
const CTX_SNOOZE = 604800000;
const BIG_COPY = 10e9;
const IMPORT_ART_SVG = (cls) => `<svg class="crane${cls ? ' ' + cls : ''}" viewBox="0 0 18 18" aria-hidden="true"><g class="sw"><path d="M9 0v4M3 4h12" stroke="var(--muted)" stroke-width="1.2" fill="none"/>` +
  '<rect x="4" y="5" width="10" height="3.6" rx=".6" fill="#F2CF5B"/><rect x="4" y="9" width="10" height="3.6" rx=".6" fill="#E0B420"/><rect x="4" y="13" width="10" height="3.6" rx=".6" fill="#C99A12"/>' +
  '<path d="M7 5v11.6M11 5v11.6" stroke="rgba(0,0,0,.12)" stroke-width=".6"/></g></svg>';
const ctx = { card: null, pending: null };
const KIND_ONE = { images: 'image', volumes: 'volume', containers: 'container' };

const ctxLabel = (id) => CTX_NAMES[id] || String(id || '');
const appName = () => (ui.status && ui.status.app) || 'Zarv';
const srcLabel = (id) => { const s = (ui.imp.sources || []).find((x) => x.id === id); return s ? s.label : ctxLabel(id); };
const ctxOther = () => !!(ui.status && ui.status.context && ui.status.context !== ui.status.ours);
const importableItem = (kind, it) => it.have !== true && !(kind === 'volumes' && it.anonymous === true);
function invItems(kind) { const inv = ui.imp.inv; return inv && !inv.error && Array.isArray(inv[kind]) ? inv[kind] : []; }
function importable() {
  const out = { total: 0 };
  for (const [k] of IMPORT_KINDS) { out[k] = invItems(k).filter((it) => importableItem(k, it)).length; out.total += out[k]; }
  return out;
}
const pickedCount = () => IMPORT_KINDS.reduce((n, [k]) => n + ui.imp.picked[k].size, 0);
const plural = (n, one) => `${n} ${one}${n === 1 ? '' : 's'}`;

function chooseSource() {
  const list = ui.imp.sources || [];
  const ctxName = ui.status && ui.status.context;
  const s = list.find((x) => x.id === ui.imp.source) || list.find((x) => x.running && x.id === ctxName) || list.find((x) => x.running) || list[0];
  if (!s) return;
  ui.imp.source = s.id;
  if (s.running) send('inventory', { name: s.id });
}
function pickSource(id) {
  ui.imp.source = id; ui.imp.inv = null; resetPicks();
  const s = (ui.imp.sources || []).find((x) => x.id === id);
  if (s && s.running) send('inventory', { name: id });
  renderSettings();
}

function importEvent(e) {
  const imp = ui.imp;
  if (e.type === 'importsources') {
    imp.sources = Array.isArray(e.sources) ? e.sources : [];
    chooseSource();
    renderSettings();
  } else if (e.type === 'inventory') {
    imp.inv = e;
    renderSettings();
  } else if (e.type === 'importstep') {
    if (e.state !== 'running' && ctx.card && ctx.card.total) { if (e.state === 'done') ctx.card.done++; else ctx.card.failed++; drawCtxCard(); }
    imp.steps[e.kind + '/' + e.name] = e;
    if (e.state !== 'running' && imp.picked[e.kind]) imp.picked[e.kind].delete(e.name);
    renderSettings();
  } else if (e.type === 'importdone') {
    if (ctx.card && ctx.card.total) { ctx.card.finished = true; drawCtxCard(); }
    imp.running = false;
    const done = Number(e.done) || 0, failed = Number(e.failed) || 0;
    imp.summary = failed ? `Imported ${done}; ${failed} failed (hover “Failed” for why).` : `Imported ${done} ${done === 1 ? 'item.' : 'items.'}`;
    if (imp.source) send('inventory', { name: imp.source });
    toast(failed ? 'error' : 'ok', imp.summary);
    renderSettings();
  }
  drawImportModal();
  renderImportStrip();
}

// Names cut in two: a tag (or the last 12 characters of a long name) stays whole.
function nameCell(name) {
  name = String(name);
  let keep = '';
  const colon = name.lastIndexOf(':');
  if (colon > name.lastIndexOf('/') && colon > 0) keep = name.slice(colon);
  else if (name.length > 28) keep = name.slice(-12);
  const head = keep ? name.slice(0, name.length - keep.length) : name;
  return `<span class="cutname mono" title="${esc(name)}"><span class="h">${esc(head)}</span>${keep ? `<span class="k">${esc(keep)}</span>` : ''}</span>`;
}
function itemRow(kind, it) {
  const imp = ui.imp, have = it.have === true;
  const detail = have ? 'In Zarv' : kind === 'images' ? (it.size || '') : kind === 'containers' ? [it.image, it.state].filter(Boolean).join(' · ') : it.anonymous ? 'anonymous' : '';
  const st = imp.steps[kind + '/' + it.name];
  const step = !st ? '' : st.state === 'running' ? '<span class="step">Importing…</span>' : st.state === 'done' ? '<span class="step ok">Imported</span>' : `<span class="step bad" title="${esc(st.error || '')}">Failed</span>`;
  const dis = have || imp.running ? ' disabled' : '';
  return `<label class="irow${have ? ' have' : ''}" data-key="ir:${esc(kind)}/${esc(it.name)}"><input type="checkbox" data-imppick="${esc(kind)}" value="${esc(it.name)}"${imp.picked[kind].has(it.name) ? ' checked' : ''}${dis}>${nameCell(it.name)}<span class="det muted">${esc(detail)}</span>${step}</label>`;
}
function selectLink(kind) {
  const all = invItems(kind).filter((it) => importableItem(kind, it));
  if (!all.length) return '';
  const every = all.every((it) => ui.imp.picked[kind].has(it.name));
  return `<button class="link" data-impall="${kind}"${ui.imp.running ? ' disabled' : ''}>${every ? 'Select none' : 'Select all'}</button>`;
}
function importSections() {
  return IMPORT_KINDS.map(([k, label]) => {
    const items = invItems(k);
    return `<div class="isec"><div class="ihead"><b>${label}</b><span class="muted">${items.length}</span>${selectLink(k)}</div>` +
      `<div class="ilist">${items.length ? items.map((it) => itemRow(k, it)).join('') : '<span class="muted">None</span>'}</div></div>`;
  }).join('');
}
function importGo() {
  const n = pickedCount(), verb = ctx.pending ? 'Switch and import' : 'Import';
  const label = ui.imp.running ? 'Importing…' : n ? `${verb} ${n} ${n === 1 ? 'item' : 'items'}` : verb;
  return `<button class="btn primary" data-impgo${!n || ui.imp.running ? ' disabled' : ''}>${label}</button>`;
}
function importPane() {
  const imp = ui.imp, list = imp.sources;
  let html = '<section class="imppane"><h2>Import</h2>';
  if (list == null) return html + '<p class="muted">Looking for OrbStack and Docker Desktop…</p></section>';
  if (!list.length) return html + `<p class="muted">Nothing to import from: OrbStack and Docker Desktop aren't on this ${HOST}.</p></section>`;
  const cur = list.find((s) => s.id === imp.source) || list[0];
  html += srow('From', 'Bring images, volumes and containers over to Zarv.', `<div class="seg" role="group" aria-label="Import from">${list.map((s) => `<button data-impsrc="${esc(s.id)}" aria-pressed="${s.id === cur.id}">${esc(s.label)}</button>`).join('')}</div>`);
  let body;
  if (!cur.running) body = `<p class="muted">${esc(cur.label)} isn't running. Start it to import from it; it doesn't need to stay open afterwards.</p>`;
  else if (!imp.inv || imp.inv.source !== cur.id) body = `<p class="muted">Reading what ${esc(cur.label)} has…</p>`;
  else if (imp.inv.error) body = `<p class="scanerr">${esc(imp.inv.error)}</p>`;
  else {
    const foot = imp.summary || `${cur.label} isn't changed: images are copied, and volumes are read through a temporary read-only helper that's removed after. Containers arrive stopped.`;
    body = `<div class="isecs">${importSections()}</div><div class="sfoot"><span class="muted imsum">${esc(foot)}</span>${importGo()}</div>`;
  }
  return html + body + '</section>';
}

function doImport() {
  const imp = ui.imp;
  const value = {};
  for (const [k] of IMPORT_KINDS) value[k] = [...imp.picked[k]];
  const total = pickedCount();
  send('import', { name: imp.source, value });
  imp.running = true; imp.summary = '';
  if (ctx.pending) { const from = ctx.pending; ctx.pending = null; ctxUse(from, total); }
  renderSettings(); drawImportModal();
}
function toggleAll(kind) {
  const all = invItems(kind).filter((it) => importableItem(kind, it));
  const set = ui.imp.picked[kind];
  const every = all.every((it) => set.has(it.name));
  all.forEach((it) => (every ? set.delete(it.name) : set.add(it.name)));
}

// The strip at the bottom of the lists: another engine has things, or docker uses another engine.
function ctxStripDue() {
  return ctxOther() && (ui.view === 'containers' || ui.view === 'images') && !(Number(prefs.ctxSnooze) > Date.now()) && !ctx.card;
}
function renderImportStrip() {
  const bar = $('impstrip');
  if (!bar) return;
  if (ctxStripDue()) return renderCtxStrip(bar);
  bar.classList.remove('amber');
  const imp = ui.imp, inv = imp.inv;
  const hide = () => { bar.hidden = true; setHTML(bar, ''); };
  if (ctx.card || !inv || !(imp.sources || []).some((s) => s.id === inv.source) || inv.error || ui.view === 'settings') return hide();
  const n = importable();
  const seen = prefs.importSeen && typeof prefs.importSeen === 'object' && prefs.importSeen[inv.source] != null ? Number(prefs.importSeen[inv.source]) : -1;
  if (!n.total || n.total <= seen) return hide();
  const parts = IMPORT_KINDS.filter(([k]) => n[k]).map(([k]) => plural(n[k], KIND_ONE[k]));
  const list = parts.length > 1 ? parts.slice(0, -1).join(', ') + ' and ' + parts[parts.length - 1] : parts[0];
  const label = srcLabel(inv.source);
  bar.hidden = false;
  setHTML(bar, `${IMPORT_ART_SVG()}<span class="t"><b>${esc(label)} has ${esc(list)}</b> that aren't in Zarv yet.</span>` +
    `<button class="btn sm primary" data-impreview>Review</button><button class="ibtn quiet tiny" data-imphide aria-label="Hide" title="${esc('Hide until ' + label + ' has more')}">${icon('x')}</button>`);
}
function renderCtxStrip(bar) {
  const label = ctxLabel(ui.status.context);
  bar.hidden = false;
  bar.classList.add('amber');
  setHTML(bar, `${icon('warning')}<span class="t"><b>docker still uses ${esc(label)}</b>, so what you run in the terminal won't show up here. Your images can come along.</span>` +
    `<button class="btn sm primary" data-ctxopen>Switch to ${esc(appName())}</button><button class="ibtn quiet tiny" data-ctxsnooze aria-label="Not now" title="Not now: ask again in a week">${icon('x')}</button>`);
}

// The review window.
let importModal = null;
function openImportModal() {
  const imp = ui.imp;
  if (!pickedCount()) invItems('images').forEach((it) => { if (it.have !== true) imp.picked.images.add(it.name); });
  const n = importable();
  imp.col = (IMPORT_KINDS.find(([k]) => n[k]) || IMPORT_KINDS[0])[0];
  if (importModal) importModal.close();
  const d = dialog('<div class="impmodal" role="dialog" aria-modal="true"></div>', 'impwide');
  const close = d.close;
  d.close = () => { close(); importModal = null; if (ctx.pending) ctx.pending = null; renderImportStrip(); };
  d.addEventListener('click', (e) => { if (e.target === d) d.close(); }, true);
  importModal = d;
  drawImportModal();
}
function kindBox(k) {
  const all = invItems(k).filter((it) => importableItem(k, it));
  const picked = all.filter((it) => ui.imp.picked[k].has(it.name)).length;
  const state = all.length && picked === all.length ? ' checked' : '';
  return `<input type="checkbox" data-impkind="${k}" aria-label="All ${k}"${state}${!all.length || ui.imp.running ? ' disabled' : ''}${picked && picked < all.length ? ' data-some' : ''}>`;
}
function drawImportModal() {
  const d = importModal;
  if (!d) return;
  const imp = ui.imp, label = srcLabel(imp.source), n = importable();
  const left = IMPORT_KINDS.map(([k, lab]) => {
    const all = n[k], picked = invItems(k).filter((it) => importableItem(k, it) && imp.picked[k].has(it.name)).length;
    const count = picked ? `${picked} of ${all}` : String(invItems(k).length);
    return `<div class="krow" role="option" aria-selected="${imp.col === k}" data-impcol="${k}">${kindBox(k)}<span>${lab}</span><span class="muted">${count}</span><span>›</span></div>`;
  }).join('');
  const [ck, cl] = IMPORT_KINDS.find(([k]) => k === imp.col) || IMPORT_KINDS[0];
  const items = invItems(ck);
  const right = `<div class="ihead"><b>${cl}</b><span class="muted">${items.length}</span>${selectLink(ck)}</div><div class="ilist">${items.length ? items.map((it) => itemRow(ck, it)).join('') : `<span class="muted">No ${cl.toLowerCase()}</span>`}</div>`;
  const sub = n.total ? `${n.total} ${n.total === 1 ? "item isn't" : "items aren't"} in Zarv yet. Pick what to copy over.` : 'Everything is in Zarv.';
  const note = imp.summary || `${label} stays as it is: Zarv only copies. Containers arrive stopped.`;
  const box = d.querySelector('.impmodal');
  const keep = box.querySelector('.icol .ilist');
  const top = keep ? keep.scrollTop : 0;
  box.setAttribute('aria-label', `Bring your ${label} things to Zarv`);
  morph(box, `<div class="ititle">${IMPORT_ART_SVG('big')}<div><h2>Bring your ${esc(label)} things to Zarv</h2><p class="muted">${esc(sub)}</p></div></div>` +
    `<div class="icols"><div class="kinds" role="listbox" aria-label="What to import">${left}</div><div class="icol">${right}</div></div>` +
    `<div class="btns"><span class="muted imsum">${esc(note)}</span><span class="end"><button class="btn" data-impclose>${imp.summary && !imp.running ? 'Done' : 'Close'}</button>${importGo()}</span></div>`);
  box.querySelectorAll('[data-some]').forEach((b) => { b.indeterminate = true; });
  const l = box.querySelector('.icol .ilist');
  if (l) l.scrollTop = top;
}

// The docker context: status item, dialog, switch and card.
function ctxItem() {
  if (!ui.status || !ui.status.context) return '';
  const app = appName();
  if (!ctxOther()) return `<span class="ctxitem" title="${esc('The docker command uses ' + app)}"><span class="dot run"></span>docker → ${esc(app)}</span>`;
  const label = ctxLabel(ui.status.context);
  return `<button class="ctxitem amber" data-ctxopen title="${esc(`The docker command uses ${label}. Switch it to ${app}`)}">${icon('warning')} docker → ${esc(label)}</button>`;
}
function ctxBytes(t) {
  const m = /^\s*([0-9]+(?:\.[0-9]+)?)\s*([kKmMgGtT]?)B\s*$/.exec(String(t || ''));
  if (!m) return 0;
  const p = m[2] ? 'KMGT'.indexOf(m[2].toUpperCase()) + 1 : 0;
  return Number(m[1]) * Math.pow(1000, p);
}
let ctxDlg = null;
function ctxDialog() {
  if (!ctxOther()) return;
  if (ctxDlg) ctxDlg.close();
  const from = ui.status.context, label = ctxLabel(from), app = appName(), imp = ui.imp;
  const src = (imp.sources || []).find((s) => s.id === from);
  const invIn = imp.inv && imp.inv.source === from;
  if (src && src.running && !invIn) send('inventory', { name: from });
  const offer = invIn && !imp.inv.error ? imp.inv.images.filter((i) => i.have !== true) : null;
  const bytes = (offer || []).reduce((s, i) => s + ctxBytes(i.size), 0), big = bytes > BIG_COPY;
  const count = (imgs, cons) => `${plural(imgs, 'image')} · ${plural(cons, 'container')}`;
  const fromLine = invIn && !imp.inv.error ? count(imp.inv.images.length, imp.inv.containers.length) : src && !src.running ? 'not running' : '';
  let bring = '';
  if (offer && offer.length) {
    bring = `<label class="bring"><input type="checkbox" data-ctxbring${big ? '' : ' checked'}><span><b>Bring all my ${esc(label)} images to ${esc(app)}</b>` +
      `<small>${esc(plural(offer.length, 'image'))}${bytes ? ', ' + esc(size(bytes)) : ''}. ${big ? "That's a lot to copy and can take a long time; choosing what you need is quicker." : 'You can keep working while they copy.'}</small></span></label>`;
  } else if (src && !src.running) bring = `<p class="muted">Start ${esc(label)} to bring its images over now, or later from Settings → Import.</p>`;
  const d = dialog(`<div class="ctxdlg" role="dialog" aria-modal="true" aria-label="${esc(`Use ${app} for docker?`)}"><h2>Use ${esc(app)} for docker?</h2>` +
    `<div class="flow"><div><b>${esc(label)}</b><small>${esc(fromLine)}</small></div><span>→</span><div><b>${esc(app)}</b><small>${esc(count(ui.images.length, ui.containers.length))}</small></div></div>` +
    `<p><span class="okc">✓</span> <code>docker</code> and <code>docker compose</code> and your tools run on ${esc(app)} from now on.</p>` +
    `<p><span class="warnc">!</span> Your ${esc(label)} images and containers stay in ${esc(label)}. ${esc(app)} can't see them until you bring them over.</p>` +
    `<p><span class="okc">✓</span> Nothing is deleted. You can switch back any time from the status bar.</p>${bring}` +
    `<div class="btns">${offer && offer.length ? '<button class="link" data-ctxchoose>Choose what to bring…</button>' : ''}<span class="end"><button class="btn" data-ctxno>Not now</button><button class="btn primary" data-ctxswitch>Switch to ${esc(app)}</button></span></div></div>`);
  const close = d.close;
  d.close = () => { close(); ctxDlg = null; };
  ctxDlg = d;
  d.offer = offer;
  d.from = from;
  d.querySelector('[data-ctxswitch]').focus();
}
function ctxSwitch() {
  const d = ctxDlg;
  if (!d) return;
  const bring = d.querySelector('[data-ctxbring]'), offer = d.offer, from = d.from;
  d.close();
  if (bring && bring.checked && offer && offer.length && !ui.imp.running) {
    const names = offer.map((i) => i.name);
    ui.imp.source = from; ui.imp.running = true; ui.imp.summary = '';
    names.forEach((n) => ui.imp.picked.images.add(n));
    send('import', { name: from, value: { images: names, volumes: [], containers: [] } });
    ctxUse(from, names.length);
  } else ctxUse(from, 0);
}
function ctxChoose() {
  const from = ctxDlg && ctxDlg.from;
  if (ctxDlg) ctxDlg.close();
  ui.imp.source = from;
  openImportModal();
  ctx.pending = from;
  drawImportModal();
}
function ctxUse(from, total) {
  setPref('ctxBack', from);
  send('usecontext', { name: ui.status.ours });
  ctx.card = { from, total, done: 0, failed: 0, finished: false };
  drawCtxCard();
  renderImportStrip();
}
function drawCtxCard() {
  const el = $('ctxcard');
  if (!el) return;
  const c = ctx.card;
  if (!c) { el.hidden = true; setHTML(el, ''); renderImportStrip(); return; }
  const label = ctxLabel(c.from), app = appName(), n = c.done + c.failed;
  let body;
  if (!c.total) body = `<p>Your ${esc(label)} images stay there. Bring them over any time from Settings → Import.</p>`;
  else if (c.finished) body = `<p>Brought ${esc(plural(c.done, 'item'))} over from ${esc(label)}${c.failed ? `; ${c.failed} failed (Settings → Import says why)` : ''}.</p>`;
  else body = `<p>Bringing your images over from ${esc(label)}: ${n} of ${c.total}.</p><div class="progress"><div class="bar"><i style="width:${Math.round((n / c.total) * 100)}%"></i></div></div><p class="muted">They appear in Images as they arrive.</p>`;
  el.hidden = false;
  el.setAttribute('role', 'status');
  el.setAttribute('aria-live', 'polite');
  setHTML(el, `<div class="row">${alertIco('ok')}<b>docker now uses ${esc(app)}</b><span class="spacer"></span><button class="ibtn quiet tiny" data-ctxcardx aria-label="Close">${icon('x')}</button></div>${body}` +
    `<div class="btns"><button class="btn sm" data-ctxback>Switch back</button>${c.total ? '<button class="btn sm" data-ctximages>Show Images</button>' : ''}</div>`);
}

function importClick(e) {
  const t = e.target.closest('[data-impsrc], [data-impall], [data-impgo], [data-impreview], [data-imphide], [data-impcol], [data-impclose], [data-ctxopen], [data-ctxsnooze], [data-ctxswitch], [data-ctxno], [data-ctxchoose], [data-ctxback], [data-ctximages], [data-ctxcardx]');
  if (!t) return false;
  const d = t.dataset, imp = ui.imp;
  if (d.impsrc !== undefined) pickSource(d.impsrc);
  else if (d.impall !== undefined) { toggleAll(d.impall); renderSettings(); drawImportModal(); }
  else if (d.impgo !== undefined) doImport();
  else if (d.impreview !== undefined) openImportModal();
  else if (d.imphide !== undefined) {
    const seen = Object.assign({}, prefs.importSeen && typeof prefs.importSeen === 'object' ? prefs.importSeen : {});
    seen[imp.inv.source] = importable().total;
    setPref('importSeen', seen);
    renderImportStrip();
  } else if (d.impcol !== undefined) { if (e.target.matches('input')) return true; imp.col = d.impcol; drawImportModal(); }
  else if (d.impclose !== undefined) { if (importModal) importModal.close(); }
  else if (d.ctxopen !== undefined) ctxDialog();
  else if (d.ctxsnooze !== undefined) { setPref('ctxSnooze', Date.now() + CTX_SNOOZE); renderImportStrip(); }
  else if (d.ctxswitch !== undefined) ctxSwitch();
  else if (d.ctxno !== undefined) { if (ctxDlg) ctxDlg.close(); }
  else if (d.ctxchoose !== undefined) ctxChoose();
  else if (d.ctxback !== undefined) {
    send('usecontext', { name: prefs.ctxBack || 'default' });
    setPref('ctxSnooze', Date.now() + CTX_SNOOZE);
    ctx.card = null; drawCtxCard();
  } else if (d.ctximages !== undefined) show('images');
  else if (d.ctxcardx !== undefined) { ctx.card = null; drawCtxCard(); }
  return true;
}
document.addEventListener('click', (e) => { importClick(e); });
document.addEventListener('change', (e) => {
  const t = e.target;
  if (t.matches('[data-imppick]')) {
    const set = ui.imp.picked[t.dataset.imppick];
    if (t.checked) set.add(t.value); else set.delete(t.value);
  } else if (t.matches('[data-impkind]')) toggleAll(t.dataset.impkind);
  else return;
  // A tick redraws the counts and the buttons in place, keeping the list where it was scrolled.
  document.querySelectorAll('[data-impgo]').forEach((b) => { const f = document.createElement('div'); f.innerHTML = importGo(); b.replaceWith(f.firstChild); });
  drawImportModal();
});
setInterval(() => {
  document.body.classList.remove('sway');
  if (!document.hidden && document.hasFocus() && document.querySelector('svg.crane')) requestAnimationFrame(() => document.body.classList.add('sway'));
}, 20000);
registerParts({ renderImportStrip });
registerStatusParts({ ctxItem });
registerPane('import', { draw: importPane });
