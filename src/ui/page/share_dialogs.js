// The share pieces outside the Share view's list: the sign-in dialog, the confirmation before stopping a
// share on another computer, the floating shares card (the list, or one link's live picture), the globes
// of the sidebar and the status bar, and a container's Share button, Share cell and address chip. The state
// and the actions are share.js's (`sh`); this file draws them and ties each element to its action.
// Every outside text (names, addresses, reasons, hosts, codes) goes through esc() or textContent.
import { $, alertIco, cname, copiedBtn, esc, HOST, icon, isZarvK8s, morph, send, setHTML, shareOn, size,
  ui } from './core.js';
import { show } from './lists.js';
import { dialog } from './runflow.js';
import { registerStatusParts, renderStatus } from './statusbar.js';
import { sh, SH_FAILED_MS, SH_HERE, SH_NOTICE_URL, shAt, shBare, shClass, shCli, shCliFor, shClock, shCode, shCount,
  shExt, shFor, shHost, shIcon, shInUse, shKey, shKill, shLimit, shLive, shName, shOpen, shOrder, shPortOf,
  shPublishThen, shRetry, shServed, shShare, shStop, shTag, shTickOn, shUp, shWaitWord, shWhere } from './share.js';
export { shdGhMark, shSignin, shSigninClose, shStopExt, shCardView, shCard, shHit, shNav, shStatusItem, shareBtn,
  shareCell, shareChip };

const SHD_GH = 'M12 .3a12 12 0 0 0-3.8 23.4c.6.1.8-.3.8-.6v-2c-3.3.7-4-1.6-4-1.6-.6-1.4-1.4-1.8-1.4-1.8-1-.7.1-.7.1-.7 1.2.1 1.8 1.2 1.8 1.2 1 1.8 2.8 1.3 3.5 1 .1-.8.4-1.3.7-1.6-2.7-.3-5.5-1.3-5.5-5.9 0-1.3.5-2.4 1.2-3.2-.1-.3-.5-1.5.1-3.2 0 0 1-.3 3.3 1.2a11.5 11.5 0 0 1 6 0C17.3 4.6 18.3 5 18.3 5c.7 1.7.3 2.9.1 3.2.8.8 1.2 1.9 1.2 3.2 0 4.6-2.8 5.6-5.5 5.9.5.4.9 1.1.9 2.2v3.3c0 .3.2.7.8.6A12 12 0 0 0 12 .3';
// What this file keeps for itself: the open card (null, "list" or a link id), whether "Continue with
// GitHub" was pressed in the dialog on screen, and the node-flash timer of the link card.
const shd = { card: null, asked: false, flash: 0 };

// Small helpers over the state (the derived lists, names and icons are share.js's).
function shdPort(it) {
  const k = shKey(it.source);
  return k ? k.port : shPortOf(it.target || '');
}
function shdMark() {
  return typeof ZARV_MARK !== 'undefined' ? `<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="${esc(ZARV_MARK)}"/></svg>` : icon('cube');
}
const shdGhMark = () => `<svg class="ico gh" viewBox="0 0 24 24" aria-hidden="true"><path d="${SHD_GH}"/></svg>`;
// The container's failed link of the last SH_FAILED_MS.
function shdFailed(name) {
  const now = Date.now();
  return Object.values(sh.items).find((it) => it.source === name && it.state === 'ended' && it.error && it.failedAt && now - it.failedAt < SH_FAILED_MS);
}
function shdShareable(c) { return shareOn() && c.State === 'running' && !isZarvK8s(c); }
function shdOpenPane(id) {
  shCard(null);
  shOpen(id);
}

// The sign-in dialog.
function shdWhat() {
  const p = sh.pending;
  if (!p) return 'a container';
  return `<b>${esc(p)}</b>`;
}
function shSignin() {
  let d = document.querySelector('.dim.shsign');
  if (!d) {
    shd.asked = false;
    d = document.createElement('div');
    d.className = 'dim shsign';
    d.innerHTML = '<div class="alert shsignbox" role="dialog" aria-modal="true" aria-labelledby="shsign-t"></div>';
    d.addEventListener('click', (e) => {
      if (e.target === d) { if (!sh.login) shdCancel(); return; }
      const b = e.target.closest('[data-shsign]');
      if (!b) return;
      const a = b.dataset.shsign;
      if (a === 'go') { if (shd.asked) return; shd.asked = true; b.disabled = true; send('sharelogin'); }
      else if (a === 'copy') { send('copy', { name: sh.login ? String(sh.login.code || '') : '' }); copiedBtn(b); }
      else shdCancel();
    });
    d._key = (e) => { if (e.key === 'Escape' && d.isConnected) { e.stopPropagation(); shdCancel(); } };
    document.addEventListener('keydown', d._key, true);
    document.body.appendChild(d);
  }
  const box = d.querySelector('.shsignbox');
  const what = shdWhat();
  let html;
  if (!sh.login) {
    html = `<div class="sym info">${icon('globe')}</div><div class="body"><h2 id="shsign-t">Sign in to share ${what}</h2>` +
      `<p>Zarv Cloud gives it a public https link through a secure tunnel from this ${esc(HOST)}. You sign in with GitHub, so every link traces back to a person. Zarv never sees your password.</p></div>` +
      `<div class="btns"><span class="end"><button class="btn" data-shsign="no">Not now</button>` +
      `<button class="btn primary" data-shsign="go"${shd.asked ? ' disabled' : ''}>${shdGhMark()} Continue with GitHub</button></span></div>`;
  } else {
    const outcome = sh.pending ? `${what} is shared` : "you're signed in";
    html = `<div class="sym info">${shdGhMark()}</div><div class="body"><h2 id="shsign-t">Enter this code on GitHub</h2>` +
      `<p>GitHub opened in your browser. Approve there and ${outcome} straight away.</p>` +
      `<div class="shsigncode"><span class="mono big" data-shcode>${esc(sh.login.code || '')}</span><button class="btn sm" data-shsign="copy">Copy</button></div>` +
      `<p class="shwaiting"><span class="spin">${icon('spinner')}</span> Waiting for GitHub…</p></div>` +
      `<div class="btns"><span class="end"><button class="btn" data-shsign="cancel">Cancel</button></span></div>`;
  }
  morph(box, html);
  const f = box.querySelector('[data-shsign="go"]:not([disabled])');
  if (f && document.activeElement === document.body) f.focus();
  return d;
}
// The dialog goes away: on its own after a sign-in or its failure (share.js), or by the user's cancel.
function shSigninClose() {
  const d = document.querySelector('.dim.shsign');
  if (!d) return;
  document.removeEventListener('keydown', d._key, true);
  d.remove();
  shd.asked = false;
}
function shdCancel() {
  send('sharecancel');
  sh.login = null;
  sh.pending = null;
  shSigninClose();
}

// The confirmation before stopping a share on another computer.
function shStopExt(name) {
  const x = shExt().find((t) => t.name === name);
  if (!x) return null;
  const host = shHost(x), label = x.label || x.name, port = shPortOf(x.target || '');
  const tail = x.kind === 'cli' ? 'The zarv share there stops.'
    : `The app on ${esc(host)} keeps running, and ${esc(x.program || 'Zarv')} there shows the share as stopped from another computer.`;
  const html = `${alertIco('warn')}<div class="body"><h2>Stop ${esc(label)} on ${esc(host)}?</h2>` +
    `<div class="shextbox"><span class="tile">${icon('cpu')}</span><div><b>${esc(label)}</b><div class="mono">${esc(shBare(x.url))}</div>` +
    `<small>${esc(shWhere(x))}${port ? ' · port ' + esc(port) : ''}</small></div></div>` +
    `<p>This closes that tunnel on ${esc(host)}, from here. The link stops working for everyone. ${tail}</p></div>` +
    `<div class="btns"><span class="end"><button class="btn" data-i="0">Cancel</button><button class="btn danger" data-i="1">Stop on ${esc(host)}</button></span></div>`;
  const d = dialog(html, 'shstopext');
  d.querySelector('[data-i="0"]').onclick = () => d.close();
  d.querySelector('[data-i="1"]').onclick = () => { d.close(); shKill(name); };
  d.querySelector('[data-i="0"]').focus();
  return d;
}

// The floating shares card.
function shCardView() { return shd.card; }
function shCard(view) {
  const old = document.querySelector('.shcardlayer');
  if (view != null && view !== 'list') {
    const it = sh.items[String(view)];
    if (!it || it.state === 'ended') view = 'list';
    else view = String(view);
  }
  if (view == null) {
    shd.card = null;
    if (old) { document.removeEventListener('keydown', old._key, true); old.remove(); }
    renderStatus();
    return;
  }
  let layer = old;
  const kind = view === 'list' ? 'list' : 'one';
  if (layer && layer.dataset.kind !== kind + ':' + (kind === 'one' ? view : '')) {
    document.removeEventListener('keydown', layer._key, true);
    layer.remove();
    layer = null;
  }
  shd.card = view;
  if (!layer) {
    layer = document.createElement('div');
    layer.className = 'shcardlayer ' + kind;
    layer.dataset.kind = kind + ':' + (kind === 'one' ? view : '');
    layer.innerHTML = '<div class="shfloat" role="dialog" aria-label="Shares"></div>';
    if (kind === 'one') layer.addEventListener('click', (e) => { if (e.target === layer) shCard(null); });
    layer.addEventListener('click', shdCardClick);
    layer._key = (e) => { if (e.key === 'Escape') { e.stopPropagation(); shCard(null); } };
    document.addEventListener('keydown', layer._key, true);
    document.body.appendChild(layer);
  }
  const card = layer.querySelector('.shfloat');
  card.classList.toggle('list', kind === 'list');
  if (kind === 'list') morph(card, shCardList());
  else shdOneDraw(card, sh.items[view]);
  renderStatus();
}
// The list card closes on a press anywhere outside it, except on the status bar's share item.
document.addEventListener('pointerdown', (e) => {
  if (shd.card !== 'list') return;
  if (e.target.closest('.shcardlayer.list .shfloat, [data-shstatus]')) return;
  shCard(null);
}, true);

function shdDot(cls) { return `<i class="shdot ${cls}"></i>`; }
function shCardList() {
  const n = shInUse();
  const rows = [];
  for (const it of shOrder()) {
    const st = shClass(it);
    const sub = st === 'bad' ? `<span class="bad">${esc(it.reason || "Couldn't share")}</span>`
      : st === 'wait' && !it.url ? 'Getting a link…' : `<span class="mono">${esc(shBare(it.url))}</span>`;
    rows.push(`<button class="shcrow own" data-shpane="${esc(it.id)}" data-key="o:${esc(it.id)}"><span class="ic">${shIcon(it)}${shdDot(st)}</span>` +
      `<span class="tx"><b>${esc(shName(it))}</b><small>${sub}</small></span>` +
      `<span class="num"><b>${esc(Number(it.requests) || 0)}</b><small>${esc(size(it.out))}</small></span><span class="go">›</span></button>`);
  }
  for (const x of shCli()) {
    rows.push(`<button class="shcrow cli" data-shview data-key="c:${esc(x.name)}"><span class="ic"><span class="tile">${icon('terminal')}</span></span>` +
      `<span class="tx"><b>${esc(x.label || x.name)} <span class="shtag">${esc(shTag(x))}</span></b><small class="mono">${esc(shBare(x.url))}</small>` +
      `<small>${esc(shWhere(x))}${x.target ? ' · ' + esc(x.target) : ''}</small></span>` +
      `<span class="num"><b>${esc(shUp(x))}</b><small>up</small></span></button>`);
  }
  const ext = shExt();
  if (ext.length) {
    rows.push('<div class="shchead" data-key="exthead"><b>External</b> <span class="muted">on other computers</span></div>');
    for (const x of ext) {
      const port = shPortOf(x.target || '');
      rows.push(`<button class="shcrow ext" data-shview data-key="e:${esc(x.name)}"><span class="ic"><span class="tile">${icon('cpu')}</span></span>` +
        `<span class="tx"><b>${esc(x.label || x.name)} <span class="shtag ext">External</span></b><small class="mono">${esc(shBare(x.url))}</small>` +
        `<small>${esc(shWhere(x))}${port ? ' · :' + esc(port) : ''}</small></span>` +
        `<span class="num"><b>${esc(shUp(x))}</b><small>up</small></span></button>`);
    }
  }
  const lim = shLimit();
  let foot;
  if (lim != null) foot = `${n} of ${esc(lim)} tunnels in use`;
  else { const s = shServed(); foot = `${esc(s.requests)} requests · ${esc(size(s.out))} served`; }
  return `<div class="shchd"><b>Shared</b>${n > 0 ? ` <span class="nlive">${n} live</span>` : ''}<span class="spacer"></span>` +
    `<button class="ibtn quiet tiny" data-shcard-x aria-label="Hide" title="Hide">${icon('x')}</button></div>` +
    `<div class="shcrows">${rows.length ? rows.join('') : '<p class="muted shcempty">Nothing shared. Press the globe beside a running container to give it a public link.</p>'}</div>` +
    `<div class="shcfoot"><span class="muted">${foot}</span><button class="link" data-shview>Open Share</button></div>`;
}

function shCardOne(it) {
  const live = it.state === 'live';
  const name = shName(it), port = shdPort(it);
  const pic = live
    ? `<div class="shpic"><div class="node" data-node="v"><span class="tile">${icon('globe')}</span><small>Visitors</small></div>` +
      '<div class="lane" data-lane="0"></div>' +
      `<div class="node" data-node="z"><span class="tile">${shdMark()}</span><small>Zarv Cloud</small></div>` +
      '<div class="lane" data-lane="1"></div>' +
      `<div class="node me" data-node="me">${shIcon(it)}<small>${esc(name)}${port ? ':' + esc(port) : ''}</small></div></div>`
    : `<div class="shpic wait"><span class="tile">${icon('globe')}</span></div>`;
  const title = live ? `You're sharing <b>${esc(name)}</b>` : `Reconnecting <b>${esc(name)}</b>…`;
  const addr = it.url ? `<div class="shfaddr"><span class="mono" title="${esc(it.url)}">${esc(shBare(it.url))}</span>` +
    `<button class="btn sm" data-shcopy="${esc(it.url)}">Copy</button><button class="btn sm" data-shopenid="${esc(it.id)}">Open</button></div>` : '';
  const warn = live && it.warning ? `<p class="muted shwarn">Browsers see a short Zarv Cloud notice page first. <button class="link" data-shnotice>See it ↗</button></p>` : '';
  const feed = live ? `<div class="shfeed">${shFeed(it, 4)}</div>` : '';
  return `<div class="shpicwrap"><button class="ibtn quiet tiny shx" data-shcard-x aria-label="Hide" title="Hide">${icon('x')}</button>${pic}</div>` +
    `<div class="shbody"><h2>${title}</h2><p class="muted">Anyone with this link can open it while Zarv is running.</p>${addr}${warn}${feed}` +
    `<div class="shcfoot"><button class="btn sm danger" data-shcardstop="${esc(it.id)}">Stop sharing</button><span class="spacer"></span>` +
    `<button class="btn sm" data-shpane="${esc(it.id)}">Details</button><button class="btn sm primary" data-shcard-x>Done</button></div></div>`;
}
// The link card keeps its picture across redraws, so a dot travelling a lane is not cut short.
function shdOneDraw(card, it) {
  const live = it.state === 'live';
  if (card._live !== live || card._id !== it.id || !card.querySelector('.shbody')) {
    card.innerHTML = shCardOne(it);
    card._live = live;
    card._id = it.id;
    return;
  }
  const fresh = document.createElement('div');
  fresh.innerHTML = shCardOne(it);
  morph(card.querySelector('.shbody'), fresh.querySelector('.shbody').innerHTML);
  const me = card.querySelector('.node.me small'), me2 = fresh.querySelector('.node.me small');
  if (me && me2 && me.innerHTML !== me2.innerHTML) me.innerHTML = me2.innerHTML;
}

function shFeed(it, n) {
  n = n || 100;
  const reqs = (it.recent || []).slice(0, n);
  const count = Number(it.requests) || 0;
  const head = count ? `${shCount(count, 'request')} · ${size(it.out)} served` : 'Waiting for the first visitor…';
  const lines = reqs.map((q) => {
    const st = q.status ? String(q.status) : '—';
    return `<div class="shfl"><span class="t mono">${esc(shClock(q.at))}</span><span class="s ${esc(shCode(q.status))}">${esc(st)}</span>` +
      `<b>${esc(q.method || '')}</b><span class="p mono" title="${esc(q.path || '')}">${esc(q.path || '')}</span><span class="ms">${esc(Number(q.ms) || 0)} ms</span></div>`;
  }).join('');
  return `<div class="shfh muted">${esc(head)}</div>${lines}`;
}

// A request arrived: the list redraws; the link's own card sends dots down its lanes and flashes its node.
function shHit(id) {
  if (shd.card === 'list') return shCard('list');
  if (shd.card == null || shd.card !== String(id)) return;
  const card = document.querySelector('.shcardlayer.one .shfloat');
  const it = sh.items[String(id)];
  if (!card || !it) return;
  if (it.state !== 'live') return shCard(id);
  card.querySelectorAll('.lane').forEach((lane, i) => {
    setTimeout(() => {
      if (!lane.isConnected) return;
      const dot = document.createElement('i');
      dot.className = 'trav';
      lane.appendChild(dot);
      setTimeout(() => dot.remove(), 1400);
    }, i * 450);
  });
  clearTimeout(shd.flash);
  shd.flash = setTimeout(() => {
    const node = card.querySelector('.node.me');
    if (!node) return;
    node.classList.remove('flash');
    void node.offsetWidth;
    node.classList.add('flash');
  }, 850);
  const f = card.querySelector('.shfeed');
  if (f) f.innerHTML = shFeed(it, 4);
}

function shdCardClick(e) {
  const t = e.target.closest('[data-shcard-x], [data-shpane], [data-shview], [data-shcopy], [data-shopenid], [data-shnotice], [data-shcardstop]');
  if (!t) return;
  const d = t.dataset;
  if (d.shcardX !== undefined) return shCard(null);
  if (d.shpane !== undefined) return shdOpenPane(d.shpane);
  if (d.shview !== undefined) { shCard(null); sh.open = null; return show('share'); }
  if (d.shcopy !== undefined) { send('copy', { name: d.shcopy }); return copiedBtn(t); }
  if (d.shopenid !== undefined) return send('shareopen', { id: d.shopenid });
  if (d.shnotice !== undefined) return send('open', { name: SH_NOTICE_URL });
  if (d.shcardstop !== undefined) { shStop(d.shcardstop); return shCard('list'); }
}

// The marks: globes, the split text, the sidebar and the status bar's item.
function shdCounts() {
  const own = shLive(), cli = shCli(), ext = shExt();
  const ownLive = own.filter((it) => it.state === 'live').length;
  return { own, cli, ext, live: ownLive + cli.length, starting: own.length - ownLive, here: own.length + cli.length, inUse: shInUse() };
}
function shSplit() {
  const k = shdCounts();
  const hosts = new Map();
  for (const x of k.ext) { const h = shHost(x); hosts.set(h, (hosts.get(h) || 0) + 1); }
  const per = [...hosts].map(([h, n]) => `${n} on ${h}`);
  if (k.here) return `${k.inUse} shared · ` + [`${k.here} on ${SH_HERE}`].concat(per).join(', ');
  if (hosts.size === 1) return `${k.inUse} shared, on ${[...hosts.keys()][0]}`;
  return `${k.inUse} shared, ` + per.join(', ');
}
function shGlobes() {
  const k = shdCounts();
  const marks = k.own.map((it) => (it.state === 'live' ? 'on' : 'wait')).concat(k.cli.map(() => 'on'), k.ext.map(() => 'ext'));
  if (!marks.length) return '';
  const tip = k.ext.length ? shSplit() : `${k.live} live` + (k.starting ? `, ${k.starting} starting` : '');
  const shown = marks.slice(0, 3).map((m) => `<i class="shg ${m}">${icon('globe')}</i>`).join('');
  const more = marks.length > 3 ? `<span class="shgmore">+${marks.length - 3}</span>` : '';
  return `<span class="shglobes" title="${esc(tip)}" aria-label="${esc(marks.length + ' shared')}">${shown}${more}</span>`;
}
function shNav() {
  const cnt = document.querySelector('#nav-share .cnt');
  if (cnt) setHTML(cnt, shInUse() > 0 ? shGlobes() : '');
  const k = shdCounts();
  const row = $('vm-sh-l'), val = $('vm-sh');
  if (row && val) {
    row.hidden = !k.own.length;
    const ownLive = k.own.length - k.starting;
    const dot = `<span class="dot ${k.starting ? 'busy' : 'run live'}"></span>`;
    setHTML(val, k.own.length ? dot + esc(ownLive ? `${ownLive} live` : 'Starting') : '—');
    val.title = `${ownLive} live` + (k.starting ? `, ${k.starting} starting` : '');
  }
  shTickOn();
}
function shStatusItem() {
  const k = shdCounts();
  const open = shd.card != null ? ' aria-expanded="true"' : ' aria-expanded="false"';
  if (!k.inUse) return `<button class="shsb idle" data-shstatus title="Share" aria-label="Share"${open}><i class="shg wait">${icon('globe')}</i></button>`;
  const ext = k.ext.length;
  let word;
  if (ext && ext === k.inUse) word = `<span class="extc">${ext} external</span>`;
  else if (!k.live) word = 'Starting…';
  else word = `${k.inUse} shared` + (ext ? ` · <span class="extc">${ext} external</span>` : '');
  const tip = ext ? shSplit() : `${k.inUse} shared`;
  return `<button class="shsb" data-shstatus title="${esc(tip)}"${open}>${shGlobes()}${word}</button>`;
}
// The status bar's item opens the list card, or closes the card that is open.
$('statusbar').addEventListener('click', (e) => {
  if (!e.target.closest('[data-shstatus]')) return;
  shCard(shd.card != null ? null : 'list');
});

// A container's Share button (its page), Share cell (the list) and address chip (its page's header).
function shareBtn(c) {
  if (!shdShareable(c)) return '';
  const name = cname(c), it = shFor(name);
  if (sh.starting.has(name) || (it && it.state !== 'live')) {
    return `<button class="btn sm shbtn wait" disabled><span class="spin">${icon('spinner')}</span> ${esc(shWaitWord(it))}</button>`;
  }
  if (it) {
    return `<button class="btn sm shbtn on" data-shcard="${esc(it.id)}" title="${esc('Shared · ' + shBare(it.url))}" aria-label="${esc(name + ' is shared')}">` +
      `<i class="shg on">${icon('globe')}</i><i class="pulse"></i> Shared</button>`;
  }
  const tcp = shAt(c);
  const tip = tcp ? `Give ${name} a public https link` : `Publish the port ${name} listens on, and give it a public https link`;
  return `<button class="btn sm shbtn" ${tcp ? `data-shshare="${esc(name)}"` : `data-shpub="${esc(c.Id)}"`} title="${esc(tip)}" aria-label="${esc('Share ' + name)}">` +
    `<i class="shg wait">${icon('globe')}</i> Share</button>`;
}
function shareCell(c, name) {
  name = name || cname(c);
  if (isZarvK8s(c)) return '';
  if (!shdShareable(c)) return `<span class="shcell off" title="Start it to share it" aria-label="Can't be shared yet">${icon('globe')} Share</span>`;
  const it = shFor(name);
  if (sh.starting.has(name) || (it && it.state !== 'live')) return `<span class="shcell wait"><span class="spin">${icon('spinner')}</span> ${esc(shWaitWord(it))}</span>`;
  if (it) return `<button class="shcell on" data-shcard="${esc(it.id)}" title="${esc('Shared · ' + shBare(it.url))}"><i class="pulse"></i> Live</button>`;
  const cli = shCliFor(c, name);
  if (cli) {
    const where = shWhere(cli), port = shPortOf(cli.target || '');
    return `<button class="shcell on cli" data-shlist aria-label="${esc(`${name} is shared by ${where}`)}"><i class="pulse"></i> Live <span class="shtag">${esc(shTag(cli))}</span>` +
      `<span class="shtip" role="tooltip"><span class="by">Shared by ${esc(where)}</span><span class="mono addr">${esc(shBare(cli.url))}</span>` +
      `${port ? ' · port ' + esc(port) : ''} · up ${esc(shUp(cli))}<span class="line">Press to see it, or disconnect it.</span></span></button>`;
  }
  const bad = shdFailed(name);
  if (bad) {
    const why = bad.capText || (bad.reason ? bad.reason + '.' : "Couldn't share.");
    const shake = !sh.shook.has(bad.id);
    if (shake) sh.shook.add(bad.id);
    return `<button class="shcell bad${shake ? ' shake' : ''}" data-shretry="${esc(name)}" title="${esc(why + ' Press to try again')}">${icon('warncircle')} Couldn't share</button>`;
  }
  const tcp = shAt(c);
  const tip = tcp ? `Give ${name} a public https link` : `Publish the port ${name} listens on, and give it a public https link`;
  return `<button class="shcell" ${tcp ? `data-shshare="${esc(name)}"` : `data-shpub="${esc(c.Id)}"`} title="${esc(tip)}" aria-label="${esc('Share ' + name)}">${icon('globe')} Share</button>`;
}
function shareChip(c) {
  if (!shareOn()) return '';
  const it = shFor(cname(c));
  if (!it || it.state !== 'live' || !it.url) return '';
  return ` <button class="chip mono shchip" data-shopenid="${esc(it.id)}" title="${esc('Open ' + it.url)}"><i class="pulse"></i>${esc(shBare(it.url))}</button>`;
}

// The clicks of the share elements in the main content (the list, a container's page, the cluster views).
function shClicks(e) {
  const t = e.target.closest('[data-shshare], [data-shpub], [data-shretry], [data-shcard], [data-shopenid], [data-shlist]');
  if (!t || !$('content').contains(t)) return;
  e.stopPropagation();
  const d = t.dataset;
  if (d.shshare !== undefined) return shShare(d.shshare);
  if (d.shpub !== undefined) {
    const c = ui.containers.find((x) => x.Id === d.shpub);
    return c && shPublishThen(c.Id, cname(c));
  }
  if (d.shretry !== undefined) return shRetry(d.shretry);
  if (d.shcard !== undefined) return shCard(d.shcard);
  if (d.shopenid !== undefined) return send('shareopen', { id: d.shopenid });
  if (d.shlist !== undefined) return shCard('list');
}
$('content').addEventListener('click', shClicks, true);
registerStatusParts({ shStatusItem });
