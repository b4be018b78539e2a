// Sharing cluster services and pods: what may be shared and on which port, the Share cells of the
// Pods and Services screens, the port menus and the pod dialog, and the links of services and pods
// that left the cluster. A share is named by its key "{kind} {ns}/{name} :{port}"; the links live in
// the Share view's state `sh`. Every cluster text enters HTML through esc.
import { $, alertIco, btn, copyBtn, esc, icon, render, send, shareOn, tile, toast, ui } from './core.js';
import { dialog } from './runflow.js';
import { registerShareK8s, sh, SH_FAILED_MS, shLive, shStop, shWaitWord } from './share.js';
import { shCard, shSignin } from './share_dialogs.js';
import { httpPort, k8s, K8S_VIEWS, openPod, openSvc, registerK8sShare } from './k8s.js';
export { kCell, kAddr, kControls, kInfoRows, kOpen, kShName, kShTile, kStart, kGone };
const K_KEY = /^(service|pod) ([^/\s]+)\/(\S+) :(\d+)$/;
const K_BEST = [80, 8080, 443, 3000, 8000];
const kMeta = {};
let kMenuEl = null;

function kParse(src) {
  const m = K_KEY.exec(String(src == null ? '' : src));
  return m ? { kind: m[1], ns: m[2], name: m[3], port: Number(m[4]) } : null;
}
const kKey = (kind, o, port) => `${kind} ${o.ns}/${o.name} :${port}`;
const kPrefix = (kind, o) => `${kind} ${o.ns}/${o.name} :`;
function kSh() {
  for (const k of ['starting', 'reveal', 'shook']) if (!(sh[k] instanceof Set)) sh[k] = new Set();
  return sh;
}
const kItems = () => Object.values(sh.items || {});
const kLive = () => (typeof shLive === 'function' ? shLive() : kItems().filter((i) => i.state !== 'ended' && i.state !== 'paused'));
const kBare = (u) => String(u || '').replace(/^https:\/\//, '');
const kSigned = () => !!(sh.account && sh.account.signedIn);
// The Share view's waiting word for the link or the share being started of a service or pod.
function kWait(kind, o, live) {
  const src = live ? live.source : [...kSh().starting].find((k) => String(k).startsWith(kPrefix(kind, o)));
  if (typeof shWaitWord === 'function') return shWaitWord(src);
  return live && live.state === 'stopping' ? 'Disconnecting…' : live && live.state === 'reconnecting' ? 'Reconnecting…' : 'Sharing…';
}
function kDur(ms) {
  const s = Math.max(0, Math.floor(ms / 1000)), h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  if (h) return m ? `${h} h ${m} min` : `${h} h`;
  return m ? `${m} min` : `${s} s`;
}
function kFind(kind, ns, name) {
  const all = kind === 'service' ? k8s.services : k8s.pods;
  return all.find((x) => x.ns === ns && x.name === name) || null;
}

// Never shared, with the reason.
function kNever(kind, o) {
  if (o.ns === 'kube-system') return 'Part of the cluster itself (kube-system). Not shared.';
  if (kind === 'service' && o.ns === 'default' && o.name === 'kubernetes') return "The Kubernetes API server. It's never shared: anyone with the link could try to control the cluster.";
  return '';
}

function kSelects(s, p) {
  const sel = s.selector && typeof s.selector === 'object' ? Object.entries(s.selector) : [];
  return s.ns === p.ns && sel.length > 0 && !!p.labels && sel.every(([k, v]) => p.labels[k] === v);
}
const kServicesFor = (p) => k8s.services.filter((s) => kSelects(s, p) && !kNever('service', s) && !kBlocked('service', s));

// A pod's ports: those its containers declare, else those the services that select it send to.
function kPodPorts(p) {
  const out = [];
  for (const c of p.containers || []) {
    for (const pt of Array.isArray(c.ports) ? c.ports : []) if (pt && pt.containerPort != null) out.push({ port: pt.containerPort, name: pt.name, protocol: pt.protocol });
  }
  if (out.length) return out;
  const seen = new Set();
  for (const s of k8s.services) {
    if (!kSelects(s, p)) continue;
    for (const pt of Array.isArray(s.ports) ? s.ports : []) {
      const v = String(pt.targetPort != null ? pt.targetPort : pt.port);
      if (!/^\d+$/.test(v) || seen.has(v)) continue;
      seen.add(v);
      out.push({ port: Number(v), name: pt.name, protocol: pt.protocol, appProtocol: pt.appProtocol });
    }
  }
  return out;
}
function kPorts(kind, o) {
  const all = kind === 'service' ? (Array.isArray(o.ports) ? o.ports : []) : kPodPorts(o);
  const web = all.filter(httpPort);
  const skipped = all.filter((pt) => !httpPort(pt) && (!pt.protocol || pt.protocol === 'TCP'));
  const named = (pt) => /http|web/i.test(`${pt.name || ''} ${pt.appProtocol || ''}`);
  const best = web.find(named) || web.find((pt) => K_BEST.includes(Number(pt.port))) || web[0];
  return { all, web: best ? [best].concat(web.filter((pt) => pt !== best)) : [], skipped };
}

function kBlocked(kind, o) {
  if (kind === 'service') {
    if (!o.clusterIP || o.clusterIP === 'None') return "Headless: there's no cluster address to share. Share one of its pods.";
    const p = kPorts(kind, o);
    if (!p.web.length) return p.all.length ? "Not a web port, so it isn't shared" : 'No ports to share';
    return '';
  }
  if (o.status !== 'Running' || !o.ip) return 'Start it to share it';
  return '';
}

// The links of a service or pod, by the key's prefix.
const kOwn = (kind, o) => { const pre = kPrefix(kind, o); return kItems().filter((it) => String(it.source || '').startsWith(pre)); };
function kLiveOf(kind, o) { const pre = kPrefix(kind, o); return kLive().find((it) => String(it.source || '').startsWith(pre)) || null; }
function kStarting(kind, o) { const pre = kPrefix(kind, o); return [...kSh().starting].some((k) => String(k).startsWith(pre)); }
function kFailed(kind, o) {
  const ms = typeof SH_FAILED_MS === 'number' ? SH_FAILED_MS : 3000;
  return kOwn(kind, o).find((it) => it.state === 'ended' && it.error && !it.gone && it.failedAt && Date.now() - it.failedAt < ms) || null;
}
const kRef = (kind, o) => esc(`${kind}|${o.ns}/${o.name}`);
let kRedrawAt = 0;
function kRedrawLater(at) {
  if (kRedrawAt && kRedrawAt <= at) return;
  kRedrawAt = at;
  setTimeout(() => { kRedrawAt = 0; if (K8S_VIEWS.includes(ui.view)) render(); }, Math.max(0, at - Date.now()));
}

function kCell(kind, o) {
  const never = kNever(kind, o);
  if (never) return `<span class="muted kdash" title="${esc(never)}">—</span>`;
  const blocked = kBlocked(kind, o);
  if (blocked) return `<button class="btn sm kshare off" data-kblocked title="${esc(blocked)}" aria-disabled="true">Share</button>`;
  const live = kLiveOf(kind, o);
  if (kStarting(kind, o) || (live && live.state !== 'live')) return `<span class="kwait">${icon('spinner')} ${esc(kWait(kind, o, live))}</span>`;
  if (live) return `<button class="btn sm kshare klive" data-kcard="${esc(live.id)}" title="${esc('Shared · ' + kBare(live.url))}"><i class="kdot on"></i>Live</button>`;
  const bad = kFailed(kind, o);
  if (bad) {
    const why = bad.capText || bad.reason || "Couldn't share";
    const shake = !kSh().shook.has(String(bad.id));
    kSh().shook.add(String(bad.id));
    kRedrawLater(bad.failedAt + (typeof SH_FAILED_MS === 'number' ? SH_FAILED_MS : 3000) + 50);
    return `<button class="btn sm kshare bad${shake ? ' shake' : ''}" data-kretry="${kRef(kind, o)}" title="${esc(why + (bad.capText ? '' : '.') + ' Press to try again')}">Couldn't share</button>`;
  }
  return `<button class="btn sm kshare" data-kshare="${kRef(kind, o)}" title="${esc(`Give ${o.name} a public https link`)}">Share</button>`;
}

// The live address of a shared service: a chip that opens it and a copy button.
function kAddr(s) {
  if (!shareOn()) return '';
  const live = kLiveOf('service', s);
  if (!live || !live.url) return '';
  const bare = kBare(live.url);
  return `<span class="kaddr"><button class="chip" data-kopen="${esc(live.id)}" title="${esc('Open ' + bare)}"><i class="kdot on"></i><span>${esc(bare)}</span></button>${copyBtn(live.url, 'address')}</span>`;
}

// The share controls beside a service page's tabs.
function kControls(s) {
  if (!shareOn() || kNever('service', s) || kBlocked('service', s)) return '';
  const live = kLiveOf('service', s);
  if (kStarting('service', s) || (live && live.state !== 'live')) return `<span class="kwait">${icon('spinner')} ${esc(kWait('service', s, live))}</span>`;
  if (live) return btn('Shared', `data-kcard="${esc(live.id)}" title="${esc('Shared · ' + kBare(live.url))}"`) + ' ' + btn('Stop sharing', `data-kstop="${esc(live.id)}"`, 'danger');
  return btn('Share', `data-kshare="${kRef('service', s)}" title="${esc(`Give ${s.name} a public https link`)}"`);
}
// The "Shared" rows of a service page's Info tab.
function kInfoRows(s) {
  if (!shareOn()) return [];
  const never = kNever('service', s);
  if (never) return [['Shared', `<span class="muted">${esc(never)}</span>`]];
  const live = kLiveOf('service', s);
  if (!live || live.state !== 'live') return [];
  const k = kParse(live.source);
  const n = Number(live.requests) || 0;
  const since = live.liveAt ? `<span class="muted"> · live ${esc(kDur(Date.now() - live.liveAt))} · ${n} ${n === 1 ? 'request' : 'requests'}</span>` : '';
  return [['Shared', `<span class="mono">:${esc(k ? k.port : '')}</span> → ${esc(live.url || '')}${since}`]];
}

// Names and tiles of cluster shares, for the Share view.
// The Share view's way to a shared service's or pod's page.
function kOpen(view, ns, name) { if (view === 'pods') openPod(`${ns}/${name}`); else openSvc(`${ns}/${name}`); }
function kShName(it) { const k = kParse(it && it.source); return k ? k.name : (it && (it.source || it.target)) || ''; }
function kShTile(it) { const k = kParse(it && it.source); return k ? tile(k8s.icon, k.kind === 'pod' ? 'pods' : 'services') : ''; }

// Menus under a button: one at a time, closed by Escape, a press outside or a choice.
function kMenuClose() { if (kMenuEl) { kMenuEl.remove(); kMenuEl = null; } }
function kMenu(button, title, entries, width, foot) {
  kMenuClose();
  const m = document.createElement('div');
  m.className = 'menu kmenu';
  m.setAttribute('role', 'menu');
  m.style.width = width + 'px';
  const h = document.createElement('div');
  h.className = 'khd';
  h.textContent = title;
  m.appendChild(h);
  entries.forEach((en, i) => {
    const b = document.createElement('button');
    b.setAttribute('role', 'menuitem');
    b.className = (en.warn ? 'warn' : '') + (i === 0 ? ' on' : '');
    b.innerHTML = en.html;
    b.onclick = (e) => { e.stopPropagation(); kMenuClose(); en.go(); };
    m.appendChild(b);
  });
  if (foot) { const f = document.createElement('div'); f.className = 'kfoot muted'; f.textContent = foot; m.appendChild(f); }
  document.body.appendChild(m);
  kMenuEl = m;
  const z = m.getBoundingClientRect().width / (m.offsetWidth || 1) || 1;
  const r = button.getBoundingClientRect(), mr = m.getBoundingClientRect();
  const left = Math.max(8, Math.min(r.left, window.innerWidth - mr.width - 8));
  let top = r.bottom + 4;
  if (top + mr.height > window.innerHeight - 8) top = Math.max(8, r.top - 4 - mr.height);
  m.style.left = left / z + 'px';
  m.style.top = top / z + 'px';
  const first = m.querySelector('button');
  if (first) first.focus();
}
document.addEventListener('click', (e) => { if (kMenuEl && !kMenuEl.contains(e.target)) kMenuClose(); }, true);
document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && kMenuEl) { e.stopPropagation(); kMenuClose(); } }, true);

const kPortName = (pt) => (pt.name ? ` <span class="muted">${esc(pt.name)}</span>` : '');
function kShareClick(kind, o, button) {
  const p = kPorts(kind, o);
  if (kind === 'service') {
    if (p.web.length === 1) return kShare(kKey('service', o, p.web[0].port));
    const sk = p.skipped.map((pt) => pt.port);
    const foot = sk.length ? `${sk.join(', ')} ${sk.length === 1 ? "isn't a web port, so it isn't" : "aren't web ports, so they aren't"} listed.` : '';
    return kMenu(button, 'Share which port?', p.web.map((pt) => ({ html: `<span class="mono">${esc(pt.port)}</span>${kPortName(pt)}`, go: () => kShare(kKey('service', o, pt.port)) })), 236, foot);
  }
  const svcs = kServicesFor(o);
  if (!svcs.length) return kConfirmPod(o, p.web);
  const title = o.owner === 'ReplicaSet' ? `Deployment ${svcs[0].name} runs this pod` : o.owner ? `${o.owner} runs this pod` : 'A service sends traffic to this pod';
  const line = o.owner ? 'This pod\'s name changes when it restarts, and the link would end.' : 'The link ends when the pod does.';
  const entries = svcs.map((s, i) => {
    const best = kPorts('service', s).web[0];
    return { html: `<b>Share service ${esc(s.name)}</b>${i === 0 ? ' <span class="tag ok">Recommended</span>' : ''}<span class="kline muted">Port ${esc(best.port)}. The link keeps working when pods restart.</span>`, go: () => kShare(kKey('service', s, best.port)) };
  });
  for (const pt of p.web) entries.push({ warn: true, html: `<b>Share this pod's port ${esc(pt.port)}</b><span class="kline muted">${esc(line)}</span>`, go: () => kShare(kKey('pod', o, pt.port)) });
  if (!p.web.length) entries.push({ warn: true, html: `<b>Share this pod on a port…</b><span class="kline muted">${esc(line)}</span>`, go: () => kConfirmPod(o, []) });
  return kMenu(button, title, entries, 330);
}

// The pod dialog: the port to share when no service points at the pod.
function kConfirmPod(p, ports) {
  const why = 'No service points at it, so the link goes straight to the pod. ' + (p.owner ? 'When the pod restarts, it gets a new name and the link ends.' : 'Nothing restarts it either: when the pod is deleted or restarts, the link ends.');
  let field;
  if (!ports.length) field = '<input class="kportf" data-kportf placeholder="8080" inputmode="numeric"> <span class="muted">· the port the app in it listens on</span>';
  else if (ports.length > 1) field = `<select data-kportf>${ports.map((pt) => `<option value="${esc(pt.port)}">${esc(pt.name ? `${pt.port} (${pt.name})` : pt.port)}</option>`).join('')}</select>`;
  else field = `<span class="mono">${esc(ports[0].port)}</span> <span class="muted">· the only web port</span>`;
  const d = dialog(`${alertIco('warn')}<div class="body"><h2>${esc(`Share pod ${p.name}?`)}</h2><p>${esc(why)}</p><p class="kportline">Port: ${field}</p></div><div class="btns"><span class="end"><button class="btn" data-kno>Cancel</button><button class="btn primary" data-kyes>Share</button></span></div>`, 'kpodask');
  const input = d.querySelector('[data-kportf]');
  const go = () => {
    const t = String(input ? input.value : ports[0].port).trim();
    const n = Number(t);
    if (!/^\d+$/.test(t) || n < 1 || n > 65535) {
      toast('error', 'Enter the port the app in the pod listens on, 1 to 65535');
      if (input) input.focus();
      return;
    }
    d.close();
    kShare(kKey('pod', p, n));
  };
  d.querySelector('[data-kno]').onclick = () => d.close();
  d.querySelector('[data-kyes]').onclick = go;
  if (input && input.tagName === 'INPUT') input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); go(); } });
  (input && input.tagName === 'INPUT' ? input : d.querySelector('[data-kyes]')).focus();
  return d;
}

function kShare(key) {
  // Before the first account answer nothing is known: the native side says so if the sign-in is missing.
  if (kSigned() || !sh.account) return kStart(key);
  sh.pending = key;
  if (typeof shSignin === 'function') shSignin();
}

function kStart(key) {
  const k = kParse(key);
  const o = k && kFind(k.kind, k.ns, k.name);
  if (!o) return toast('error', `Couldn't share ${key}: it's gone`);
  if (k.kind === 'pod') { const s = kServicesFor(o)[0]; kMeta[key] = { svc: s ? s.name : '' }; }
  kSh().starting.add(key);
  sh.reveal.add(key);
  let name = '';
  const r = sh.resuming;
  if (r && r.source === key) { const old = (sh.items || {})[r.id]; name = old && old.url ? kBare(old.url).split('.')[0] : ''; }
  send('k8sshare', { name: key, value: { ip: String((k.kind === 'service' ? o.clusterIP : o.ip) || ''), port: k.port, label: o.name, name } });
  if (K8S_VIEWS.includes(ui.view)) render();
}

// After every ready listing: end the links whose service or pod left the cluster.
function kGone() {
  for (const it of kLive()) {
    const k = kParse(it.source);
    if (!k || kFind(k.kind, k.ns, k.name)) continue;
    const meta = kMeta[it.source];
    const svc = meta && meta.svc && kFind('service', k.ns, meta.svc) ? meta.svc : '';
    Object.assign(it, { gone: true, state: 'ended', error: true, failedAt: 0, kSvc: svc });
    it.reason = k.kind === 'service' ? 'Ended: service deleted' : meta && meta.svc ? 'Ended: pod restarted · share the service to keep a link' : 'Ended: pod deleted';
    send('unshare', { id: String(it.id) });
  }
}

$('content').addEventListener('click', (e) => {
  if (!K8S_VIEWS.includes(ui.view)) return;
  const t = e.target.closest('[data-kshare], [data-kretry], [data-kcard], [data-kstop], [data-kopen], [data-kblocked]');
  if (!t) return;
  e.stopPropagation();
  const d = t.dataset;
  if (d.kblocked !== undefined) return;
  if (d.kcard !== undefined) { if (typeof shCard === 'function') shCard(d.kcard); return; }
  if (d.kstop !== undefined) {
    if (typeof shStop === 'function') shStop(d.kstop); else send('unshare', { id: d.kstop });
    return render();
  }
  if (d.kopen !== undefined) return send('shareopen', { id: d.kopen });
  const ref = d.kshare !== undefined ? d.kshare : d.kretry;
  const bar = ref.indexOf('|'), slash = ref.indexOf('/');
  const kind = ref.slice(0, bar), o = kFind(kind, ref.slice(bar + 1, slash), ref.slice(slash + 1));
  if (!o) return toast('error', `Couldn't share ${ref.slice(bar + 1)}: it's gone`);
  if (d.kretry !== undefined) {
    for (const it of kOwn(kind, o)) if (it.state === 'ended' && it.error) delete sh.items[it.id];
  }
  kShareClick(kind, o, t);
}, true);
registerK8sShare({ kCell, kAddr, kControls, kInfoRows, kGone });
registerShareK8s({ kShName, kStart, kShTile, kOpen });
