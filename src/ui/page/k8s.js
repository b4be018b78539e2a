// The Kubernetes views: the page's copy of the cluster (fed by "k8s" and "k8sop" events), the poll,
// the sidebar and VM card rows, the off screen, the pods and services lists and pages with a pod's
// live log, and the Settings pane "Kubernetes". Every cluster text enters HTML through esc or as text.
import { $, btn, esc, fillParts, HOST, ibtn, icon, match, memText, morph, nowS, registerScreen, render, send, setHTML,
  setText, shareOn, since, split, tile, toast, ui } from './core.js';
import { setPref } from './prefs.js';
import { noMatch, show, sortBy, table } from './lists.js';
import { chosen, kept, listed, LISTS, pickAt, pickCell } from './picking.js';
import { alertBox } from './runflow.js';
import { starMoment } from './toasts.js';
import { memFree, memOut, oomLine, registerStatusParts } from './statusbar.js';
import { registerPane, settingsTab, srow } from './settings.js';
export { registerK8sShare, K8S_VIEWS, k8s, k8sOn, k8sCounts, k8sSide, renderK8s, openPod, httpPort, openSvc,
  kubernetesPane };
// The Share cells and links of the screens, from k8s_share.js, which runs after this one and registers them
// here at load.
const kShareParts = { kCell: () => '', kAddr: () => '', kControls: () => '', kInfoRows: () => [], kGone() {} };
function registerK8sShare(given) { fillParts(kShareParts, given, 'the Kubernetes views'); }
const K8S_VIEWS = ['pods', 'services'];
const K8S_MIB = 2048;
const OP_WORDS = { start: 'Starting…', stop: 'Stopping…', set: 'Restarting…', deletecluster: 'Deleting…' };
const SIDE_WORDS = { start: 'Starting', stop: 'Stopping', set: 'Starting', deletecluster: 'Deleting' };
const NOT_HTTP = [22, 25, 53, 1883, 2181, 3306, 5432, 5672, 6379, 6443, 9042, 9092, 11211, 27017];
const k8s = {
  state: null, ready: false, error: '', pods: [], services: [], icon: null, asked: 0, sig: '',
  detail: null, svc: null, partial: '', op: '', opAt: 0, opLine: '', context: '', config: null,
  sanDraft: null, portDraft: null, port: null, wantPort: 6443,
};
ui.collapsed.add('ns:kube-system');

const k8sContext = () => k8s.context || (ui.status && ui.status.dev ? 'zarv-dev' : 'zarv');
const k8sApi = () => (k8s.port ? '127.0.0.1:' + k8s.port : '');
const k8sMoved = () => (k8s.port && k8s.port !== k8s.wantPort ? ` (${k8s.wantPort} was in use)` : '');
const k8sNode = () => ui.containers.find((c) => ((c.Names && c.Names[0]) || '') === '/zarv-k8s') || null;
const k8sNodeRuns = () => { const n = k8sNode(); return !!n && n.State === 'running' && ui.vm !== 'stopped'; };
const k8sShown = () => K8S_VIEWS.includes(ui.view) || (ui.view === 'settings' && settingsTab() === 'kubernetes');
const k8sSecs = (iso) => { const t = Date.parse(iso || ''); return Number.isFinite(t) ? t / 1000 : null; };
const k8sAge = (iso) => { const s = k8sSecs(iso); return s == null ? '' : `<span data-kage="${s}">${since(s)}</span>`; };
const podKey = (p) => `${p.ns}/${p.name}`;

function k8sAsk(force) {
  if (!force && Date.now() - k8s.asked < 2500) return;
  k8s.asked = Date.now();
  send('k8s', { action: 'list' });
}

function k8sOn(e) {
  if (e.type === 'k8s') return k8sListed(e);
  if (e.type === 'k8sop') return k8sOpEvent(e);
  if (e.type === 'k8slogs') return podLogText(e);
  if (e.type === 'k8slogs-end') return podLogEnd(e);
}

function k8sListed(e) {
  if (e.op) k8s.op = e.op;
  else if (!(k8s.op && k8s.opAt && Date.now() - k8s.opAt < 4000)) k8s.op = '';
  if (!k8s.op) k8s.opLine = '';
  k8s.state = e.state;
  k8s.ready = !!e.ready;
  k8s.error = e.error || '';
  if (e.context) k8s.context = e.context;
  if (e.config) k8s.config = e.config;
  if ('port' in e) k8s.port = e.port;
  if (e.want_port) k8s.wantPort = e.want_port;
  if (k8s.ready) {
    k8s.pods = Array.isArray(e.pods) ? e.pods : [];
    k8s.services = Array.isArray(e.services) ? e.services : [];
    k8s.icon = e.icon || null;
    kShareParts.kGone();
  }
  k8sCounts();
  k8sSide();
  const sig = JSON.stringify([e.state, !!e.ready, k8s.op, e.config, e.port, e.pods, e.services]);
  if (sig === k8s.sig || !k8sShown()) { k8s.sig = sig; return; }
  k8s.sig = sig;
  const d = k8s.detail;
  const p = d && podOf();
  if (d && p && d.tab === 'logs' && K8S_VIEWS.includes(ui.view) && $('kpod-pill')) {
    $('kpod-pill').outerHTML = podPill(p, 'kpod-pill');
    return;
  }
  render();
}

function k8sCounts() {
  const on = k8s.state === 'running' && k8s.ready && ui.vm !== 'stopped';
  setText($('n-pods'), on ? k8s.pods.length : '');
  setText($('n-services'), on ? k8s.services.length : '');
}

function k8sOpEvent(e) {
  if (e.state === 'progress') {
    const l = String(e.line || '');
    k8s.opLine = /(…|\.|\))$/.test(l) ? l : l + '…';
    if (k8sShown()) { const s = $('k8s-step'); if (s) s.textContent = k8s.opLine; else render(); }
    return;
  }
  const op = e.op;
  k8s.op = ''; k8s.opLine = ''; k8s.opAt = 0; k8s.sanDraft = null; k8s.portDraft = null;
  if (e.port) k8s.port = e.port;
  if (e.want_port) k8s.wantPort = e.want_port;
  if (e.state === 'error') toast('error', 'Kubernetes: ' + (e.error || ''), e.logop || undefined);
  else if ((op === 'start' || op === 'set') && e.port) toast('ok', `Kubernetes is running · API on ${k8sApi()}${k8sMoved()}`);
  else toast('ok', ({ start: `Kubernetes is running: kubectl --context ${e.context || k8sContext()}`, stop: 'Kubernetes stopped. Its state is kept for the next start.',
    set: 'Kubernetes settings saved. They apply when it next starts.', deletecluster: 'Kubernetes deleted, with its state' })[op] || 'Done');
  if (e.state !== 'error' && op === 'start' && typeof starMoment === 'function') starMoment('Kubernetes is running.');
  k8sSide();
  k8sAsk(true);
  if (k8sShown()) render();
}

function k8sDo(op, value) {
  if (k8s.op) return;
  k8s.op = op; k8s.opAt = Date.now();
  k8s.opLine = op === 'start' ? 'Starting Kubernetes…' : OP_WORDS[op];
  send('k8s', value === undefined ? { action: op } : { action: op, value });
  k8sSide();
  render();
}

const k8sDot = (cls) => `<i class="kdot ${cls}"></i>`;
function k8sSide() {
  const side = $('k8s-side');
  let html, tip = '';
  if (k8s.op) html = k8sDot('busy') + esc(SIDE_WORDS[k8s.op] || '');
  else if (k8sNodeRuns()) { html = k8sDot('on') + 'On'; tip = `Running: kubectl --context ${k8sContext()}`; }
  else { html = k8sDot('off') + 'Off'; tip = "Kubernetes isn't running"; }
  if (side) { setHTML(side, html); if (side.title !== tip) side.title = tip; }
  const row = $('vm-k8s'), lab = $('vm-k8s-l');
  if (!row || !lab) return;
  const node = k8sNode();
  let v = '';
  if (k8s.op) v = k8sDot('busy') + esc(OP_WORDS[k8s.op] || '');
  else if (k8sNodeRuns()) v = k8sDot('on') + 'On' + (k8s.port ? ` · :${esc(k8s.port)}` : '');
  else if (node) v = k8sDot('off') + 'Stopped';
  // Written only when they change: this runs every few seconds and an unchanged write still repaints.
  if (lab.hidden !== !v) lab.hidden = !v;
  setHTML(row, v);
  const rowTip = !k8s.op && k8sNodeRuns() && k8s.port ? `Running · API on ${k8sApi()}${k8sMoved()} · kubectl --context ${k8sContext()}` : '';
  if (row.title !== rowTip) row.title = rowTip;
}

setInterval(() => {
  k8sSide();
  if (ui.vm === 'stopped') return;
  if (k8sShown()) { if (!document.hidden) k8sAsk(); return; }
  if (k8sNodeRuns()) { if (Date.now() - k8s.asked > 30000) k8sAsk(true); return; }
  if (k8s.state === 'running') { const n = k8sNode(); k8s.state = n ? n.State : 'absent'; k8s.ready = false; k8sCounts(); }
}, 3000);
setInterval(() => {
  document.querySelectorAll('[data-kage]').forEach((el) => setText(el, since(Number(el.dataset.kage))));
}, 5000);

// --- the views ---

function renderK8s(v) {
  k8sAsk();
  setText($('subtitle'), '');
  if (k8s.state !== 'running' || !k8s.ready) k8sOff();
  else {
    setText($('subtitle'), [k8sContext(), k8sApi()].filter(Boolean).join(' · '));
    if (v === 'pods') { if (k8s.detail) renderPod(); else renderPods(); } else if (k8s.svc) renderSvc(); else renderServices();
  }
  k8sMemBanner();
}

// A cluster in a VM short of memory stalls; say so above the lists.
function k8sMem() {
  const m = ui.mem;
  if (!k8sNodeRuns() || !m.ceiling) return '';
  if (memOut()) return oomLine('Kubernetes is out of memory', 'Its API server stalls or stops answering · ' + memFree());
  const small = m.ceiling < K8S_MIB, full = m.used > 0 && m.used / m.ceiling >= 0.9;
  if (!small && !full) return '';
  const why = small ? `Kubernetes needs about ${memText(K8S_MIB)}, and this VM can use ${memText(m.ceiling)}${m.used > 0 ? `, of which ${memText(m.used)} is in use` : ''}.`
    : `The VM's memory is nearly full: ${memText(m.used)} of ${memText(m.ceiling)}.`;
  return `<div class="kmem"><b>Kubernetes is short of memory.</b> ${esc(why)} Short of memory, its API server slows down or stops answering. ${btn(small ? 'Give the VM more memory' : 'Resources', 'data-memmore')}</div>`;
}
function k8sMemBanner() {
  const c = $('content'), html = k8sMem();
  let el = $('k8s-mem');
  if (!html) { if (el) el.remove(); return; }
  if (!el) { el = document.createElement('div'); el.id = 'k8s-mem'; c.prepend(el); }
  setHTML(el, html);
}

function k8sStep() { return `<p class="kstep"><span id="k8s-step">${esc(k8s.opLine || 'Waiting for the API server…')}</span></p><div class="kstripe"></div>`; }
function k8sOff() {
  const starting = k8s.op === 'start' || k8s.op === 'set';
  const busy = !!k8s.op || k8s.state === 'running';
  const n = k8sNode();
  const stuck = !k8s.op && k8s.state === 'running' && n && n.ZarvStartedAt && nowS() - Number(n.ZarvStartedAt) > 120;
  const link = '<button class="link" data-ksettings>Kubernetes settings</button>';
  let title, text = '', act = '';
  if (k8s.state === null) title = 'Looking for Kubernetes…';
  else if (stuck) {
    title = "Kubernetes isn't answering";
    text = 'Its node runs, but the API server doesn\'t answer' + (k8s.error ? `: <span class="mono">${esc(k8s.error)}</span>` : '') + '. A busy or memory-starved VM can do this; Zarv keeps asking.';
    act = link;
  } else if (k8s.op === 'stop') { title = 'Kubernetes is stopping'; act = k8sStep(); }
  else if (k8s.op === 'deletecluster') { title = 'Deleting Kubernetes'; act = k8sStep(); }
  else if (busy || starting) {
    title = 'Kubernetes is starting';
    text = 'A single-node cluster (k3s) in one container. It takes about 20 s, longer the first time, while k3s downloads.';
    act = k8sStep();
  } else {
    title = 'Kubernetes is off';
    text = `Start a single-node cluster (k3s) in one Zarv container. Its API is on <code>127.0.0.1:${esc(k8s.wantPort)}</code> (or the next free port), and kubectl gets the <code>${esc(k8sContext())}</code> context, as with <code>zarv k8s start</code>.`;
    act = '<button class="btn primary" data-kstart>Start Kubernetes</button> ' + link;
  }
  morph($('content'), `<div class="empty koff" data-key="k8s-off"><div class="art">${icon('pods')}</div><h2>${title}</h2>${text ? `<p>${text}</p>` : ''}<div class="kact">${act}</div></div>`);
}

function nsOrder(a, b) {
  const g = (n) => (n === 'default' ? 0 : String(n).startsWith('kube-') ? 2 : 1);
  return g(a) - g(b) || String(a).localeCompare(String(b));
}
function podClass(p) {
  const s = String(p.status || '');
  if (s === 'Running') return p.allReady ? 'running' : 'paused';
  if (s === 'Succeeded' || s === 'Completed') return 'exited';
  if (/^(Pending|ContainerCreating|PodInitializing|Terminating)/.test(s) || /^Init:\d/.test(s)) return 'paused';
  return 'failed';
}
function podPill(p, id) {
  const oom = p.status === 'OOMKilled';
  const t = oom ? ' title="Kubernetes stopped it: it used more memory than it may, or the VM ran out"' : '';
  return `<span class="pill ${podClass(p)}"${id ? ` id="${id}"` : ''}${t}>${esc(oom ? 'Out of memory' : p.status)}</span>`;
}
// The Pods view's tabs and picking, through the core's list machinery.
const POD_TAB = { running: 'running', paused: 'waiting', exited: 'done' };
LISTS.pods = {
  all: () => k8s.pods, key: podKey, name: (p) => p.name, hit: (p) => match(p.name, p.ns), noun: ['pod', 'pods'],
  state: (p) => POD_TAB[podClass(p)] || 'failing',
  tabs: [['running', 'Running', 'var(--moss)'], ['waiting', 'Waiting', 'var(--sun)'], ['done', 'Done', ''], ['failing', 'Failing', 'var(--red)', true]],
  shown: (p) => !ui.collapsed.has('ns:' + p.ns) || !!ui.filter, junk: null,
  remove: (p) => send('k8s', { action: 'delete', value: { ns: p.ns, pod: p.name } }),
  bulk: [['Delete', 'trash', 'danger', () => true]], primary: () => '', size: null, can: () => true,
  // Not a list page while a pod is open or the cluster is not up.
  page: () => !(k8s.detail || k8s.state !== 'running' || !k8s.ready),
};
const podOf = () => (k8s.detail ? k8s.pods.find((p) => p.ns === k8s.detail.ns && p.name === k8s.detail.name) || null : null);

// render() has just written the view's name as text, so the crumb is written afresh, not diffed.
function k8sTitle(list, name) { const t = $('title'); t._html = null; setHTML(t, `<button class="link" data-kback>${list}</button> › ${esc(name)}`); }

function renderPods() {
  if (!kept('pods').length) return morph($('content'), `<div class="empty" data-key="empty-pods"><div class="art">${icon('pods')}</div><h2>No pods</h2><p>Pods you create with <code>kubectl</code> show up here, grouped by namespace.</p></div>`);
  const keys = { name: (p) => p.name, status: (p) => p.status, ready: (p) => p.ready, restarts: (p) => Number(p.restarts) || 0, age: (p) => Date.now() - (k8sSecs(p.created) || 0) * 1000 };
  const rows = sortBy(listed('pods'), 'pods', keys);
  if (!rows.length) return noMatch(ui.tab.pods);
  const nss = [...new Set(rows.map((p) => p.ns))].sort(nsOrder);
  const sharing = shareOn();
  const head = [['Name', '', 'name'], ['Status', '', 'status'], ['Ready', '', 'ready'], ['Restarts', 'r', 'restarts']].concat(sharing ? [['Share', '']] : [], [['Age', '', 'age']]);
  const out = [];
  for (const ns of nss) {
    const mine = rows.filter((p) => p.ns === ns);
    const open = !ui.collapsed.has('ns:' + ns) || !!ui.filter;
    out.push(`<tr class="grp" data-key="ns:${esc(ns)}" data-group="ns:${esc(ns)}"><td class="pick"></td><td data-fill><span class="chev">${open ? '▾' : '▸'}</span>${tile(k8s.icon, 'pods')}<b>${esc(ns)}</b> <span class="muted">Namespace · ${mine.filter((p) => p.status === 'Running').length} of ${mine.length} running</span></td></tr>`);
    if (!open) continue;
    for (const p of mine) {
      const k = esc(podKey(p));
      out.push(`<tr class="${chosen('pods', p).trim()}" data-key="pod:${k}" data-kpodrow="${k}" ${pickAt('pods', p)}>${pickCell('pods', p)}<td><div class="namecell">${tile(p.icon, 'pods')}<div class="nm"><a class="name" data-kpod="${k}">${esc(p.name)}</a></div></div></td><td>${podPill(p)}</td><td>${esc(p.ready)}</td><td class="r">${Number(p.restarts) ? esc(p.restarts) : '<span class="muted">0</span>'}</td>${sharing ? `<td>${kShareParts.kCell('pod', p)}</td>` : ''}<td>${k8sAge(p.created)}</td>` +
        `<td class="acts r"><div class="row">${ibtn('file', 'Logs', `data-kpod="${k}" data-ktab="logs"`, 'quiet')}${ibtn('trash', 'Delete', `data-kdel="${k}"`, 'quiet')}</div></td></tr>`);
    }
  }
  table(head, out, 'pods');
}

function deletePod(key) {
  const p = k8s.pods.find((x) => podKey(x) === key);
  if (!p) return;
  const owner = !p.owner ? 'Nothing starts it again: no deployment or other controller owns it.' : p.owner === 'ReplicaSet' ? 'Its deployment starts a new pod in its place.' : p.owner === 'Job' ? 'Its job may start it again.' : `Its ${p.owner} starts a new pod in its place.`;
  const d = alertBox('remove', esc(`Delete pod ${p.name}?`), esc(owner + ' Its containers stop and their files go.'), [['Cancel', null, ''], ['Delete', () => send('k8s', { action: 'delete', value: { ns: p.ns, pod: p.name } }), 'danger', true]]);
  return d;
}

// --- the pod page ---

let kconsole = null;
function podConsole() {
  if (!kconsole) {
    kconsole = document.createElement('div');
    kconsole.className = 'console kconsole';
    kconsole.setAttribute('role', 'log');
    kconsole.tabIndex = 0;
  }
  return kconsole;
}
function openPod(key, tab) {
  closePod();
  const i = key.indexOf('/');
  k8s.detail = { ns: key.slice(0, i), name: key.slice(i + 1), tab: 'info', container: '', previous: false, follow: true, logFilter: '', logLevel: '', logsOn: false, logKey: '' };
  podConsole().textContent = '';
  k8s.partial = '';
  if (tab === 'logs') podTab('logs'); else render();
  $('content').scrollTop = 0;
}
function closePod() {
  if (k8s.detail && k8s.detail.logsOn) send('k8s', { action: 'logsstop' });
  k8s.detail = null;
  k8s.svc = null;
}
function podTab(tab) {
  if (!k8s.detail) return;
  k8s.detail.tab = tab;
  render();
  if (tab === 'logs') podLogs(false);
}
function renderPod() {
  const d = k8s.detail, p = podOf();
  if (!p) { closePod(); return renderPods(); }
  k8sTitle('Pods', p.name);
  const head = `<div class="khead">${tile(p.icon, 'pods')}<div><b>${esc(p.name)}</b><div class="muted">Pod in ${esc(p.ns)}${p.node ? ' · on ' + esc(p.node) : ''}</div></div>${podPill(p, 'kpod-pill')}</div>`;
  const tabs = `<div class="ktabs">${[['info', 'Info'], ['logs', 'Logs']].map(([t, l]) => `<button data-ktab="${t}" aria-current="${d.tab === t}">${l}</button>`).join('')}<span class="end">${btn('Delete', `data-kdel="${esc(podKey(p))}"`, 'danger')}</span></div>`;
  if (d.tab !== 'logs') return morph($('content'), `<div class="kpage" data-key="kpod">${head}${tabs}${podInfo(p)}</div>`);
  const cs = p.containers || [];
  const c = cs.find((x) => x.name === d.container) || cs[0];
  const picker = cs.length > 1 ? `<select data-kctr>${cs.map((x) => `<option${x.name === (c && c.name) ? ' selected' : ''}>${esc(x.name)}</option>`).join('')}</select>` : '';
  const prev = (c && Number(c.restarts) > 0) || d.previous ? `<label title="The run before the container's last restart"><input type="checkbox" data-kprev${d.previous ? ' checked' : ''}> Previous run</label>` : '';
  const lv = ['', 'error', 'warn', 'info', 'debug'].map((v) => `<option value="${v}"${d.logLevel === v ? ' selected' : ''}>${v ? v[0].toUpperCase() + v.slice(1) : 'All levels'}</option>`).join('');
  const bar = `<div class="klogbar">${picker}<input class="logfilter" data-kfilter placeholder="Find in logs" value="${esc(d.logFilter)}"><select data-klevel>${lv}</select><span class="muted" id="kcount"></span>${prev}<label><input type="checkbox" data-kfollow${d.follow ? ' checked' : ''}> Follow</label>${btn('Reload', 'data-klogreload')}${btn('Clear', 'data-klogclear')}</div>`;
  morph($('content'), `<div class="kpage" data-key="kpod">${head}${tabs}${bar}<div id="kconsole-slot"></div></div>`);
  const slot = $('kconsole-slot');
  if (slot && podConsole().parentNode !== slot) slot.appendChild(podConsole());
  podCount();
}
function podInfo(p) {
  const rows = [];
  const add = (k, v) => { if (v !== '' && v != null) rows.push(`<span>${k}</span><span>${v}</span>`); };
  const c0 = (p.containers || [])[0];
  add('Status', podPill(p) + (c0 && c0.message ? `<div class="muted">${esc(c0.message)}</div>` : ''));
  add('Namespace', esc(p.ns));
  add('Ready', esc(p.ready) + ' containers');
  add('Restarts', esc(p.restarts));
  const s = k8sSecs(p.created);
  add('Age', s == null ? '' : `${k8sAge(p.created)} <span class="muted">· created ${esc(new Date(s * 1000).toLocaleString())}</span>`);
  add('Pod IP', p.ip ? `<span class="mono">${esc(p.ip)}</span>` : '');
  add('Node', p.node ? esc(p.node) : '');
  const ports = [];
  for (const c of p.containers || []) for (const pt of Array.isArray(c.ports) ? c.ports : []) ports.push(`${esc(pt.containerPort)}/${esc(pt.protocol || 'TCP')}${pt.name ? ` (${esc(pt.name)})` : ''}`);
  add('Ports', ports.join(', '));
  add('Controlled by', p.owner ? esc(p.owner === 'ReplicaSet' ? 'A deployment (its ReplicaSet)' : p.owner) : '');
  const ctr = (p.containers || []).map((c) => `<tr><td>${esc(c.name)}</td><td class="mono">${esc(c.image)}</td><td>${containerState(c)}</td><td class="r">${esc(c.restarts)}</td></tr>`).join('');
  const labels = p.labels && typeof p.labels === 'object' ? Object.entries(p.labels) : [];
  const lab = labels.length ? `<table class="ktable"><thead><tr><th>Key</th><th>Value</th></tr></thead><tbody>${labels.map(([k, v]) => `<tr><td class="mono">${esc(k)}</td><td class="mono">${esc(v)}</td></tr>`).join('')}</tbody></table>` : '<p class="muted">None</p>';
  return `<div class="kv">${rows.join('')}</div><h3>Containers</h3><table class="ktable"><thead><tr><th>Name</th><th>Image</th><th>State</th><th class="r">Restarts</th></tr></thead><tbody>${ctr}</tbody></table><h3>Labels</h3>${lab}`;
}
function containerState(c) {
  const age = c.since && k8sSecs(c.since) != null ? ' · ' + since(k8sSecs(c.since)) : '';
  if (c.state === 'running') return `<span class="pill ${c.ready ? 'running' : 'paused'}">${c.ready ? 'Running' : 'Running, not ready'}${age}</span>`;
  if (c.state === 'terminated') return `<span class="pill ${c.exit === 0 ? 'exited' : 'failed'}">${esc(c.reason || 'Terminated')}${c.exit != null ? ` (${esc(c.exit)})` : ''}${age}</span>`;
  const bad = /BackOff|Err|Invalid/.test(c.reason || '');
  return `<span class="pill ${bad ? 'failed' : 'paused'}" title="${esc(c.message || '')}">${esc(c.reason || 'Waiting')}</span>`;
}

// --- the pod's log ---

function podLogs(force) {
  const d = k8s.detail, p = podOf();
  if (!d || !p) return;
  const cs = p.containers || [];
  if (!cs.some((c) => c.name === d.container)) d.container = cs.length ? cs[0].name : '';
  const key = `${p.ns}/${p.name}/${d.container}${d.previous ? '/previous' : ''}`;
  if (!force && key === d.logKey && (d.logsOn || d.previous)) return;
  d.logKey = key;
  d.logsOn = !d.previous;
  podConsole().textContent = '';
  k8s.partial = '';
  podCount();
  send('k8s', { action: 'logs', value: { ns: p.ns, pod: p.name, container: d.container, previous: d.previous } });
}
const K_ANSI = /\x1b\[[0-9;?]*[A-Za-z]/g;
function kLevel(line) {
  const s = line.slice(0, 200);
  if (/\b(error|err|fatal|panic|emerg|crit)\b/i.test(s)) return 'error';
  if (/\b(warn|warning)\b/i.test(s)) return 'warn';
  if (/\b(debug|trace)\b/i.test(s)) return 'debug';
  if (/\b(info|notice)\b/i.test(s)) return 'info';
  return '';
}
function kPasses(el) {
  const d = k8s.detail;
  if (!d) return true;
  if (d.logLevel && el.dataset.lvl !== d.logLevel) return false;
  return !d.logFilter || el.textContent.toLowerCase().includes(d.logFilter.toLowerCase());
}
function podLogText(e) {
  const d = k8s.detail;
  if (!d || e.key !== d.logKey) return;
  const con = podConsole();
  const near = con.scrollHeight - con.scrollTop - con.clientHeight < 40;
  const parts = Array.isArray(e.parts) ? e.parts : [];
  const frag = document.createDocumentFragment();
  for (const part of parts) {
    const pieces = (k8s.partial + String(part.t || '').replace(K_ANSI, '')).split('\n');
    k8s.partial = pieces.pop();
    for (const line of pieces) {
      const el = document.createElement('div');
      const lvl = kLevel(line);
      el.className = 'ln' + (lvl && lvl !== 'info' ? ' lvl-' + lvl : '');
      el.dataset.lvl = lvl;
      el.textContent = line || ' ';
      el.hidden = !kPasses(el);
      frag.appendChild(el);
    }
  }
  con.appendChild(frag);
  while (con.childElementCount > 5000) con.firstElementChild.remove();
  if (d.follow && (near || parts.length > 50)) con.scrollTop = con.scrollHeight;
  podCount();
}
function podLogEnd(e) {
  const d = k8s.detail;
  if (!d || e.key !== d.logKey) return;
  const el = document.createElement('div');
  el.className = 'ln muted kend';
  el.textContent = d.previous ? '— the end of the run before the last restart —' : '— the log stream ended —';
  podConsole().appendChild(el);
  d.logsOn = false;
}
function podCount() {
  const d = k8s.detail, el = $('kcount');
  if (!d || !el) return;
  const all = [...podConsole().querySelectorAll('.ln:not(.kend)')];
  const shown = all.filter((x) => !x.hidden).length;
  const n = (v) => v.toLocaleString();
  el.textContent = d.logFilter || d.logLevel ? `${n(shown)} of ${n(all.length)} lines` : `${n(all.length)} lines`;
}
function podRefilter() {
  podConsole().querySelectorAll('.ln:not(.kend)').forEach((el) => { el.hidden = !kPasses(el); });
  podCount();
}

// --- services ---

function httpPort(pt) {
  if (pt.protocol && pt.protocol !== 'TCP') return false;
  const named = `${pt.name || ''} ${pt.appProtocol || ''}`;
  if (/http|web/i.test(named)) return true;
  return !NOT_HTTP.includes(Number(pt.port)) && !NOT_HTTP.includes(Number(pt.targetPort));
}
function portUrl(pt) {
  const s = /https/i.test(`${pt.name || ''} ${pt.appProtocol || ''}`) || Number(pt.port) === 443 || Number(pt.port) === 8443 ? 'https' : 'http';
  return `${s}://localhost:${Number(pt.port)}`;
}
function svcPorts(s) {
  const ps = Array.isArray(s.ports) ? s.ports : [];
  if (!ps.length) return '<span class="muted">—</span>';
  const lb = s.type === 'LoadBalancer';
  return ps.map((pt) => {
    const proto = pt.protocol && pt.protocol !== 'TCP' ? '/' + esc(pt.protocol) : '';
    const target = pt.targetPort != null && String(pt.targetPort) !== String(pt.port) ? '→' + esc(pt.targetPort) : '';
    if (lb && httpPort(pt)) return `<button class="link" data-open="${esc(portUrl(pt))}">${esc(pt.port)}${target}</button>${proto}`;
    return esc(pt.port) + (pt.nodePort && !lb ? ':' + esc(pt.nodePort) : '') + target + proto;
  }).join(', ');
}
const svcIp = (s) => (s.clusterIP === 'None' ? 'None (headless)' : s.clusterIP ? esc(s.clusterIP) : '—');
function svcOpen(s) {
  if (s.type !== 'LoadBalancer') return '';
  const pt = (Array.isArray(s.ports) ? s.ports : []).find(httpPort);
  return pt ? ibtn('open', 'Open ' + portUrl(pt), `data-open="${esc(portUrl(pt))}"`, 'quiet') : '';
}
function renderServices() {
  if (!k8s.services.length) return morph($('content'), `<div class="empty" data-key="empty-services"><div class="art">${icon('services')}</div><h2>No services</h2><p>Services you create with <code>kubectl expose</code> show up here. LoadBalancer services answer on <code>localhost</code>.</p></div>`);
  let rows = k8s.services.filter((s) => match(s.name, s.ns, s.type));
  if (!rows.length) return noMatch();
  const keys = { name: (s) => s.name, ns: (s) => s.ns, type: (s) => s.type, ip: (s) => s.clusterIP, age: (s) => Date.now() - (k8sSecs(s.created) || 0) * 1000 };
  rows = ui.sort.services ? sortBy(rows, 'services', keys) : rows.slice().sort((a, b) => nsOrder(a.ns, b.ns) || String(a.name).localeCompare(String(b.name)));
  const sharing = shareOn();
  const head = [['Name', '', 'name'], ['Namespace', '', 'ns'], ['Type', '', 'type'], ['Cluster IP', '', 'ip'], ['Ports', '']].concat(sharing ? [['Share', '']] : [], [['Age', '', 'age']]);
  table(head, rows.map((s) => {
    const k = esc(`${s.ns}/${s.name}`);
    return `<tr data-key="svc:${k}" data-ksvcrow="${k}"><td><div class="namecell">${tile(k8s.icon, 'services')}<div class="nm"><a class="name" data-ksvc="${k}">${esc(s.name)}</a>${kShareParts.kAddr(s)}</div></div></td><td>${esc(s.ns)}</td><td><span class="tag">${esc(s.type)}</span></td><td class="mono muted">${svcIp(s)}</td><td>${svcPorts(s)}</td>${sharing ? `<td>${kShareParts.kCell('service', s)}</td>` : ''}<td>${k8sAge(s.created)}</td><td class="acts r"><div class="row">${svcOpen(s)}</div></td></tr>`;
  }), 'services');
}
function openSvc(key) {
  closePod();
  const i = key.indexOf('/');
  k8s.svc = { ns: key.slice(0, i), name: key.slice(i + 1), tab: 'info' };
  render();
  $('content').scrollTop = 0;
}
function svcPods(s) {
  const sel = s.selector && typeof s.selector === 'object' ? Object.entries(s.selector) : [];
  if (!sel.length) return [];
  return k8s.pods.filter((p) => p.ns === s.ns && p.labels && sel.every(([k, v]) => p.labels[k] === v));
}
function renderSvc() {
  const v = k8s.svc;
  const s = k8s.services.find((x) => x.ns === v.ns && x.name === v.name);
  if (!s) { k8s.svc = null; return renderServices(); }
  k8sTitle('Services', s.name);
  const pods = svcPods(s);
  const head = `<div class="khead">${tile(k8s.icon, 'services')}<div><b>${esc(s.name)}</b><div class="muted">${esc(s.ns)} · ${esc(s.type)}${s.clusterIP && s.clusterIP !== 'None' ? ' · ' + esc(s.clusterIP) : ''}</div>${kShareParts.kAddr(s)}</div></div>`;
  const tabs = `<div class="ktabs"><button data-kstab="info" aria-current="${v.tab === 'info'}">Info</button><button data-kstab="pods" aria-current="${v.tab === 'pods'}">Pods <span class="muted">${pods.length}</span></button><span class="end">${kShareParts.kControls(s)}${svcOpen(s)}</span></div>`;
  let body;
  if (v.tab === 'pods') {
    const sel = s.selector && Object.keys(s.selector).length;
    body = pods.length ? `<table class="ktable"><thead><tr><th>Name</th><th>Status</th><th>Ready</th><th class="r">Restarts</th></tr></thead><tbody>${pods.map((p) => `<tr><td><a class="name" data-kpod="${esc(podKey(p))}">${esc(p.name)}</a></td><td>${podPill(p)}</td><td>${esc(p.ready)}</td><td class="r">${esc(p.restarts)}</td></tr>`).join('')}</tbody></table>`
      : `<p class="muted">${sel ? 'No pods match its selector.' : 'It has no selector, so it picks no pods.'}</p>`;
  } else {
    const rows = [['Type', esc(s.type)], ['Cluster IP', s.clusterIP ? `<span class="mono">${svcIp(s)}</span>` : ''], ['Ports', svcPorts(s)],
      ['Selector', s.selector ? Object.entries(s.selector).map(([k, x]) => esc(`${k}=${x}`)).join(', ') : '']].concat(kShareParts.kInfoRows(s), [['Age', k8sAge(s.created)]]);
    body = `<div class="kv">${rows.filter(([, x]) => x).map(([k, x]) => `<span>${k}</span><span>${x}</span>`).join('')}</div>`;
  }
  morph($('content'), `<div class="kpage" data-key="ksvc">${head}${tabs}${body}</div>`);
}

// --- Settings → Kubernetes ---

function k8sSettings() {
  closePod();
  setPref('tab', 'kubernetes');
  show('settings');
  const p = $('content').querySelector('.pane');
  if (p) p.scrollIntoView();
}
function kubernetesPane() {
  k8sAsk();
  const dis = k8s.op ? ' disabled' : '';
  const node = k8sNode(), runs = k8sNodeRuns();
  const cfg = k8s.config || { lan: false, tls_san: [] };
  const names = (cfg.tls_san || []).join(', ');
  let state;
  if (k8s.op) state = k8sDot('busy') + esc(OP_WORDS[k8s.op]) + (k8s.opLine ? ` · <span id="k8s-step">${esc(k8s.opLine)}</span>` : '');
  else if (runs) state = k8sDot('on') + 'Running · k3s ' + esc(split(node.Image || '').tag.replace(/-k3s\d*$/, '')) + (k8s.port ? ` · API on ${esc(k8sApi() + k8sMoved())}` : '');
  else state = node ? 'Stopped' : 'Not created yet';
  const onSide = k8s.op ? (k8s.op === 'start' || k8s.op === 'set') : runs;
  const sw = (attr, on) => `<div class="seg">${[['off', 'Off'], ['on', 'On']].map(([v, l]) => `<button ${attr}="${v}" aria-pressed="${(v === 'on') === on}"${dis}>${l}</button>`).join('')}</div>`;
  const ctx = esc(k8sContext());
  let html = `<section class="kpane"><h2>Kubernetes</h2>` +
    srow('Kubernetes cluster', `<span class="kstate">${state}</span> A single-node cluster (k3s) in one container, for kubectl's ${ctx} context. Off stops it and keeps its state.`, sw('data-k8son', onSide));
  if (node && k8s.port) html += srow('API server', `<span class="mono">https://${esc(k8sApi())}</span>${esc(k8sMoved())}`, btn('Copy', `data-kcopy="${esc('https://' + k8sApi())}"`));
  if (node) html += srow('kubectl context', `<span class="mono">kubectl --context ${ctx} get nodes</span>`, btn('Copy', `data-kcopy="${esc(`kubectl --context ${k8sContext()} get nodes`)}"`));
  html += '<h3>Network</h3>';
  html += srow('Expose services to LAN', (cfg.lan ? 'On: the API server and LoadBalancer services answer on every network interface, so other devices on your network can reach them.' : `Off: the API server and LoadBalancer services answer on this ${HOST} only (127.0.0.1).`) + ' Changing it restarts the cluster.', sw('data-k8slan', !!cfg.lan));
  const pv = k8s.portDraft != null ? k8s.portDraft : String(k8s.wantPort);
  html += srow('API server port', `The port on this ${HOST} for the API server, from 1024 to 65535 (6443 by default). If it's in use when the cluster starts, the next free one is taken. Saving restarts the cluster and updates the ${ctx} context.`,
    `<span class="kfield"><input type="number" min="1024" max="65535" data-k8sportf value="${esc(pv)}"${dis}>${btn('Save', `data-k8sport${pv === String(k8s.wantPort) || k8s.op ? ' disabled' : ''}`)}</span>`);
  const sv = k8s.sanDraft != null ? k8s.sanDraft : names;
  html += srow('Additional certificate names', `IP addresses or domain names, separated by commas, that the API server's certificate also covers, such as this ${HOST}'s address on your network. Saving restarts the cluster.`,
    `<span class="kfield"><input data-k8ssanf placeholder="192.168.1.20, my-${HOST.toLowerCase()}.local" value="${esc(sv)}"${dis}>${btn('Save', `data-k8ssan${sv === names || k8s.op ? ' disabled' : ''}`)}</span>`);
  html += srow('Delete cluster', `Removes the cluster's container, everything in it (the <span class="mono">zarv-k8s</span> volume) and the <span class="mono">${ctx}</span> kubectl context, as <span class="mono">zarv k8s delete</span> does.`,
    btn('Delete cluster', `data-k8sdelete${k8s.op || !node ? ' disabled' : ''}`, 'danger'));
  return html + '</section>';
}
function deleteCluster() {
  alertBox('remove', 'Delete the Kubernetes cluster?', `Everything in it goes: its pods, services, volumes and other resources, and the <b>${esc(k8sContext())}</b> kubectl context. The next start makes a new, empty cluster.`,
    [['Cancel', null, '', true], ['Delete cluster', () => { closePod(); k8sDo('deletecluster'); }, 'danger']]);
}
function k8sCurNames() { return ((k8s.config && k8s.config.tls_san) || []).slice(); }
function k8sSavePort() {
  const t = String(k8s.portDraft != null ? k8s.portDraft : k8s.wantPort).trim();
  const n = Number(t);
  if (!/^\d+$/.test(t) || n < 1024 || n > 65535) return toast('error', 'The API server port must be a number from 1024 to 65535');
  k8sDo('set', { lan: !!(k8s.config && k8s.config.lan), tls_san: k8sCurNames(), port: n });
}

// Clicks and typing in the content area while the cluster is shown.
$('content').addEventListener('click', (e) => {
  if (!k8sShown()) return;
  const t = e.target.closest('[data-kdel], [data-kstab], [data-ksvc], [data-kpod], [data-ktab], [data-kstart], [data-ksettings], [data-k8son], [data-k8slan], [data-kcopy], [data-k8sport], [data-k8ssan], [data-k8sdelete], [data-klogreload], [data-klogclear]');
  if (!t || t.disabled) return;
  const d = t.dataset;
  if (d.kdel !== undefined) return deletePod(d.kdel);
  if (d.kstab !== undefined) { k8s.svc.tab = d.kstab; return render(); }
  if (d.ksvc !== undefined) return openSvc(d.ksvc);
  if (d.kpod !== undefined) { if (ui.view !== 'pods') { show('pods'); } return openPod(d.kpod, d.ktab); }
  if (d.ktab !== undefined) return podTab(d.ktab);
  if (d.kstart !== undefined) return k8sDo('start');
  if (d.ksettings !== undefined) return k8sSettings();
  if (d.k8son !== undefined) { const on = d.k8son === 'on'; if (on !== k8sNodeRuns()) k8sDo(on ? 'start' : 'stop'); return; }
  if (d.k8slan !== undefined) { const on = d.k8slan === 'on'; if (on !== !!(k8s.config && k8s.config.lan)) k8sDo('set', { lan: on, tls_san: k8sCurNames() }); return; }
  if (d.kcopy !== undefined) return send('k8s', { action: 'copy', value: { text: d.kcopy } });
  if (d.k8sport !== undefined) return k8sSavePort();
  if (d.k8ssan !== undefined) {
    const names = String(k8s.sanDraft || '').split(',').map((x) => x.trim()).filter(Boolean);
    return k8sDo('set', { lan: !!(k8s.config && k8s.config.lan), tls_san: names });
  }
  if (d.k8sdelete !== undefined) return deleteCluster();
  if (d.klogreload !== undefined) return podLogs(true);
  if (d.klogclear !== undefined) { podConsole().textContent = ''; k8s.partial = ''; return podCount(); }
});
$('content').addEventListener('input', (e) => {
  const t = e.target, d = t.dataset;
  if (d.k8sportf !== undefined) {
    k8s.portDraft = t.value;
    const b = $('content').querySelector('[data-k8sport]');
    if (b) b.disabled = t.value === String(k8s.wantPort);
  } else if (d.k8ssanf !== undefined) {
    k8s.sanDraft = t.value;
    const b = $('content').querySelector('[data-k8ssan]');
    if (b) b.disabled = t.value === ((k8s.config && k8s.config.tls_san) || []).join(', ');
  } else if (d.kfilter !== undefined && k8s.detail) { k8s.detail.logFilter = t.value; podRefilter(); }
});
$('content').addEventListener('change', (e) => {
  const t = e.target, d = t.dataset, pd = k8s.detail;
  if (!pd) return;
  if (d.klevel !== undefined) { pd.logLevel = t.value; podRefilter(); }
  else if (d.kctr !== undefined) { pd.container = t.value; podLogs(false); render(); }
  else if (d.kprev !== undefined) { pd.previous = t.checked; podLogs(false); render(); }
  else if (d.kfollow !== undefined) { pd.follow = t.checked; if (pd.follow) podConsole().scrollTop = podConsole().scrollHeight; }
});
$('title').addEventListener('click', (e) => {
  if (!e.target.closest('[data-kback]')) return;
  closePod();
  render();
});
document.querySelectorAll('.nav').forEach((n) => n.addEventListener('click', (e) => { if (e.target.closest('[data-view]')) closePod(); }, true));
window.addEventListener('pagehide', () => { if (k8s.detail && k8s.detail.logsOn) send('k8s', { action: 'logsstop' }); });
registerScreen('pods', { render: () => renderK8s('pods') });
registerScreen('services', { render: () => renderK8s('services') });
registerStatusParts({ k8sStopped: () => { k8sCounts(); k8sSide(); } });
registerPane('kubernetes', { draw: kubernetesPane });
