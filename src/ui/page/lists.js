// The list machinery every list view shares: switching views, empty states, the table builder with
// sortable, resizable columns, filtering and the row menus.
import { $, esc, icon, morph, registerParts, render, send, ui } from './core.js';
import { prefs, setPref } from './prefs.js';
import { LISTS, pickHead } from './picking.js';
import { needClose } from './needs.js';
export { show, registerViewLeave, registerViewOpen, renderEmpty, noMatch, sortBy, sortClick, table, spanRows,
  fitColumns, showMenu };
const EMPTY = {
  containers: ['No containers yet', () => `Containers you start with <code>docker run</code> or Compose show up here, with the <code>${esc((ui.status && ui.status.dev && ui.status.ours) || 'zarv')}</code> context.`, 'cube'],
  images: ['No images yet', () => 'Images you pull or build show up here: <code>docker pull alpine</code>, or search above.', 'stack'],
  volumes: ['No volumes yet', () => 'Named volumes from <code>docker volume create</code> or <code>-v name:/path</code> show up here.', 'database'],
  networks: ['No networks yet', () => 'Networks you create with <code>docker network create</code> show up here.', 'network'],
  builds: ['No builds yet', () => "Builds you run with <code>docker build</code> show up here, with each step's time, cache and output.", 'hammer'],
  stopped: ['Zarv is not running', () => 'Start it to run containers. It starts in a fraction of a second and sleeps when idle.', 'cube'],
};
const COL_MIN = 110;
const NAME_KEYS = ['repo', 'tag', 'id', 'name', 'image', 'state', 'ports'];

// What showing a view asks of the modules that run after this one, registered by them at load: leaving the
// container page, and each view's request for its data.
const viewHooks = { leave: () => {}, open: new Map() };
function registerViewLeave(fn) { viewHooks.leave = fn; }
function registerViewOpen(view, fn) { viewHooks.open.set(view, fn); }

function show(view) {
  viewHooks.leave();
  if (view !== ui.view) ui.launched.clear();
  needClose(false);
  ui.view = view;
  ui.filter = '';
  $('gq').value = '';
  ui.imgd = null;
  if (view === 'builds') send('builds');
  const open = viewHooks.open.get(view);
  if (open) open();
  render();
}

function renderEmpty(view) {
  const e = EMPTY[view];
  const go = view === 'stopped' ? `<button class="btn primary" data-start>Start Zarv</button>` : '';
  morph($('content'), `<div class="empty" data-key="empty-${view}"><div class="art">${icon(e[2])}</div><h2>${e[0]}</h2><p>${e[1]()}</p>${go}</div>`);
}
function noMatch(tab) {
  const t = ui.filter ? `Nothing matches “${esc(ui.filter)}”${tab && tab !== 'all' ? ' in ' + esc(tab) : ''}.` : 'Nothing here.';
  morph($('content'), `<div class="nomatch" data-key="nomatch">${t}</div>`);
}
function sortBy(items, view, keys) {
  const s = ui.sort[view];
  if (!s || !keys[s.key]) return items;
  const get = keys[s.key];
  const out = items.slice().sort((a, b) => {
    const x = get(a), y = get(b);
    if (typeof x === 'number' && typeof y === 'number') return x === y ? 0 : (x < y ? -1 : 1);
    return String(x).localeCompare(String(y), undefined, { numeric: true });
  });
  return s.desc ? out.reverse() : out;
}
function sortClick(view, key) {
  const s = ui.sort[view];
  if (s && s.key === key) s.desc = !s.desc;
  else ui.sort[view] = { key, desc: !NAME_KEYS.includes(key) };
  render();
}

// table(head, rows, view, last): head entries are [heading, class, sort key, sizing].
let tableHead = null, tableView = null;
function table(head, rows, view, last) {
  tableHead = head; tableView = view;
  const s = ui.sort[view] || {};
  const picking = LISTS[view] && LISTS[view].bulk && LISTS[view].bulk.length;
  const later = (i) => head.slice(i + 1).some((h) => !(h[3] && h[3].fixed));
  const ths = head.map((h, i) => {
    const [label, cls, key, sizing] = h;
    const on = key && s.key === key;
    const arrow = on ? (s.desc ? ' ↓' : ' ↑') : '';
    const edge = !(sizing && sizing.fixed) && later(i) ? '<span class="edge" title="Drag to resize, double-click to reset"></span>' : '';
    return `<th class="${cls || ''}"${key ? ` data-sort="${key}"` : ''}${on ? ` aria-sort="${s.desc ? 'descending' : 'ascending'}"` : ''} style="position:sticky">${label}${arrow}${edge}</th>`;
  }).join('');
  const pickTh = picking ? `<th class="pick">${pickHead(view)}</th>` : '';
  const lastTh = last || '<th class="acts r">Actions</th>';
  morph($('content'), `<table class="list" data-key="t-${view}"${picking ? ' tabindex="0"' : ''}><thead><tr>${pickTh}${ths}${lastTh}</tr></thead><tbody>${rows.join('')}</tbody></table>`);
  spanRows();
  fitColumns();
}
function spanRows() {
  const t = $('content').querySelector('table.list');
  if (!t) return;
  const head = t.querySelector('thead tr');
  if (!head) return;
  const n = [...head.children].filter((c) => getComputedStyle(c).display !== 'none').length;
  t.querySelectorAll('td[data-fill]').forEach((td) => {
    const others = [...td.parentNode.children].filter((c) => c !== td && getComputedStyle(c).display !== 'none').length;
    td.colSpan = Math.max(1, n - others);
  });
}
let measureCtx = null;
function fitColumns() {
  const t = $('content').querySelector('table.list');
  if (!t || !tableHead) return;
  const saved = (prefs.columnWidths || {})[tableView];
  const ths = [...t.querySelectorAll('thead th')].filter((th) => !th.classList.contains('pick'));
  const dataThs = ths.slice(0, tableHead.length);
  const cw = saved && Array.isArray(saved.cols) && saved.cols.length === tableHead.length ? saved : null;
  const anyFixed = tableHead.some((h) => h[3] && h[3].fixed);
  if (!cw && !anyFixed) { t.classList.remove('sized'); dataThs.forEach((th) => { th.style.width = ''; }); return; }
  t.classList.add('sized');
  let last = 0;
  t.querySelectorAll('td.acts .row').forEach((r) => { last = Math.max(last, r.scrollWidth + 20); });
  if (!last && cw) last = cw.last || 0;
  const lastTh = ths[ths.length - 1];
  lastTh.style.width = Math.ceil(last) + 'px';
  const pickW = t.querySelector('th.pick') ? 34 : 0;
  let room = $('content').clientWidth - 40 - last - pickW;
  measureCtx = measureCtx || document.createElement('canvas').getContext('2d');
  const ctx = measureCtx;
  ctx.font = '12px ' + getComputedStyle(document.body).fontFamily;
  const widths = tableHead.map((h, i) => {
    const th = dataThs[i];
    if (!th || getComputedStyle(th).display === 'none') return null;
    if (h[3] && h[3].fixed) {
      const w = Math.ceil(Math.max(ctx.measureText(h[3].fixed).width + (h[3].extra || 0), ctx.measureText(h[0]).width + 14) + 20);
      room -= w;
      return { fixed: w };
    }
    return { share: cw ? cw.cols[i] : (h[3] && h[3].share) || 1 };
  });
  const total = widths.reduce((s, w) => s + (w && w.share ? w.share : 0), 0) || 1;
  let px = widths.map((w) => (w && w.share != null ? (w.share / total) * room : null));
  const shortfall = px.reduce((s, v) => s + (v != null && v < COL_MIN ? COL_MIN - v : 0), 0);
  const spare = px.reduce((s, v) => s + (v != null && v > COL_MIN ? v - COL_MIN : 0), 0) || 1;
  px = px.map((v) => (v == null ? null : v < COL_MIN ? COL_MIN : v - ((v - COL_MIN) / spare) * shortfall));
  widths.forEach((w, i) => {
    const th = dataThs[i];
    if (!th || !w) return;
    th.style.width = Math.floor(w.fixed || px[i]) + 'px';
  });
}
window.addEventListener('resize', () => { spanRows(); fitColumns(); });

// Dragging a column's edge.
document.addEventListener('pointerdown', (e) => {
  const edge = e.target.closest && e.target.closest('th .edge');
  if (!edge || e.button !== 0) return;
  e.preventDefault();
  const t = edge.closest('table');
  const ths = [...t.querySelectorAll('thead th')].filter((th) => !th.classList.contains('pick')).slice(0, tableHead.length);
  const i = ths.indexOf(edge.parentNode);
  const j = ths.findIndex((th, k) => k > i && !(tableHead[k][3] && tableHead[k][3].fixed) && getComputedStyle(th).display !== 'none');
  if (i < 0 || j < 0) return;
  const w = ths.map((th) => th.getBoundingClientRect().width);
  const zoom = Number(prefs.scale) || 1, start = e.clientX, room = w.reduce((s, v) => s + v, 0);
  const view = tableView;
  document.body.classList.add('resizing');
  let moved = false;
  const move = (ev) => {
    moved = true;
    let d = (ev.clientX - start) / zoom;
    d = Math.max(48 - w[i], Math.min(w[j] - 48, d));
    const nw = w.slice(); nw[i] += d; nw[j] -= d;
    const cols = nw.map((v) => v / room);
    const all = Object.assign({}, prefs.columnWidths || {});
    all[view] = { cols, last: Math.round(t.querySelector('thead th:last-child').getBoundingClientRect().width) };
    prefs.columnWidths = all;
    fitColumns();
  };
  const up = () => {
    document.removeEventListener('pointermove', move);
    document.removeEventListener('pointerup', up);
    document.body.classList.remove('resizing');
    ui.resizedAt = Date.now();
    if (moved) setPref('columnWidths', prefs.columnWidths || {});
  };
  document.addEventListener('pointermove', move);
  document.addEventListener('pointerup', up);
});
document.addEventListener('dblclick', (e) => {
  if (!e.target.closest || !e.target.closest('th .edge')) return;
  const all = Object.assign({}, prefs.columnWidths || {});
  delete all[tableView];
  ui.resizedAt = Date.now();
  setPref('columnWidths', all);
});

// Row menus.
let openMenuEl = null;
function closeMenu() { if (openMenuEl) { openMenuEl.remove(); openMenuEl = null; } }
function showMenu(button, items) {
  closeMenu();
  const m = document.createElement('div');
  m.className = 'menu';
  m.setAttribute('role', 'menu');
  items.forEach(([label, fn, danger]) => {
    const b = document.createElement('button');
    b.setAttribute('role', 'menuitem');
    b.textContent = label;
    if (danger) b.className = 'danger';
    b.onclick = (e) => { e.stopPropagation(); closeMenu(); fn(); };
    m.appendChild(b);
  });
  document.body.appendChild(m);
  openMenuEl = m;
  const zoom = m.getBoundingClientRect().width / (m.offsetWidth || 1) || 1;
  const r = button.getBoundingClientRect();
  let left = Math.max(8, r.right - m.getBoundingClientRect().width) / zoom;
  let top = (r.bottom + 4) / zoom;
  if (r.bottom + 4 + m.getBoundingClientRect().height > window.innerHeight) top = (r.top - 4 - m.getBoundingClientRect().height) / zoom;
  m.style.left = left + 'px';
  m.style.top = top + 'px';
  const first = m.querySelector('button');
  if (first) first.focus();
}
document.addEventListener('click', (e) => {
  if (openMenuEl && !e.target.closest('.menu') && !e.target.closest('[data-more], [data-gmore]')) closeMenu();
}, true);
document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeMenu(); });
document.addEventListener('scroll', (e) => { if (e.target && e.target.id === 'content') closeMenu(); }, true);
registerParts({ fitColumns, renderStopped: () => renderEmpty('stopped') });
