// The Share view: the app's own public links, their state and their visitors' requests, and the
// "share" and "shares" events that keep them.
const SH_RECENT = 50;
const sh = { items: {}, served: { requests: 0, in: 0, out: 0 }, open: null };

function shareEvent(e) {
  if (e.type === 'shares') {
    const seen = {};
    for (const r of Array.isArray(e.shares) ? e.shares : []) {
      const id = String(r.id);
      seen[id] = true;
      sh.items[id] = Object.assign(sh.items[id] || { recent: [] }, r);
    }
    for (const id of Object.keys(sh.items)) if (!seen[id] && sh.items[id].state !== 'ended') delete sh.items[id];
    if (e.served && typeof e.served === 'object') sh.served = e.served;
  } else {
    const id = String(e.id);
    const it = sh.items[id] || (sh.items[id] = { id: e.id, requests: 0, in: 0, out: 0, recent: [] });
    for (const k of ['source', 'target', 'name', 'url', 'state', 'reason', 'error', 'rate', 'remaining', 'warning']) {
      if (e[k] !== undefined) it[k] = e[k];
    }
    const q = e.request;
    if (q && typeof q === 'object') {
      it.requests = (Number(it.requests) || 0) + 1;
      it.in = (Number(it.in) || 0) + (Number(q.in) || 0);
      it.out = (Number(it.out) || 0) + (Number(q.out) || 0);
      it.last = q;
      it.recent.unshift(q);
      if (it.recent.length > SH_RECENT) it.recent.length = SH_RECENT;
    }
  }
  if (ui.view === 'share') renderShare();
}

function shStateText(it) {
  if (it.state === 'live') return 'Live';
  if (it.state === 'reconnecting') return 'Reconnecting…';
  if (it.state === 'ended') return it.error ? 'Failed' : 'Ended';
  return 'Connecting…';
}

function shRequestRow(q) {
  return `<tr class="shreq"><td class="mono">${esc(q.method)}</td><td class="mono shpath">${esc(q.path)}</td>`
    + `<td>${esc(q.status || '')}</td><td>${esc(msText(Number(q.ms) || 0))}</td></tr>`;
}

function shLinkView(it) {
  const id = esc(it.id);
  const url = it.url ? `<span class="mono shurl">${esc(it.url)}</span>` : '';
  const why = it.state === 'ended' && it.reason ? `<p class="shreason${it.error ? ' error' : ''}">${esc(it.reason)}</p>` : '';
  const acts = it.state === 'ended' ? '' : (it.url ? `<button data-shopen="${id}">Open</button>` : '') + `<button data-unshare="${id}">Close</button>`;
  const reqs = it.recent && it.recent.length
    ? `<table class="shreqs"><tbody>${it.recent.map(shRequestRow).join('')}</tbody></table>` : '';
  return `<div class="shlink" data-key="sh-${id}" data-shid="${id}" data-state="${esc(it.state || '')}">`
    + `<div class="shhead"><b class="shtarget">${esc(it.target || it.source || '')}</b>`
    + `<span class="pill shstate">${esc(shStateText(it))}</span>${url}${acts}</div>${why}${reqs}</div>`;
}

function renderShare() {
  const ids = Object.keys(sh.items).sort((a, b) => Number(a) - Number(b));
  const form = '<form class="shform" id="sh-form"><input id="sh-target" placeholder="Port, host:port or container" autocomplete="off">'
    + '<input id="sh-name" placeholder="Name (optional)" autocomplete="off"><button type="submit">Share</button></form>';
  const body = ids.length ? ids.map((id) => shLinkView(sh.items[id])).join('')
    : '<p class="muted">No public links yet.</p>';
  morph($('content'), `<div class="shview" data-key="share"><h2>Share</h2>${form}<div class="shlinks">${body}</div></div>`);
}

$('content').addEventListener('click', (e) => {
  if (ui.view !== 'share') return;
  const close = e.target.closest('[data-unshare]');
  if (close) { send('unshare', { id: close.dataset.unshare }); return; }
  const open = e.target.closest('[data-shopen]');
  if (open) send('shareopen', { id: open.dataset.shopen });
});
$('content').addEventListener('submit', (e) => {
  if (ui.view !== 'share' || e.target.id !== 'sh-form') return;
  e.preventDefault();
  const target = $('sh-target').value.trim();
  if (target) send('share', { name: target, value: $('sh-name').value.trim() });
});
