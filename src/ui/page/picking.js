// List heads (tabs, clean-up, primary action), row picking and batch removal.
import { $, btn, BUILTIN_NETS, cname, ctrState, esc, icon, imgKey, isZarvK8s, match, registerParts, render, send,
  setHTML, size, ui, untagged, usersOf } from './core.js';
import { confirmRemove, containerAction } from './runflow.js';
import { removedToast } from './toasts.js';
import { pullRef } from './pulls.js';
import { closePull, openPull } from './pullpop.js';
export { LISTS, batchHas, kept, listed, picks, listPage, pickAt, chosen, CHECK, pickCell, pickHead, renderHead,
  headClick, openRow, batchTick, pickClick, typing };
const imgState = (i) => (usersOf(i).length ? 'inuse' : untagged(i) ? 'untagged' : 'unused');
const LISTS = {
  containers: {
    all: () => ui.containers, key: (c) => c.Id, name: cname, hit: (c) => match(cname(c), c.Image), noun: ['container', 'containers'],
    state: ctrState, tabs: [['running', 'Running', 'var(--moss)'], ['stopped', 'Stopped', ''], ['failed', 'Failed', 'var(--red)', true]],
    shown: (c) => { const p = (c.Labels || {})['com.docker.compose.project']; return !p || !ui.collapsed.has(p) || !!ui.filter; },
    junk: { state: 'failed', label: (n) => `Clear ${n} failed`, words: 'failed containers', tip: (n) => `Removes the ${n} ${n === 1 ? 'container' : 'containers'} that exited with an error, with their files. Named volumes stay.` },
    remove: (c) => send('container', { action: 'remove', id: c.Id }),
    bulk: [['Start', 'play', '', (c) => c.State !== 'running' && c.State !== 'paused', (c) => containerAction('start', c.Id)],
      ['Stop', 'stop', '', (c) => c.State === 'running' || c.State === 'paused', (c) => (isZarvK8s(c) ? containerAction('stop', c.Id) : send('container', { action: 'stop', id: c.Id }))],
      ['Delete', 'trash', 'danger', (c) => !isZarvK8s(c)]],
    primary: () => '', size: null, can: () => true,
  },
  images: {
    all: () => ui.images, key: (i) => imgKey(i), name: (i) => imgKey(i), hit: (i) => match((i.RepoTags || [])[0]), noun: ['image', 'images'],
    state: imgState, tabs: [['inuse', 'In use', 'var(--moss)'], ['unused', 'Unused', ''], ['untagged', 'Untagged', 'var(--sun)', true]], shown: () => true,
    junk: { state: 'untagged', label: (n) => `Remove ${n} untagged`, words: 'untagged images', tip: (n, items) => `Removes the ${n} untagged ${n === 1 ? 'image' : 'images'} rebuilds left behind. Nothing uses them. Frees ${size(items.reduce((s, i) => s + (Number(i.Size) || 0), 0))}.` },
    remove: (i) => send('rmi', { name: imgKey(i) }),
    bulk: [['Pull', 'download', '', (i) => !untagged(i), (i) => pullRef(imgKey(i))], ['Delete', 'trash', 'danger', (i) => !usersOf(i).length]],
    primary: () => btn(`${icon('download')} Pull image`, `data-pullopen title="Pull an image (⌘P)"`, 'primary'), size: (i) => Number(i.Size) || 0, can: () => true,
  },
  volumes: {
    all: () => ui.volumes, key: (v) => v.Name, name: (v) => v.Name, hit: (v) => match(v.Name), noun: ['volume', 'volumes'],
    state: () => 'all', tabs: [], shown: () => true, junk: null, remove: (v) => send('rmvol', { name: v.Name }),
    bulk: [['Delete', 'trash', 'danger', () => true]], primary: () => '', size: null, can: () => true,
  },
  networks: {
    all: () => ui.networks, key: (n) => n.Id, name: (n) => n.Name, hit: (n) => match(n.Name), noun: ['network', 'networks'],
    state: () => 'all', tabs: [], shown: () => true, junk: null, remove: (n) => send('rmnet', { id: n.Id }),
    bulk: [['Delete', 'trash', 'danger', () => true]], primary: () => '', size: null, can: (n) => !BUILTIN_NETS.includes(n.Name),
  },
};

function batchHas(view, key) { return ui.batches.some((b) => b.view === view && b.keys.has(key)); }
function kept(view) {
  const L = LISTS[view];
  if (!L) return [];
  return L.all().filter((x) => !batchHas(view, L.key(x)));
}
function listed(view) {
  const L = LISTS[view], tab = (ui.tab[view] || 'all');
  return kept(view).filter((x) => L.hit(x) && (tab === 'all' || L.state(x) === tab));
}
function pickables(view) {
  const L = LISTS[view];
  if (!L || !L.bulk.length) return [];
  return listed(view).filter((x) => L.can(x) && L.shown(x));
}
function picks(view) { return ui.pick.view === view ? ui.pick.keys : new Set(); }
function listPage(view) {
  if (!LISTS[view] || ui.vm === 'stopped') return false;
  if (view === 'containers' && ui.detail) return false;
  if (view === 'images' && ui.imgd) return false;
  if (LISTS[view].page && !LISTS[view].page()) return false;
  return true;
}
function pickAt(view, x) { return `data-pick="${esc(LISTS[view].key(x))}"`; }
function chosen(view, x) {
  const k = LISTS[view].key(x);
  return (picks(view).has(k) ? ' chosen' : '') + (ui.pick.view === view && ui.pick.cur === k ? ' cur' : '');
}
const CHECK = () => icon('check', 'c') + icon('minus', 'm');
function pickCell(view, x) {
  const L = LISTS[view];
  if (!L.bulk.length || !L.can(x)) return '<td class="pick"></td>';
  const on = picks(view).has(L.key(x));
  return `<td class="pick"><span class="box" role="checkbox" tabindex="0" data-pickbox aria-checked="${on}" aria-label="Select ${esc(L.name(x))}" title="Select">${CHECK()}</span></td>`;
}
function pickHead(view) {
  const all = pickables(view);
  if (!all.length) return '';
  const p = picks(view), n = all.filter((x) => p.has(LISTS[view].key(x))).length;
  const st = n === 0 ? 'false' : n === all.length ? 'true' : 'mixed';
  const lab = st === 'true' ? 'Clear the selection' : `Select all ${all.length}`;
  return `<span class="box" role="checkbox" tabindex="0" data-pickall aria-checked="${st}" aria-label="${lab}" title="${lab}">${CHECK()}</span>`;
}
function unpick() { ui.pick = { view: ui.view, keys: new Set(), last: null, cur: null }; }

let headView = null;
function renderHead() {
  const v = ui.view, tabsEl = $('ltabs'), right = $('hright');
  if (v !== 'images' && typeof closePull === 'function') closePull();
  if (headView !== v) { headView = v; unpick(); }
  if (!listPage(v)) {
    tabsEl.hidden = true; setHTML(tabsEl, ''); setHTML(right, '');
    unpick(); document.body.classList.remove('picking');
    return;
  }
  const L = LISTS[v];
  const items = kept(v).filter(L.hit);
  let tab = ui.tab[v] || 'all';
  if (tab !== 'all' && !items.some((x) => L.state(x) === tab)) tab = ui.tab[v] = 'all';
  const tabs = [['all', 'All', '']].concat(L.tabs).map(([st, label, dot, bad]) => {
    const n = st === 'all' ? items.length : items.filter((x) => L.state(x) === st).length;
    if (!n && st !== tab) return '';
    return `<button data-ltab="${st}" aria-pressed="${st === tab}" class="${bad && n ? 'bad' : ''}">${dot ? `<i class="tdot" style="background:${dot}"></i>` : ''}${label} <span class="n">${n}</span></button>`;
  }).join('');
  tabsEl.hidden = !kept(v).length || !L.tabs.length;
  setHTML(tabsEl, tabs);
  const can = new Set(pickables(v).map(L.key));
  const p = ui.pick;
  if (p.view === v) {
    for (const k of [...p.keys]) if (!can.has(k)) p.keys.delete(k);
    if (p.last && !can.has(p.last)) p.last = null;
    if (p.cur && !can.has(p.cur)) p.cur = null;
  }
  const picked = [...picks(v)];
  document.body.classList.toggle('picking', picked.length > 0);
  let html = '';
  if (picked.length) {
    tabsEl.hidden = true;
    const sel = pickables(v).filter((x) => p.keys.has(L.key(x)));
    html += `<span class="picked-n"><b>${picked.length}</b> selected</span><button class="ibtn quiet tiny" data-unpick title="Clear the selection (Esc)" aria-label="Clear the selection">${icon('x')}</button>`;
    if (picked.length < can.size) html += `<button class="link" data-selall>Select all ${can.size}</button>`;
    html += '<span class="sep"></span>';
    L.bulk.forEach(([label, ic, style, applies], i) => {
      const m = sel.filter(applies).length;
      const some = m && m < sel.length;
      html += `<button class="btn sm ${style}" data-bulk="${i}"${m ? '' : ' disabled'}${some ? ` title="${m} of the ${sel.length} picked"` : ''}>${icon(ic)} ${label}${some ? ' ' + m : ''}</button>`;
    });
  } else {
    const b = ui.batches.find((x) => x.view === v && x.phase === 'going');
    if (b) html += `<span class="working">${icon('spinner')} Removing <b>${b.gone} of ${b.n}</b>…</span>`;
    else if (L.junk) {
      const junk = kept(v).filter((x) => L.state(x) === L.junk.state && !(v === 'containers' && isZarvK8s(x)));
      if (junk.length) html += `<button class="btn sm quiet danger" data-junk title="${esc(L.junk.tip(junk.length, junk))}">${icon('broom')} ${L.junk.label(junk.length)}</button>`;
    }
    html += L.primary();
  }
  setHTML(right, html);
}
function headClick(e) {
  const v = ui.view, L = LISTS[v];
  if (!L) return;
  const t = e.target.closest('[data-ltab], [data-unpick], [data-selall], [data-junk], [data-bulk], [data-pullopen]');
  if (!t) return;
  if (t.dataset.ltab) { ui.tab[v] = t.dataset.ltab; unpick(); return render(); }
  if (t.hasAttribute('data-unpick')) { unpick(); return render(); }
  if (t.hasAttribute('data-selall')) { pickAll(v, true); return; }
  if (t.hasAttribute('data-pullopen')) { openPull(); return; }
  if (t.hasAttribute('data-junk')) {
    const junk = kept(v).filter((x) => L.state(x) === L.junk.state && !(v === 'containers' && isZarvK8s(x)));
    confirmRemove(L.junk.label(junk.length) + '?', L.junk.tip(junk.length, junk), 'Clear', () => goRemove(v, junk, L.junk.words));
    return;
  }
  if (t.dataset.bulk) {
    const [, , , applies, act] = L.bulk[Number(t.dataset.bulk)];
    const items = pickables(v).filter((x) => picks(v).has(L.key(x)) && applies(x));
    if (!items.length) return;
    if (!act) return askDelete(v);
    items.forEach(act);
    unpick();
    render();
  }
}

function pickRow(key, how) {
  const v = ui.view, L = LISTS[v];
  if (ui.pick.view !== v) unpick();
  const p = ui.pick, order = pickables(v).map(L.key);
  const span = (a, b) => { const i = order.indexOf(a), j = order.indexOf(b); return order.slice(Math.min(i, j), Math.max(i, j) + 1); };
  const anchorOn = p.last && order.includes(p.last);
  if (how === 'toggle') { if (p.keys.has(key)) p.keys.delete(key); else p.keys.add(key); p.last = key; }
  else if (how === 'add') { if (anchorOn) span(p.last, key).forEach((k) => p.keys.add(k)); else p.keys.add(key); p.last = key; }
  else if (how === 'range') { if (anchorOn) p.keys = new Set(span(p.last, key)); else { p.keys = new Set([key]); p.last = key; } }
  else if (how === 'one') { p.keys = new Set([key]); p.last = key; }
  p.cur = key;
  render();
}
function pickAll(view, on) {
  const L = LISTS[view], all = pickables(view).map(L.key);
  if (ui.pick.view !== view) unpick();
  const every = all.length && all.every((k) => ui.pick.keys.has(k));
  ui.pick.keys = new Set(on === true || !every ? all : []);
  render();
}
function pickGroup(keys) {
  if (ui.pick.view !== ui.view) unpick();
  const every = keys.every((k) => ui.pick.keys.has(k));
  keys.forEach((k) => (every ? ui.pick.keys.delete(k) : ui.pick.keys.add(k)));
  render();
}
function openRow(row) { const a = row && row.querySelector('a.name, [data-detail], [data-img]'); if (a) a.click(); }

function askDelete(view) {
  const L = LISTS[view], del = L.bulk.find((b) => b[0] === 'Delete');
  if (!del) return;
  const picked = pickables(view).filter((x) => picks(view).has(L.key(x)));
  const items = picked.filter(del[3]);
  if (!items.length) return;
  const title = 'Delete ' + (items.length === 1 ? L.name(items[0]) : `${items.length} ${L.noun[1]}`) + '?';
  let note = '';
  if (view === 'containers' && picked.some(isZarvK8s)) note = '<span class="mono">zarv-k8s</span> stays: Kubernetes is turned off or deleted in Settings → Kubernetes. ';
  else if (items.length < picked.length) note = `${picked.length - items.length} of the ${picked.length} picked can't be deleted and stay. `;
  note += "This can't be undone.";
  confirmRemove(title, note, 'Delete', () => goRemove(view, items), 'danger', true);
}
function newBatch(view, items, what) {
  const L = LISTS[view];
  const b = { view, keys: new Set(items.map(L.key)), items, n: items.length, gone: 0, phase: 'held', what, say: false, t0: 0, over: false };
  ui.batches.push(b);
  unpick();
  return b;
}
function goRemove(view, items, what) { const b = newBatch(view, items, what); b.say = true; goBatch(b); }
function goBatch(b) {
  b.phase = 'going';
  b.t0 = Date.now();
  b.items.forEach((x, i) => setTimeout(() => LISTS[b.view].remove(x), i * 60));
  render();
}
function batchTick() {
  for (const b of ui.batches) {
    if (b.phase !== 'going') continue;
    const L = LISTS[b.view];
    const left = L.all().filter((x) => b.keys.has(L.key(x))).length;
    b.gone = b.n - left;
    if (!left || Date.now() - b.t0 > 20000 + b.n * 60) { b.over = true; if (b.say) goneToast(b); }
  }
  ui.batches = ui.batches.filter((b) => !b.over);
}
setInterval(() => { if (ui.batches.some((b) => b.phase === 'going')) render(); }, 1000);
function goneToast(b) {
  const L = LISTS[b.view];
  const still = new Set(L.all().map(L.key));
  const gone = b.items.filter((x) => !still.has(L.key(x)));
  if (!gone.length) return;
  const words = b.what || L.noun[b.n === 1 ? 0 : 1];
  const text = b.n === 1 ? 'Removed ' + L.name(b.items[0]) : gone.length < b.n ? `Removed ${gone.length} of ${b.n} ${words}` : `Removed ${b.n} ${words}`;
  const total = L.size ? gone.reduce((s, x) => s + L.size(x), 0) : 0;
  removedToast(text, total ? 'Frees ' + size(total) : '', Math.min(3, gone.length), gone.length > 1 ? 4500 : 3500);
}

// Picking with the mouse and the keyboard.
function pickClick(e) {
  const v = ui.view, L = LISTS[v];
  if (!listPage(v) || !L || !L.bulk.length) return false;
  if (e.target === $('content')) { unpick(); render(); return true; }
  if (e.target.closest('[data-pickall]')) { pickAll(v); return true; }
  const g = e.target.closest('[data-pickgroup]');
  if (g) { pickGroup(JSON.parse(g.dataset.pickgroup)); return true; }
  const cell = e.target.closest('td.pick');
  const row = e.target.closest('tr[data-pick]');
  if (cell && row) { pickRow(row.dataset.pick, e.shiftKey ? 'add' : 'toggle'); return true; }
  return false;
}
const typing = () => { const a = document.activeElement; return a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT' || a.isContentEditable); };
const overlayOpen = () => !!document.querySelector('.dim, .menu') || ($('pp') && !$('pp').hidden);
document.addEventListener('keydown', (e) => {
  const v = ui.view, L = LISTS[v];
  if (!listPage(v) || !L || !L.bulk.length || overlayOpen() || e.altKey || typing()) return;
  const a = document.activeElement;
  if (a && a !== document.body && !a.closest('table.list') && a !== $('content')) return;
  const mod = e.metaKey || e.ctrlKey;
  const order = pickables(v).map(L.key);
  if (mod && e.key.toLowerCase() === 'a') { e.preventDefault(); pickAll(v, true); return; }
  if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && !mod) {
    if (!order.length) return;
    e.preventDefault();
    const cur = ui.pick.view === v ? ui.pick.cur : null;
    let i = order.indexOf(cur);
    i = i < 0 ? (e.key === 'ArrowDown' ? 0 : order.length - 1) : Math.max(0, Math.min(order.length - 1, i + (e.key === 'ArrowDown' ? 1 : -1)));
    if (e.shiftKey) { if (!ui.pick.last || !order.includes(ui.pick.last)) ui.pick.last = cur || order[i]; pickRow(order[i], 'range'); }
    else pickRow(order[i], 'one');
    const row = [...document.querySelectorAll('tr[data-pick]')].find((r) => r.dataset.pick === order[i]);
    if (row) row.scrollIntoView({ block: 'nearest' });
    return;
  }
  if ((e.key === ' ' || e.key === 'Enter') && a && (a.tagName === 'BUTTON' || a.tagName === 'A')) return;
  if (e.key === ' ') {
    e.preventDefault();
    if (a && a.hasAttribute && a.hasAttribute('data-pickall')) return pickAll(v);
    const r = a && a.closest && a.closest('tr[data-pick]');
    if (r) return pickRow(r.dataset.pick, 'toggle');
    if (ui.pick.cur) pickRow(ui.pick.cur, 'toggle');
    return;
  }
  if (e.key === 'Enter' && ui.pick.cur) { openRow([...document.querySelectorAll('tr[data-pick]')].find((r) => r.dataset.pick === ui.pick.cur)); return; }
  if ((e.key === 'Delete' || e.key === 'Backspace') && picks(v).size) { e.preventDefault(); askDelete(v); }
});
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || overlayOpen() || typing()) return;
  if (ui.pick.keys.size || ui.pick.cur) { unpick(); render(); }
});
registerParts({ batchTick, renderHead, kept, listPage });
