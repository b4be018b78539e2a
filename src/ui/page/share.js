// Sharing on the page: the state `sh` of the app's own links, the account, the plan and the account's
// other tunnels; the seven share events (`shEvent`); the share commands and their timers; the actions
// behind the share buttons. The dialogs, the floating card, the marks and the Share buttons of
// containers live in share_dialogs.js and read this state; the Share view itself is drawn further down.
import { $, btn, cname, copyBtn, esc, fillParts, held, HOST, ibtn, icon, morph, registerScreen, render, send, setText,
  SITE, size, tile, toast, toastPic, ui } from './core.js';
import { registerViewOpen, show } from './lists.js';
import { starMoment } from './toasts.js';
import { publishListening, renderStatus } from './statusbar.js';
import { shCard, shCardView, shdGhMark, shHit, shNav, shSignin, shSigninClose, shStopExt } from './share_dialogs.js';
import { viewContainer } from './detail.js';
import { httpPort, k8s } from './k8s.js';
export { SH_FAILED_MS, SH_HERE, SH_NOTICE_URL, sh, shLive, shFor, shCli, shExt, shInUse, shLimit, shUp, shBare,
  shPortOf, shHost, shWhere, shTag, shKey, shName, shAt, shWaitWord, shServed, shOrder, shEvent, shPoll, shTickOn,
  shShare, shPublishThen, shPublishListening, shPublished, shStop, shRetry, shKill, shCliFor, shClock, shCode,
  shCount, shClass, shIcon, renderShare, shOpen, registerShareK8s };
// The cluster's shares, from k8s_share.js, which runs after this one and registers them here at load; until
// then the share view knows only containers' shares.
const kParts = { kShName: null, kStart: null, kShTile: null, kOpen: null };
function registerShareK8s(given) { fillParts(kParts, given, 'the Share view'); }
const SH_FAILED_MS = 3000;          // a failed share shows red in a container's Share cell this long
const SH_TICK = 4000;               // the traffic tick
const SH_BARS = 30;                 // bars of a traffic wave: 30 ticks, two minutes
const SH_POLL = 10000;              // the tunnel listing poll
const SH_HERE = 'this ' + HOST;
const SH_CAP = /plan allows (\d+) tunnels? at once/i;
const SH_NOTICE_URL = SITE + '/share/notice';
const SH_KEEP = 1000;               // requests kept per link
const SH_ROWS = 500;                // requests drawn in a link's pane
const SH_NOCAP = 2 ** 53;           // a cap or a remainder this large is none

const shZeros = () => new Array(SH_BARS).fill(0);
const shNum = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Number(v) : 0);

const sh = {
  items: {},                        // link id (text) → link
  served: { requests: 0, in: 0, out: 0 },
  account: null, usage: null, login: null, pending: null,
  starting: new Set(), reveal: new Set(), shook: new Set(),
  remote: null, remoteOff: false, remoteText: '', poll: 0, stopping: new Set(),
  traffic: {}, cliWave: {}, wave: shZeros(), cur: { in: 0, out: 0 }, rate: { in: 0, out: 0 }, peak: 0, hot: false, timer: 0,
  cap: null, open: null, q: '', st: '', resuming: null,
  publishing: new Map(),            // container id → name, while its port is published before sharing
};

// Derived lists.
const shSignedIn = () => !!(sh.account && sh.account.signedIn);
const shLink = (id) => (id == null ? null : sh.items[String(id)] || null);
const shLive = () => Object.values(sh.items).filter((it) => it.state !== 'ended' && it.state !== 'paused');
const shFor = (name) => shLive().find((it) => it.source === name) || null;
const shOthers = () => ((sh.remote && sh.remote.items) || []).filter((x) => x && !x.mine && !sh.stopping.has(x.name));
const shCli = () => shOthers().filter((x) => x.where === 'here');
const shExt = () => shOthers().filter((x) => x.where !== 'here');
const shInUse = () => shLive().length + shOthers().length;
function shLimit() {
  if (sh.remote && sh.remote.limit != null) return Number(sh.remote.limit);
  if (sh.usage && sh.usage.tunnels != null) return Number(sh.usage.tunnels);
  return null;
}
const shUp = (x) => shFor2(Date.now() - shNum(x.started) * 1000);
const shBare = (u) => String(u || '').replace(/^https:\/\//, '');
function shPortOf(target) { const m = /:(\d+)\)?$/.exec(String(target || '')); return m ? m[1] : ''; }
const shHost = (x) => x.host || 'another computer';
const shWhere = (x) => `${x.program || (x.kind === 'cli' ? 'zarv share' : 'Zarv')} on ${x.where === 'here' ? SH_HERE : shHost(x)}`;
const shTag = (x) => (x.kind === 'cli' ? 'CLI' : x.program || 'Zarv');
// A cluster share key "{kind} {ns}/{name} :{port}".
function shKey(source) {
  const m = /^(service|pod) ([^\s/]+)\/(\S+) :(\d+)$/.exec(String(source || ''));
  return m ? { kind: m[1], ns: m[2], name: m[3], port: m[4] } : null;
}
function shName(it) {
  if (kParts.kShName) return kParts.kShName(it);
  const k = shKey(it.source);
  return k ? k.name : it.source || it.target || '';
}
const shCtr = (name) => ui.containers.find((c) => cname(c) === name) || null;
// The container publishes a TCP port, so a share can dial it.
const shAt = (c) => (c.Ports || []).some((p) => p.PublicPort && (p.Type || 'tcp') === 'tcp');
// The word of a share under way: for a link, or for the source of one.
function shWaitWord(of) {
  const it = of && typeof of === 'object' ? of
    : Object.values(sh.items).find((x) => x.source === of && x.state !== 'ended' && x.state !== 'paused');
  if (it && it.state === 'stopping') return 'Disconnecting…';
  if (it && it.state === 'reconnecting') return 'Reconnecting…';
  return 'Sharing…';
}
// Own links and the shares here: what this computer served.
function shServed() {
  const s = { requests: shNum(sh.served.requests), in: shNum(sh.served.in), out: shNum(sh.served.out) };
  for (const x of shCli()) {
    const t = sh.traffic[x.url];
    if (t) { s.requests += shNum(t.requests); s.in += shNum(t.in); s.out += shNum(t.out); }
  }
  return s;
}
const shDown = (it) => it.state === 'live' && (it.recent || []).length >= 3 && it.recent.slice(0, 3).every((q) => Number(q.status) >= 502 && Number(q.status) <= 504);
const shOrder = () => Object.values(sh.items).sort((a, b) => shNum(b.order != null ? b.order : b.id) - shNum(a.order != null ? a.order : a.id));

function shNew(id) {
  return { id, requests: 0, in: 0, out: 0, wave: shZeros(), last: null, recent: [], reconnects: 0, paused: false };
}

// The events.
function shEvent(e) {
  if (!e || typeof e !== 'object') return;
  let what = '';
  switch (e.type) {
    case 'shareaccount': shAccount(e); break;
    case 'sharelogin': shLoginEvent(e); break;
    case 'shareusage': if (!e.error) sh.usage = e; break;
    case 'sharetunnels': if (!shRemote(e)) return; what = 'list'; break;
    case 'sharetraffic': if (!shTrafficEvent(e)) return; what = 'list'; break;
    case 'shares': shShares(e); break;
    case 'share': shOne(e); what = e.request && typeof e.request === 'object' ? 'request' : 'share'; break;
    default: return;
  }
  shAfter(e, what);
}

function shAfter(e, what) {
  shMarks();
  if (ui.view === 'share') renderShare();
  else if (['containers', 'pods', 'services'].includes(ui.view) && (what === 'list' || what === 'share')) render();
  const card = shCardShown();
  if (card != null) {
    if (what === 'request') { if (typeof shHit === 'function') shHit(e.id); }
    else if (what === 'share' || (what === 'list' && card === 'list')) shCard(card);
  }
  if (what !== 'request') renderStatus();
}

// What the floating shares card shows (share_dialogs.js): null, 'list' or a link id.
const shCardShown = () => (typeof shCardView === 'function' && typeof shCard === 'function' ? shCardView() : null);

// The sidebar and status marks (share_dialogs.js) and the tick, after every share event and action.
function shMarks() {
  if (typeof shNav === 'function') shNav();
  shTickOn();
}

function shAccount(e) {
  sh.account = e;
  shPolling();
  // Signed out, the last plan is no one's any more.
  if (!e.signedIn) { sh.usage = null; return; }
  sh.login = null;
  shSigninDrop();
  const p = sh.pending;
  sh.pending = null;
  if (p) { if (shKey(p) && kParts.kStart) kParts.kStart(p); else shStart(p); }
  send('shareusage');
}
// The sign-in dialog goes away on its own after a sign-in or its failure.
function shSigninDrop() {
  if (typeof shSigninClose === 'function') shSigninClose();
}

function shLoginEvent(e) {
  if (e.error) {
    sh.login = null;
    shSigninDrop();
    toast('error', 'Sign-in failed: ' + e.error);
    return;
  }
  sh.login = { code: String(e.code || ''), uri: String(e.uri || '') };
  if (typeof shSignin === 'function') shSignin();
}

// The tunnel listing; false when nothing changed.
function shRemote(e) {
  const text = JSON.stringify(e);
  if (e.unsupported) {
    sh.remoteOff = true;
    sh.remote = null;
    shPolling();
  } else if (!e.error) {
    const items = Array.isArray(e.items) ? e.items.filter((x) => x && typeof x === 'object') : [];
    sh.remote = { items, limit: e.limit == null ? null : e.limit };
    for (const n of [...sh.stopping]) if (!items.some((x) => x.name === n)) sh.stopping.delete(n);
  }
  if (sh.cap) shCapToast();
  if (text === sh.remoteText) return false;
  sh.remoteText = text;
  return true;
}

// The command-line shares' traffic rows; false when none changed.
function shTrafficEvent(e) {
  let changed = false;
  const last = SH_BARS - 1;
  for (const r of Array.isArray(e.items) ? e.items : []) {
    if (!r || typeof r.url !== 'string' || !r.url) continue;
    const row = { url: r.url, requests: shNum(r.requests), in: shNum(r.in), out: shNum(r.out) };
    const old = sh.traffic[row.url];
    const growth = old ? (row.in + row.out) - (old.in + old.out) : 0;
    const wave = sh.cliWave[row.url] || (sh.cliWave[row.url] = shZeros());
    if (growth > 0) {
      sh.cur.in += Math.max(0, row.in - old.in);
      sh.cur.out += Math.max(0, row.out - old.out);
      sh.wave[last] += growth;
      wave[last] += growth;
    }
    if (!old || growth !== 0 || row.requests !== old.requests) changed = true;
    sh.traffic[row.url] = row;
  }
  return changed;
}

function shShares(e) {
  for (const r of Array.isArray(e.shares) ? e.shares : []) {
    if (!r || typeof r !== 'object' || r.id == null) continue;
    const id = String(r.id);
    const it = sh.items[id] || (sh.items[id] = shNew(r.id));
    // While a link is being stopped only its end changes what it shows.
    const stopping = it.state === 'stopping';
    Object.assign(it, r);
    if (stopping) it.state = 'stopping';
  }
  if (e.served && typeof e.served === 'object') sh.served = { requests: shNum(e.served.requests), in: shNum(e.served.in), out: shNum(e.served.out) };
}

function shOne(e) {
  const id = String(e.id);
  const known = sh.items[id];
  if (known && known.gone) {
    if (e.state === 'connecting' && sh.resuming && sh.resuming.source === known.source) {
      delete sh.items[String(sh.resuming.id)];
      sh.resuming = null;
    }
    return;
  }
  // Visitor streams report on threads of their own, so a request can come after its link's end: it
  // still counts as served, but makes no link that would wait forever.
  if (!known && e.state === undefined) {
    if (e.request && typeof e.request === 'object') shTally(e.request);
    return;
  }
  const it = known || (sh.items[id] = shNew(e.id));
  const stopping = it.state === 'stopping' && e.state !== 'ended';
  for (const k of ['source', 'target', 'name', 'url', 'reason', 'error']) if (e[k] !== undefined) it[k] = e[k];
  if (e.state !== undefined && !stopping) it.state = e.state;
  if (e.state === 'live' && !stopping) {
    it.reason = '';
    it.error = false;
    it.liveAt = Date.now();
    starMoment(`Your link for ${it.source} is live.`);
    for (const k of ['rate', 'remaining', 'warning']) if (e[k] !== undefined) it[k] = e[k];
  }
  if (e.state === 'reconnecting') it.reconnects = (it.reconnects || 0) + 1;
  if (e.state !== undefined) sh.starting.delete(it.source);
  if (sh.reveal.has(it.source) && (e.state === 'live' || e.state === 'ended')) {
    sh.reveal.delete(it.source);
    if (e.state === 'live') { if (typeof shCard === 'function') shCard(it.id); }
    else if (e.error && SH_CAP.test(String(it.reason || ''))) shCapStart(it);
    else if (e.error) toast('error', `Couldn't share ${it.source}: ${it.reason || "the link didn't open"}`);
  }
  const q = e.request;
  if (q && typeof q === 'object') {
    const req = { method: q.method, path: q.path, status: q.status, ms: shNum(q.ms), in: shNum(q.in), out: shNum(q.out), at: shNum(q.at) };
    it.requests = shNum(it.requests) + 1;
    it.seq = (it.seq || 0) + 1;
    req.n = it.seq;
    it.in = shNum(it.in) + req.in;
    it.out = shNum(it.out) + req.out;
    it.last = req;
    it.recent.unshift(req);
    if (it.recent.length > SH_KEEP) it.recent.length = SH_KEEP;
    it.wave[SH_BARS - 1] += req.in + req.out;
    shTally(req);
  }
  if (e.state === 'ended') {
    if (it.paused) it.state = 'paused';
    else if (!e.error) delete sh.items[id];
    else if (!it.failedAt) {
      it.failedAt = Date.now();
      setTimeout(() => { if (ui.view === 'containers' && !ui.detail) render(); }, SH_FAILED_MS + 50);
    }
  }
  if (e.state === 'connecting' && sh.resuming && sh.resuming.source === it.source && String(sh.resuming.id) !== id) {
    const old = sh.items[String(sh.resuming.id)];
    if (old) {
      it.order = old.order != null ? old.order : old.id;
      delete sh.items[String(old.id)];
      if (sh.open != null && String(sh.open) === String(old.id)) sh.open = it.id;
    }
    sh.resuming = null;
  }
  if (e.state === 'ended' || e.state === 'live') {
    send('shareusage');
    shPoll();
  }
}

// A request into the totals of everything shared from here.
function shTally(q) {
  const i = shNum(q.in), o = shNum(q.out);
  sh.wave[SH_BARS - 1] += i + o;
  sh.served.requests = shNum(sh.served.requests) + 1;
  sh.served.in = shNum(sh.served.in) + i;
  sh.served.out = shNum(sh.served.out) + o;
  sh.cur.in += i;
  sh.cur.out += o;
}

// Polling the account's tunnels while signed in.
function shPoll() {
  if (shSignedIn() && !sh.remoteOff) send('sharetunnels');
}
function shPolling() {
  const on = shSignedIn() && !sh.remoteOff;
  if (on && !sh.poll) { sh.poll = setInterval(shPoll, SH_POLL); shPoll(); }
  else if (!on && sh.poll) { clearInterval(sh.poll); sh.poll = 0; }
  if (!shSignedIn()) sh.remote = null;
}

// The traffic tick: waves move on, rates are worked out, the command-line shares' traffic is asked for.
function shTickOn() {
  if (!sh.timer && (shLive().length || shCli().length)) sh.timer = setInterval(shTick, SH_TICK);
}
function shTick() {
  if (!shLive().length && !shCli().length && ui.view !== 'share') { clearInterval(sh.timer); sh.timer = 0; return; }
  const step = (w) => { w.shift(); w.push(0); };
  step(sh.wave);
  for (const it of Object.values(sh.items)) step(it.wave || (it.wave = shZeros()));
  for (const w of Object.values(sh.cliWave)) step(w);
  const secs = SH_TICK / 1000;
  sh.rate = { in: sh.cur.in / secs, out: sh.cur.out / secs };
  sh.cur = { in: 0, out: 0 };
  const tot = sh.rate.in + sh.rate.out;
  sh.peak = Math.max(sh.peak, tot);
  const lim = shNum(sh.usage && sh.usage.rate);
  sh.hot = lim > 0 && tot / lim >= (sh.hot ? 0.8 : 0.85);
  if (shCli().length) send('sharetraffic');
  if (ui.view === 'share') renderShare();
}

// Redraws after an action: marks, the status bar and the current view.
function shRedraw() {
  shMarks();
  renderStatus();
  if (ui.view === 'share' || ['containers', 'pods', 'services'].includes(ui.view)) render();
  const card = shCardShown();
  if (card != null) shCard(card);
}

// Sharing a container (or anything the native side resolves: a port, HOST:PORT).
function shShare(name) {
  // Before the first account answer nothing is known: the native side says so if the sign-in is missing.
  if (shSignedIn() || !sh.account) return shStart(name);
  sh.pending = name;
  if (typeof shSignin === 'function') shSignin();
}
function shStart(name) {
  sh.starting.add(name);
  sh.reveal.add(name);
  send('share', { name, value: '' });
  shMarks();
  if (ui.view === 'containers' || ui.view === 'share') render();
}

// A running container that publishes no TCP port: publish what it listens on first, then share.
function shPublishThen(c, name) {
  const id = c && typeof c === 'object' ? c.Id : c;
  name = name || cname(c);
  sh.publishing.set(id, name);
  sh.starting.add(name);
  render();
  send('listening', { id });
  setTimeout(() => {
    if (sh.publishing.get(id) === name) shPublishFail(id, `Couldn't share ${name}: Zarv couldn't tell which port it listens on. Publish one from its page.`);
  }, 10000);
}
function shPublishListening(e) {
  if (!e || !sh.publishing.has(e.id)) return false;
  const name = sh.publishing.get(e.id);
  const ports = Array.isArray(e.ports) ? e.ports : [];
  if (!ports.length) {
    shPublishFail(e.id, `${name} isn't listening on a port yet, so there's nothing to share. Try again once it's up.`);
    return true;
  }
  ui.listening.set(e.id, ports);
  publishListening(e.id);
  return true;
}
function shPublished() {
  for (const [id, name] of [...sh.publishing]) {
    const c = ui.containers.find((x) => x.Id === id);
    if (!c || c.State !== 'running') { shPublishFail(id, `Couldn't share ${name}: it stopped`); continue; }
    if (shAt(c)) {
      sh.publishing.delete(id);
      sh.starting.delete(name);
      shShare(name);
    }
  }
}
function shPublishFail(id, text) {
  const name = sh.publishing.get(id);
  sh.publishing.delete(id);
  if (name != null) sh.starting.delete(name);
  toast('error', text);
  shRedraw();
}

// Stopping.
function shStop(id) {
  const it = shLink(id);
  if (!it) return;
  if (it.state !== 'ended') it.state = 'stopping';
  send('unshare', { id: String(it.id) });
  shRedraw();
}
function shPause(id) {
  const it = shLink(id);
  if (!it) return;
  it.paused = true;
  send('unshare', { id: String(it.id) });
  shRedraw();
}
// The first label of a link's address: the name a resumed share asks for again.
const shLabel = (it) => (/^https:\/\//.test(String(it.url || '')) ? shBare(it.url).split('.')[0].split('/')[0] : '');
function shResume(id) {
  const it = shLink(id);
  if (!it) return;
  sh.resuming = { id: it.id, source: it.source };
  it.paused = false;
  it.state = 'connecting';
  delete it.failedAt;
  if (shKey(it.source) && kParts.kStart) kParts.kStart(it.source);
  else {
    sh.starting.add(it.source);
    send('share', { name: it.source, value: shLabel(it) });
  }
  shRedraw();
}
// A red "Couldn't share" cell: forget the failed links of that source and share it again.
function shRetry(source) {
  for (const [id, it] of Object.entries(sh.items)) if (it.source === source && it.state === 'ended' && it.error) delete sh.items[id];
  shShare(source);
}
function shForget(id) {
  const it = shLink(id);
  if (!it) return;
  delete sh.items[String(it.id)];
  if (sh.open != null && String(sh.open) === String(it.id)) sh.open = null;
  shRedraw();
}
// Disconnect of a share here that this window did not open, or Stop of a tunnel elsewhere.
function shKill(name) {
  sh.stopping.add(name);
  send('sharestop', { name });
  shRedraw();
}
// A gone cluster link's "Share service {service}".
function shShareService(id) {
  const it = shLink(id);
  if (!it) return;
  const svc = it.kSvc;
  delete sh.items[String(it.id)];
  if (sh.open != null && String(sh.open) === String(it.id)) sh.open = null;
  const k = shKey(it.source);
  const list = typeof k8s === 'object' && k8s && Array.isArray(k8s.services) ? k8s.services : [];
  const s = k && svc ? list.find((x) => x && x.name === svc && x.ns === k.ns) : null;
  const web = s && Array.isArray(s.ports) ? s.ports.find((p) => p && (typeof httpPort !== 'function' || httpPort(p))) : null;
  const port = web ? Number(web.port) : 0;
  if (!port || !kParts.kStart) {
    toast('error', `Couldn't share service ${svc || (k ? k.name : it.source)}: it's gone`);
    return shRedraw();
  }
  kParts.kStart(`service ${k.ns}/${svc} :${port}`);
  shRedraw();
}

// A share refused for the plan's limit: one lasting toast naming what holds the slots.
function shCapStart(it) {
  const m = SH_CAP.exec(String(it.reason || ''));
  sh.cap = { id: it.id, source: it.source, limit: m ? Number(m[1]) : (shLimit() != null ? shLimit() : 0) };
  if (sh.remoteOff || !shSignedIn()) return shCapToast();
  send('sharetunnels');
  const id = it.id;
  setTimeout(() => { if (sh.cap && sh.cap.id === id) shCapToast(); }, 4000);
}
function shJoin(names, last) {
  if (names.length < 2) return names.join('');
  return names.slice(0, -1).join(', ') + last + names[names.length - 1];
}
// The slot text; mark(name, external) wraps a name for the toast.
function shSlotsText(mark) {
  mark = mark || ((n) => n);
  const parts = [];
  const here = shLive().map((it) => mark(shName(it), false))
    .concat(shCli().map((x) => mark(`${x.label || x.name} (${x.kind === 'cli' ? 'zarv share' : x.program || 'Zarv'})`, false)));
  if (here.length) parts.push(`${shJoin(here, ' and ')} on ${SH_HERE}`);
  const hosts = new Map();
  for (const x of shExt()) { const h = shHost(x); if (!hosts.has(h)) hosts.set(h, []); hosts.get(h).push(mark(x.label || x.name, true)); }
  for (const [h, names] of hosts) parts.push(`${shJoin(names, ' and ')} on ${h}`);
  return shJoin(parts, ', and ');
}
function shCapText(limit, mark) {
  const n = shInUse(), s = shSlotsText(mark);
  if (!s) return `Your plan allows ${limit} tunnels at once; close one first.`;
  if (n >= limit) return `Your plan allows ${limit} tunnels at once, and all ${limit} are in use: ${s}.`;
  return `Your plan allows ${limit} tunnels at once. In use: ${s}.`;
}
function shCapToast() {
  const cap = sh.cap;
  if (!cap) return;
  sh.cap = null;
  const plain = shCapText(cap.limit);
  const it = shLink(cap.id);
  if (it) it.capText = plain;
  document.querySelectorAll('.toast.shcap').forEach((t) => t.remove());
  const t = document.createElement('div');
  t.className = 'toast error shcap';
  t.setAttribute('role', 'alert');
  t.innerHTML = `${toastPic(true)}<div class="txt"><b class="t"></b><span class="msg"></span><div class="links"><button class="link" data-showshares>Show shares</button><button class="link" data-details>Details</button></div></div>`;
  t.querySelector('.t').textContent = `Couldn't share ${cap.source}`;
  // The names are marked: built from escaped text only.
  t.querySelector('.msg').innerHTML = esc(shCapText(cap.limit, (n, ext) => `\u0001${ext ? 'x' : 'h'}${n}\u0002`))
    .replace(/\u0001([xh])([^\u0002]*)\u0002/g, (_, k, n) => `<b class="${k === 'x' ? 'ext' : ''}">${n}</b>`);
  t.querySelector('[data-showshares]').onclick = () => { if (typeof shCard === 'function') shCard('list'); };
  t.querySelector('[data-details]').onclick = () => {
    if (typeof shCard === 'function') shCard(null);
    sh.open = null;
    show('share');
  };
  t.addEventListener('click', () => t.remove());
  $('toasts').appendChild(t);
  if (['containers', 'pods', 'services'].includes(ui.view)) render();
}

// The command-line share here of a container: by its name in the target, or by a port it publishes.
function shCliFor(c, name) {
  const ports = new Set((c.Ports || []).filter((p) => p.PublicPort).map((p) => String(p.PublicPort)));
  return shCli().find((x) => {
    const t = String(x.target || '');
    if (t.startsWith(name + ' (')) return true;
    const m = /\(([^()]*)\)$/.exec(t);
    const addr = m ? m[1] : t;
    const a = /^(localhost|127\.0\.0\.1|\[::1\]|0\.0\.0\.0):(\d+)$/.exec(addr);
    return !!a && ports.has(a[2]);
  }) || null;
}

// ---- The Share view ----

// Formatting.
const shRate = (n) => size(Math.round(shNum(n))) + '/s';
function shPair(i, o) {
  const big = Math.max(shNum(i), shNum(o));
  const units = ['B', 'KB', 'MB', 'GB'];
  let k = 0, d = 1;
  while (big / d >= 1000 && k < units.length - 1) { d *= 1000; k++; }
  const f = (v) => (k === 0 ? String(Math.round(shNum(v))) : (shNum(v) / d).toFixed(1));
  return `<span title="received from visitors">↓ ${f(i)}</span> · <span title="sent to visitors">↑ ${f(o)} ${units[k]}/s</span>`;
}
function shFor2(ms) {
  const s = Math.max(0, Math.round(shNum(ms) / 1000)), m = Math.floor(s / 60), h = Math.floor(m / 60);
  if (h) return `${h} h` + (m % 60 ? ` ${m % 60} min` : '');
  if (m) return `${m} min`;
  return `${s} s`;
}
function shClock(at) {
  if (!shNum(at)) return '';
  const d = new Date(shNum(at)), two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
function shCode(status) {
  const s = Number(status);
  if (!s || s >= 500) return 'bad';
  return s < 400 ? 'ok' : '';
}
const shStatus = (q) => `<span class="shsc ${shCode(q.status)}">${q.status ? esc(q.status) : '—'}</span>`;
const shCount = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
function shBars(vals, height) {
  const top = Math.max(1, ...vals);
  return vals.map((v, i) => {
    const h = v > 0 ? Math.max(3, Math.round((v / top) * height)) : 0;
    return `<i${i === vals.length - 1 ? ' class="now"' : ''} style="height:${h}px"></i>`;
  }).join('');
}
function shWave(vals, height, label, quiet) {
  if (!vals.some((v) => v > 0)) return `<div class="shwave flat" style="height:${height}px" aria-label="${esc(label)}"><span class="base"></span>${quiet ? `<span class="quiet">${esc(quiet)}</span>` : ''}</div>`;
  return `<div class="shwave" style="height:${height}px" role="img" aria-label="${esc(label)}">${shBars(vals, height)}</div>`;
}

// The state class of an own link's row.
function shClass(it) {
  if (it.paused || it.state === 'paused') return 'off';
  if (it.state === 'live') return 'live';
  if (it.state === 'ended') return it.error ? 'bad' : 'off';
  return 'wait';
}
function shIcon(it) {
  const k = shKey(it.source);
  if (k && kParts.kShTile) { const t = kParts.kShTile(it); if (t) return t; }
  const c = shCtr(it.source);
  if (c) return tile(c.icon, 'cube');
  return `<span class="tile">${icon(k ? 'services' : 'globe')}</span>`;
}
function shStateLine(it) {
  const cls = shClass(it);
  if (cls === 'off' && (it.paused || it.state === 'paused')) return 'Paused · nobody can open the link';
  if (shDown(it)) return '<span class="bad">Not answering · visitors get an error</span>';
  if (cls === 'bad') return `<span class="bad">${esc(it.reason || "Couldn't share")}</span>`;
  if (cls === 'wait') {
    if (it.state === 'stopping') return 'Disconnecting…';
    if (it.state === 'reconnecting') return 'Reconnecting' + (it.reason ? ' · ' + esc(it.reason) : '');
    return 'Getting a link…';
  }
  let line;
  if (it.last) {
    const q = it.last;
    line = `${shStatus(q)} ${esc(q.method)} <span class="shpathc">${esc(q.path)}</span> · ${esc(shNum(q.ms))} ms`;
  } else line = 'Live · waiting for the first visitor';
  if (it.state === 'live' && it.liveAt) line += ' · live ' + esc(shFor2(Date.now() - it.liveAt));
  return line;
}
// What an own link forwards to.
function shTarget(it) {
  const k = shKey(it.source);
  if (k) {
    if (it.gone) return `<span class="muted">→ ${esc(it.source)}</span>`;
    return `<button class="shto" data-sh="k8s" data-kind="${esc(k.kind)}" data-ns="${esc(k.ns)}" data-name="${esc(k.name)}" title="Open ${esc(k.kind)} ${esc(k.name)}">${icon(k.kind === 'pod' ? 'pods' : 'services')}${esc(k.kind)} ${esc(k.ns)}/${esc(k.name)}<span class="muted">:${esc(k.port)}</span></button>`;
  }
  const c = shCtr(it.source);
  if (c) {
    const port = shPortOf(it.target);
    return `<button class="shto" data-sh="ctr" data-id="${esc(c.Id)}" title="Open ${esc(it.source)}">${icon('cube')}${esc(it.source)}${port ? ` <span class="muted">localhost:${esc(port)}</span>` : ''}</button>`;
  }
  return `<span class="muted">→ ${esc(it.target || it.source || '')}</span>`;
}
function shAddr(it) {
  if (!it.url) return '<span class="muted">—</span>';
  return `<button class="link mono shurl" data-sh="open" data-id="${esc(it.id)}" title="Open ${esc(it.url)}">${esc(shBare(it.url))}</button>` + (it.gone ? '' : copyBtn(it.url, 'address'));
}
// The actions of an own link.
function shActs(it) {
  const id = esc(it.id);
  if (it.state === 'stopping') return btn('Disconnecting…', 'disabled', 'danger');
  if (it.gone) return (it.kSvc ? btn(`Share service ${esc(it.kSvc)}`, `data-sh="service" data-id="${id}"`, 'primary') : '') + btn('Dismiss', `data-sh="forget" data-id="${id}"`);
  const paused = it.paused || it.state === 'paused', failed = it.state === 'ended' && it.error;
  let first;
  if (paused) first = ibtn('play', 'Resume', `data-sh="resume" data-id="${id}"`, 'go');
  else if (failed) first = btn('Share again', `data-sh="resume" data-id="${id}"`, 'primary');
  else if (it.state === 'live') first = ibtn('pause', 'Pause', `data-sh="pause" data-id="${id}"`, 'hold');
  else first = ibtn('spinner', it.state === 'reconnecting' ? 'Reconnecting…' : 'Connecting…', 'disabled', 'hold rolling');
  let second;
  if (failed) second = btn('Dismiss', `data-sh="forget" data-id="${id}"`);
  else if (paused) second = ibtn('stop', 'Disconnect', `data-sh="forget" data-id="${id}"`, 'halt');
  else second = ibtn('stop', 'Disconnect', `data-sh="stop" data-id="${id}"`, 'halt');
  return first + second;
}
function shRow(it) {
  const cls = shClass(it);
  const traffic = `<div class="shtraf">${shWave(it.wave.slice(-15), 20, 'Traffic')}<span><b>${esc(size(it.out))}</b> <span class="muted">${esc(shCount(shNum(it.requests), 'request'))}</span></span></div>`;
  return `<div class="shrow st-${cls}" data-shrow="${esc(it.id)}" data-state="${esc(it.state || '')}" title="Show its requests">`
    + `<span class="shic">${shIcon(it)}<i class="shdot st-${cls}"></i></span>`
    + `<div class="shwho"><b class="shname">${esc(shName(it))}</b><div class="shsub">${shTarget(it)} · <span class="shline">${shStateLine(it)}</span></div></div>`
    + `<div class="shlnk">${shAddr(it)}</div>${traffic}<div class="shacts">${shActs(it)}</div><span class="shcaret">${icon('caret')}</span></div>`;
}
function shCliTraffic(x) {
  const t = sh.traffic[x.url];
  if (!t) return `<div class="shtraf"><b>${esc(shUp(x))}</b></div>`;
  return `<div class="shtraf" title="Up ${esc(shUp(x))}">${shWave((sh.cliWave[x.url] || shZeros()).slice(-15), 20, 'Traffic')}<span><b>${esc(size(t.out))}</b> <span class="muted">${esc(shCount(t.requests, 'request'))}</span></span></div>`;
}
function shListedAddr(x) {
  return `<button class="link mono shurl" data-sh="browse" data-name="${esc(x.name)}" title="Open ${esc(x.url)}">${esc(shBare(x.url))}</button>${copyBtn(x.url, 'address')}`;
}
function shCliRow(x) {
  return `<div class="shrow cli st-live" data-shname="${esc(x.name)}">`
    + `<span class="shic"><span class="tile">${icon('terminal')}</span><i class="shdot st-live"></i></span>`
    + `<div class="shwho"><b class="shname">${esc(x.label || x.name)}</b> <span class="shtag">${esc(shTag(x))}</span><div class="shsub">${esc(shWhere(x))}${x.target ? ` · <span class="mono">${esc(x.target)}</span>` : ''}</div></div>`
    + `<div class="shlnk">${shListedAddr(x)}</div>${shCliTraffic(x)}<div class="shacts">${ibtn('stop', 'Disconnect', `data-sh="kill" data-name="${esc(x.name)}"`, 'halt')}</div><span class="shcaret"></span></div>`;
}
function shExtRow(x) {
  const port = shPortOf(x.target);
  return `<div class="shrow ext st-ext" data-shname="${esc(x.name)}">`
    + `<span class="shic"><span class="tile">${icon('cpu')}</span><i class="shdot st-ext"></i></span>`
    + `<div class="shwho"><b class="shname">${esc(x.label || x.name)}</b> <span class="shtag ext">External</span><div class="shsub"><span class="ext">${esc(shWhere(x))}</span>${port ? ` · port ${esc(port)}` : ''}</div></div>`
    + `<div class="shlnk">${shListedAddr(x)}</div><div class="shtraf"><b>${esc(shUp(x))}</b></div><div class="shacts">${btn(`${icon('stop')} Stop…`, `data-sh="stopext" data-name="${esc(x.name)}"`, 'danger')}</div><span class="shcaret"></span></div>`;
}

// The figure cards.
function shNowStat() {
  const here = shLive().length + shCli().length;
  const hosts = new Map();
  for (const x of shExt()) hosts.set(shHost(x), (hosts.get(shHost(x)) || 0) + 1);
  const parts = [];
  if (here) parts.push(`${here} on ${esc(SH_HERE)}`);
  for (const [h, n] of hosts) parts.push(`<span class="ext">${n} on ${esc(h)}</span>`);
  const lim = shLimit();
  let fig, line, slots = '';
  if (lim == null) {
    fig = String(shInUse());
    line = shOthers().length ? parts.join(', ') : 'links open in this app';
  } else {
    fig = `${shInUse()} <span class="of">of ${esc(lim)}</span>`;
    line = 'tunnels in use' + (parts.length ? ' · ' + parts.join(', ') : '');
    if (lim <= 20) {
      const ext = shExt().length;
      const cells = [];
      for (let i = 0; i < lim; i++) cells.push(`<i class="${i < here ? 'here' : i < here + ext ? 'ext' : ''}"></i>`);
      slots = `<div class="shslots" title="Your plan allows ${esc(lim)} at once">${cells.join('')}</div>`;
    }
  }
  return `<div class="shstat" data-key="sh-now"><div class="h">Shared now</div><div class="fig">${fig}</div><div class="line">${line}</div>${slots}</div>`;
}
function shTrafficStat() {
  const s = shServed();
  const line = s.requests ? `${esc(shCount(s.requests, 'request'))} · ${esc(size(s.in))} received` : 'No requests yet';
  return `<div class="shstat" data-key="sh-traffic"><div class="h">Traffic served</div><div class="fig">${esc(size(s.out))}</div><div class="line">${line}</div>`
    + `${shWave(sh.wave, 34, 'Traffic over the last two minutes', 'No visitors in the last 2 minutes')}</div>`;
}
function shMonth(u) {
  const used = shNum(u.used);
  const capped = u.cap != null && shNum(u.cap) > 0 && Number(u.cap) < SH_NOCAP;
  const cap = capped ? Number(u.cap) : 0;
  const pct = Math.min(100, Math.round((used / Math.max(1, cap)) * 100));
  const lim = shNum(u.rate);
  const tot = sh.rate.in + sh.rate.out;
  const idle = tot < 1;
  const scale = lim || Math.max(1, sh.peak * 1.05);
  const fill = (Math.min(1, tot / scale) * 100).toFixed(1);
  const peak = sh.peak > 0 ? `<i class="peak" style="left:${(Math.min(1, sh.peak / scale) * 100).toFixed(1)}%" title="Peak ${esc(shRate(sh.peak))}"></i>` : '';
  const of = capped ? `of ${esc(size(cap))}` + (pct > 85 ? ` · <span class="amber">${esc(size(Math.max(0, cap - used)))} left</span>` : '') : 'no monthly cap';
  const meter = capped ? `<div class="shmeter${pct > 85 ? ' high' : ''}" title="${pct}% of this month's cap"><i style="width:${pct}%"></i></div>` : '';
  const foot = sh.hot
    ? `<div class="foot hotline">${icon('warning')} Close to your plan's speed limit</div>`
    : `<div class="foot"><span>${idle ? 'idle · nobody is visiting' : shPair(sh.rate.in, sh.rate.out)}</span>${sh.peak > 0 ? `<span>peak ${esc(shRate(sh.peak))}</span>` : ''}</div>`;
  return `<div class="shstat month${sh.hot ? ' hot' : ''}" data-key="sh-month"><div class="h">This month <span class="shidle${idle ? '' : ' on'}"><i></i>${idle ? 'idle' : 'live'}</span></div>`
    + `<div class="fig">${esc(size(used))} <span class="of">${of}</span></div>${meter}`
    + `<div class="speed" title="The last ${SH_TICK / 1000} seconds">${icon('bolt')}<span>${idle ? '0 B/s' : esc(shRate(tot))}</span><span class="gap"></span>${lim ? `<span><b>${esc(shRate(lim))}</b> limit</span>` : '<span>no speed limit</span>'}</div>`
    + `<div class="shspeed${lim ? '' : ' open'}"><i style="width:${fill}%"></i>${peak}</div>${foot}</div>`;
}
function shMonthStat() {
  if (sh.usage) return shMonth(sh.usage);
  return `<div class="shstat" data-key="sh-month"><div class="h">This month</div><div class="fig">—</div><div class="line">${shSignedIn() ? 'Checking your plan…' : 'Sign in to see your plan'}</div></div>`;
}

function shList() {
  const own = shOrder(), cli = shCli(), ext = shExt();
  if (!own.length && !cli.length && !ext.length) {
    return `<div class="shnone" data-key="sh-none"><div class="art">${icon('globe')}</div><h2>Nothing shared yet</h2><p>Press <b>Share</b> on a running container to give it a public https link anyone can open.</p>${btn('Go to Containers', 'data-sh="containers"')}</div>`;
  }
  let html = own.map(shRow).join('') + cli.map(shCliRow).join('');
  if (ext.length) html += `<div class="shhead" data-key="sh-exthead"><b>External</b> <span class="muted">running on other computers on your account</span></div>` + ext.map(shExtRow).join('');
  return `<div class="shlist" data-key="sh-list">${html}</div>`;
}
function shFoot() {
  const a = sh.account;
  if (!a) return '';
  if (!a.signedIn) return `<div class="shfoot" data-key="sh-foot"><span>Not signed in</span><button class="link" data-sh="login">Sign in with GitHub</button></div>`;
  const session = a.session ? ` <span class="fs">·</span> Session <code class="shsession" title="This sign-in's ID: a hash of its token, safe to quote when asking for help">${esc(a.session)}</code>` : '';
  return `<div class="shfoot" data-key="sh-foot"><span class="gh" title="Signed in with GitHub">${typeof shdGhMark === 'function' ? shdGhMark() : icon('lock')}</span><span>Signed in to Zarv Cloud with GitHub as <b>${esc(a.login || 'you')}</b></span>${session} <span class="fs">·</span> <button class="link" data-sh="logout">Sign out</button></div>`;
}

// The link pane: one link's health, notes and requests.
function shHealth(it) {
  const parts = [];
  const paused = it.paused || it.state === 'paused';
  if (paused) parts.push('Paused');
  else if (it.state === 'live') parts.push(`<span class="ok">● Live</span>` + (it.liveAt ? ` for ${esc(shFor2(Date.now() - it.liveAt))}` : ''));
  else if (it.state === 'reconnecting') parts.push(`<span class="amber">Reconnecting</span>` + (it.reason ? `: ${esc(it.reason)}` : ''));
  else if (it.state === 'ended' && it.error) parts.push(`<span class="bad">${esc(it.reason || "Couldn't share")}</span>`);
  if (it.reconnects) parts.push(`reconnected ${esc(it.reconnects)}×`);
  if (shNum(it.rate)) parts.push(`${esc(size(it.rate))}/s limit`);
  else if (it.state === 'live') parts.push('no speed limit');
  if (it.remaining != null && Number(it.remaining) < SH_NOCAP) parts.push(`${esc(size(it.remaining))} left this month`);
  return parts.join(' · ');
}
function shNotes(it) {
  const notes = [];
  const paused = it.paused || it.state === 'paused';
  if (shDown(it)) {
    const m = /\(([^()]*)\)$/.exec(String(it.target || ''));
    notes.push(`<div class="shnote bad"><b>${esc(it.source)} isn't answering</b>${m ? ` on ${esc(m[1])}` : ''}, so visitors get an error page. Is the app inside it running?</div>`);
  }
  if (it.warning && !paused) notes.push(`<div class="shnote info">Visitors' browsers see a short <b>Zarv Cloud notice page</b> first, then your app. <button class="link" data-sh="notice" title="${esc(SH_NOTICE_URL)}">See what it looks like ↗</button></div>`);
  if (it.remaining != null && Number(it.remaining) < 536870912) notes.push(`<div class="shnote amber">Only ${esc(size(it.remaining))} left this month. When it runs out, the link stops until next month.</div>`);
  return notes.join('');
}
function shPaneRows(it) {
  const all = it.recent || [];
  const q = sh.q.trim().toLowerCase();
  const shown = [];
  for (const r of all) {
    if (sh.st && !String(r.status == null ? '' : r.status).startsWith(sh.st)) continue;
    if (q && !`${r.status == null ? '' : r.status} ${r.method} ${r.path}`.toLowerCase().includes(q)) continue;
    shown.push(r);
    if (shown.length >= SH_ROWS) break;
  }
  return { all, shown, filtering: !!(q || sh.st) };
}
function shPane(it) {
  const paused = it.paused || it.state === 'paused';
  const cls = shClass(it);
  const { all, shown, filtering } = shPaneRows(it);
  const errors = all.filter((r) => Number(r.status) >= 400).length;
  const avg = all.length ? Math.round(all.reduce((s, r) => s + shNum(r.ms), 0) / all.length) : 0;
  const count = filtering ? `${shown.length} of ${all.length}` : shCount(all.length, 'request');
  const rows = shown.map((r) => `<tr data-key="r${esc(r.n)}"><td class="mono">${esc(shClock(r.at))}</td><td>${shStatus(r)}</td><td><b>${esc(r.method)}</b></td>`
    + `<td class="mono shpath" title="${esc(r.path)}">${esc(r.path)}</td><td class="r">${esc(size(r.out))}</td><td class="r">${esc(shNum(r.ms))} ms</td></tr>`).join('');
  const empty = shown.length ? '' : `<div class="shempty">${paused ? 'Paused: nobody can open the link until you resume.' : all.length ? 'No requests match.' : 'Waiting for the first visitor…'}</div>`;
  const choice = ['', '2', '3', '4', '5'].map((d) => `<option value="${d}"${sh.st === d ? ' selected' : ''}>${d ? d + 'xx' : 'All statuses'}</option>`).join('');
  return `<section class="shpane" data-key="shpane-${esc(it.id)}" aria-label="Requests to ${esc(it.source)}">`
    + `<div class="shphead">${btn('‹ Back', 'data-sh="back" title="Back to Share"', 'quiet')}<i class="shdot st-${paused ? 'off' : cls}"></i><b class="shname">${esc(it.source)}</b>`
    + `<span class="shlnk">${shAddr(it)}</span><span class="muted">${paused ? 'Paused' : shTarget(it)}</span><span class="gap"></span><div class="shacts">${shActs(it)}</div></div>`
    + `<div class="shhealth">${shHealth(it)}</div>${shNotes(it)}`
    + `<div class="shbar"><input class="shq" id="sh-q" type="search" placeholder="Find a path, method or status" value="${esc(sh.q)}" autocomplete="off"><select id="sh-st" aria-label="Status">${choice}</select>`
    + `<span class="shcount">${esc(count)}</span><span class="gap"></span><span>${esc(size(it.out))} served</span><span><b>${esc(avg)} ms</b> average</span><span>${esc(shCount(errors, 'error'))}</span></div>`
    + `<table class="shreqs"><thead><tr><th>Time</th><th>Status</th><th>Method</th><th>Path</th><th class="r">Size</th><th class="r">Took</th></tr></thead><tbody>${rows}</tbody></table>${empty}</section>`;
}

// A port, HOST:PORT or container typed in: shared the way a Share button shares.
function shForm() {
  return `<form class="shform" id="sh-form" data-key="sh-form"><input id="sh-target" placeholder="Port, host:port or container name" autocomplete="off" aria-label="What to share"><button class="btn sm primary" type="submit">${icon('globe')} Share</button></form>`;
}

function renderShare() {
  if (held(renderShare)) return;
  if (ui.view !== 'share') return;
  const n = shInUse();
  setText($('subtitle'), n ? `${n} live` : '');
  let it = sh.open != null ? shLink(sh.open) : null;
  if (sh.open != null && !it) sh.open = null;
  if (it) { morph($('content'), `<div class="shview pane" data-key="share">${shPane(it)}</div>`); return; }
  const intro = 'Share gives a container or a Kubernetes service a public https link through a secure tunnel to Zarv Cloud. '
    + (shSignedIn() && !sh.remoteOff ? 'This lists every link on your account, on any computer.' : 'It stays up while Zarv is running.');
  morph($('content'), `<div class="shview" data-key="share"><p class="shintro" data-key="sh-intro">${esc(intro)}</p>${shForm()}`
    + `<div class="shstats" data-key="sh-cards">${shNowStat()}${shTrafficStat()}${shMonthStat()}</div>${shList()}${shFoot()}</div>`);
}

// Opening a pane from a row.
function shOpen(id) {
  sh.open = id;
  sh.q = '';
  sh.st = '';
  if (ui.view !== 'share') show('share'); else renderShare();
}

// The Share view's clicks (the container list and page, the card and the dialogs are share_dialogs.js's).
$('content').addEventListener('click', (e) => {
  if (ui.view !== 'share') return;
  const t = e.target.closest('[data-sh]');
  const d = t ? t.dataset : null;
  if (t && t.disabled) return;
  if (!t) {
    const row = e.target.closest('[data-shrow]');
    if (row && !e.target.closest('button, a, input, select, [data-copy]') && String(window.getSelection()) === '') shOpen(row.dataset.shrow);
    return;
  }
  switch (d.sh) {
    case 'open': return send('shareopen', { id: String(d.id) });
    case 'browse': return send('sharebrowse', { name: d.name });
    case 'notice': return send('open', { name: SH_NOTICE_URL });
    case 'pause': return shPause(d.id);
    case 'resume': return shResume(d.id);
    case 'stop': return shStop(d.id);
    case 'forget': return shForget(d.id);
    case 'service': return shShareService(d.id);
    case 'kill': return shKill(d.name);
    case 'stopext': return typeof shStopExt === 'function' ? shStopExt(d.name) : shKill(d.name);
    case 'back': sh.open = null; return renderShare();
    case 'containers': return show('containers');
    case 'login': return send('sharelogin');
    case 'logout': return send('sharelogout');
    case 'ctr': sh.open = null; show('containers'); return viewContainer(d.id);
    case 'k8s': {
      sh.open = null;
      const v = d.kind === 'pod' ? 'pods' : 'services';
      show(v);
      if (kParts.kOpen) kParts.kOpen(v, d.ns, d.name);
      return;
    }
    default: return;
  }
});
$('content').addEventListener('input', (e) => {
  if (ui.view !== 'share') return;
  if (e.target.id === 'sh-q') { sh.q = e.target.value; renderShare(); }
});
$('content').addEventListener('change', (e) => {
  if (ui.view !== 'share') return;
  if (e.target.id === 'sh-st') { sh.st = e.target.value; renderShare(); }
});
$('content').addEventListener('submit', (e) => {
  if (ui.view !== 'share' || e.target.id !== 'sh-form') return;
  e.preventDefault();
  const target = $('sh-target').value.trim();
  if (!target) return;
  $('sh-target').value = '';
  shShare(target);
});
// The sidebar's Share entry also closes an open pane.
$('nav-share').addEventListener('click', () => { if (sh.open != null) { sh.open = null; renderShare(); } });
registerScreen('share', { render: renderShare, always: true });
registerViewOpen('share', () => { send('shares'); send('shareusage'); shPoll(); });
