// The status bar, the engine card and its switch, the page's record of the VM state, the out-of-memory
// notices, the listening-ports offer and the docker tools bar.
import { $, btn, cname, esc, fillParts, HOST, icon, ISSUES, isZarvK8s, memText, registerParts, render, send, setHTML,
  setText, shareOn, split, toast, toastPic, ui, VM } from './core.js';
import { prefs } from './prefs.js';
import { show } from './lists.js';
import { kept } from './picking.js';
import { retire } from './toasts.js';
export { registerStatusParts, setVm, engineShown, powerEngine, paintEngine, gb, memTitle, memOut, memFree, memMore,
  oomLine, oomCheck, oomCount, pct, renderStatus, usagePoll, listenToast, publishListening, toolsBar };
// What the status bar and the engine's state call on modules that run after this one, registered by them at
// load: the bar's items, the Resources pane's redraw and the clearing of the cluster's figures.
const sbParts = { updateChip: () => '', pullsItem: () => '', shStatusItem: () => '', ctxItem: () => '',
  renderSettings() {}, k8sStopped() {} };
function registerStatusParts(given) { fillParts(sbParts, given, 'the status bar'); }
function setVm(state, error) {
  if (state && state !== ui.vm) {
    const prev = ui.vm;
    ui.vm = state;
    ui.vmLook = prev === 'asleep' && state === 'booting' ? 'waking' : state;
    document.body.dataset.vm = state;
    renderStatus();
    paintEngine();
    if (ui.view === 'settings' && prefs.tab === 'resources') sbParts.renderSettings();
    if (state !== 'running') { setText($('vm-mem'), '—'); $('vm-meter').style.width = '0'; }
    // A stopped engine has no figures: none of the engine that was stays on screen.
    if (state === 'stopped') {
      for (const id of ['vm-running', 'vm-cpus']) setText($(id), '—');
      sbParts.k8sStopped();
    }
    if (prev === 'stopped' || state === 'stopped') render();
  }
  if (error) toast('error', error);
}
function ownRunning() { return ui.containers.some((c) => c.State === 'running' && !isZarvK8s(c)); }
function engineOn() {
  if (ui.vm === 'stopped') return false;
  if (ownRunning() || prefs.engineOn === true) return true;
  return prefs.engineOn === undefined && ui.containers.length > 0;
}
function setEngineOn(v) {
  if (prefs.engineOn === v) return;
  prefs.engineOn = v;
  send('setpref', { name: 'engineOn', value: v });
}
function engineShown() {
  let shown;
  if (ui.vm === 'stopping') shown = 'stopping';
  else if (ui.vm === 'booting' && ui.wantStart) shown = 'booting';
  else shown = engineOn() ? 'running' : 'stopped';
  return { look: ui.vmLook || ui.vm, on: engineOn(), shown };
}
function powerEngine(action) {
  ui.wantStart = action === 'start';
  setEngineOn(action === 'start');
  send(action);
  paintEngine();
  renderStatus();
  if (ui.view === 'settings' && prefs.tab === 'resources') sbParts.renderSettings();
}
const ENGINE_WORDS = { stopped: 'Off', booting: 'Starting…', running: 'Running', stopping: 'Stopping…' };
function paintEngine() {
  const s = engineShown();
  if (s.shown === 'running' && ownRunning()) setEngineOn(true);
  if (ui.vm === 'running' || ui.vm === 'stopped') ui.wantStart = false;
  const s2 = engineShown();
  document.body.dataset.shown = s2.shown;
  const word = ENGINE_WORDS[s2.shown];
  setText($('vm-state'), word);
  const card = $('vm-card');
  if (document.body.classList.contains('rail')) card.title = `${VM}: ${word}`;
  const b = $('vm-toggle');
  setText(b, s2.shown === 'running' ? 'Stop' : s2.shown === 'booting' ? 'Starting…' : s2.shown === 'stopping' ? 'Stopping…' : 'Start');
  b.className = 'btn full' + (s2.shown === 'running' ? '' : ' primary');
  b.disabled = s2.shown === 'booting' || s2.shown === 'stopping';
  const dot = $('vm-dot');
  dot.className = 'dot' + (s2.shown === 'running' ? ' run live' : s2.shown === 'booting' || s2.shown === 'stopping' ? ' busy' : ui.vm === 'asleep' ? ' asleep' : '');
}

// Memory texts and notices.
const gb = (mib) => Math.round((Number(mib) || 0) / 1024);
function memTitle() {
  const m = ui.mem;
  if (!m.target) return `The ${VM.toLowerCase()} is asleep: it holds no memory`;
  return `In use ${memText(m.used)}. The VM may take up to ${memText(m.target)} right now, and grows as containers need more.`;
}
function memOut() { const m = ui.mem; return m.used > 0 && (m.stall >= 10 || (m.ceiling && m.used / m.ceiling >= 0.95)); }
function memFree() { const m = ui.mem; return `${memText(Math.max(0, m.ceiling - m.used))} free of ${memText(m.ceiling)}`; }
function memMore() { prefs.tab = 'resources'; show('settings'); }
function oomLine(title, sub) { return `<div class="oomline">${icon('memory')}<b>${esc(title)}</b> <span class="muted">${esc(sub)}</span> ${btn('More memory', 'data-memmore')}</div>`; }
function oomWait() { return memOut() ? 'Slow because the VM is out of memory · ' + memFree() : ''; }
function oomToast(title, sub) {
  const t = document.createElement('div');
  t.className = 'toast error oom';
  t.setAttribute('role', 'alert');
  t.innerHTML = `<div class="txt"><b class="t"></b><span class="sub"></span><div class="links"><button class="btn sm" data-more-mem>More memory</button></div></div>`;
  t.querySelector('.t').textContent = title;
  t.querySelector('.sub').textContent = sub;
  t.querySelector('[data-more-mem]').onclick = () => { t.remove(); memMore(); };
  $('toasts').appendChild(t);
  retire(t, 15000);
  setTimeout(() => t.remove(), 15000);
}
const oomSeen = new Set();
let oomFirst = true, oomKills = null;
function oomCheck() {
  for (const c of ui.containers) {
    if (c.State !== 'exited' || !c.ZarvOOMKilled) continue;
    const k = c.Id + '@' + c.ZarvFinishedAt;
    if (oomSeen.has(k)) continue;
    oomSeen.add(k);
    if (!oomFirst) oomToast(cname(c) + ' ran out of memory', 'and was stopped. The VM has ' + memText(ui.mem.ceiling) + '.');
  }
  oomFirst = false;
}
function oomCount(kills) {
  if (kills == null) return;
  if (oomKills != null && kills > oomKills) {
    setTimeout(() => { if (!document.querySelector('.toast.oom')) oomToast('Linux stopped a process for memory', `The VM has ${memText(ui.mem.ceiling)}; ${memFree()}.`); }, 1500);
  }
  oomKills = kills;
}

// The status bar.
function pct(v) {
  v = Number(v) || 0;
  if (v === 0) return '0%';
  if (v >= 10) return Math.round(v) + '%';
  if (v >= 0.1) return v.toFixed(1) + '%';
  return Number(v.toPrecision(1)) + '%';
}
function renderStatus() {
  const s = ui.status || {}, items = [];
  items.push(`<span class="sb-ver">${icon('cube')} Zarv ${esc(s.version || '')}${s.dev ? ` <span class="devtag" title="${esc(s.app || 'Zarv')}: its own engine, containers and settings">DEV</span>` : ''}</span>`);
  if (ui.usage) {
    const u = ui.usage, cores = Math.max(1, Number(u.cores) || 1);
    const parts = (u.parts || []).map((p) => `${p.name}${p.n > 1 ? ` (${p.n} processes)` : ''}: ${memText((p.mem || 0) / 1048576)} · ${pct((p.cpu || 0) / cores)} CPU`);
    const tip = [`What Zarv's window uses on this ${HOST}, not counting the ${VM}:`].concat(parts, [`CPU is a share of all ${cores} cores: 100% would be every core busy.`]).join('\n');
    items.push(`<span title="${esc(tip)}">${esc(memText((u.mem || 0) / 1048576))} · ${esc(pct((u.cpu || 0) / cores))} CPU</span>`);
  }
  const chip = sbParts.updateChip();
  if (chip) items.push(chip);
  const pl = sbParts.pullsItem();
  if (pl) items.push(pl);
  const right = [];
  const si = shareOn() ? sbParts.shStatusItem() : '';
  if (si) right.push(si);
  const sh = engineShown().shown;
  const dotc = sh === 'running' ? (ui.vm === 'asleep' ? 'asleep' : 'run') : sh === 'booting' || sh === 'stopping' ? 'busy' : '';
  const vmw = sh === 'running' ? `${VM} running` : sh === 'booting' ? 'Starting…' : sh === 'stopping' ? 'Stopping…' : `${VM} off`;
  right.push(`<button data-engine-sw title="${sh === 'running' ? 'Stop the engine' : 'Start the engine'}"><span class="dot ${dotc}"></span>${vmw}</button>`);
  if (ui.vm === 'running') {
    const cs = kept('containers');
    right.push(`<button data-status-go="containers">${cs.filter((c) => c.State === 'running').length} of ${cs.length} running</button>`);
    if (ui.mem.ceiling && ui.mem.used) {
      if (memOut()) right.push(`<button class="memfull" data-memmore title="${esc(memTitle() + '. Give the VM more memory in Settings → Resources')}">${icon('memory')} Memory full · ${memText(ui.mem.used)} of ${gb(ui.mem.ceiling)} GB</button>`);
      else right.push(`<span title="${esc(memTitle())}">${memText(ui.mem.used)} of ${gb(ui.mem.ceiling)} GB</span>`);
    }
  }
  const k8s = ui.containers.find((c) => isZarvK8s(c) && c.State === 'running');
  if (k8s) right.push(`<span><svg viewBox="0 0 24 24" class="ico"><path d="${K8S_LOGO}"/></svg> Kubernetes ${esc(split(k8s.Image || '').tag.replace(/-k3s\d*$/, ''))}</span>`);
  const ctx = sbParts.ctxItem();
  if (ctx) right.push(ctx);
  right.push(`<button data-open-site="${esc(ISSUES)}" title="Send an idea or report a bug on GitHub">${icon('chat')} Feedback</button>`);
  const dot = '<span class="fs">·</span>';
  setHTML($('statusbar'), items.join(dot) + '<span class="gap"></span>' + right.join(dot));
}
function usagePoll() { if (!document.hidden) send('usage'); }
setInterval(usagePoll, 5000);

// Listening ports.
function listenRow(c) {
  const pairs = ui.listening.get(c.Id);
  if (c.State !== 'running' || !pairs || !pairs.length) return '';
  const targets = pairs.map((p) => (p.host_port ? 'localhost:' + p.host_port : 'a free port')).join(', ');
  return `Listening on ${esc(pairs.map((p) => p.container_port).join(', '))} <button class="link" data-listenpub="${esc(c.Id)}" title="${esc(targets)}">Publish</button>`;
}
function listenToast(e) {
  const pairs = e.ports || [];
  const targets = pairs.map((p) => (p.host_port ? 'localhost:' + p.host_port : 'a free port')).join(', ');
  const t = document.createElement('div');
  t.className = 'toast ok listen';
  t.dataset.listen = e.id;
  t.setAttribute('role', 'status');
  t.style.setProperty('--life', '15000ms');
  t.innerHTML = toastPic(false) + '<div class="txt"><span class="t"></span><div class="links"><button class="btn sm primary" data-pub></button></div></div><i class="life"></i>';
  t.querySelector('.t').textContent = `${e.name} is listening on ${pairs.map((p) => p.container_port).join(', ')}`;
  t.querySelector('[data-pub]').textContent = 'Publish on ' + targets;
  t.querySelector('[data-pub]').onclick = () => publishListening(e.id);
  $('toasts').appendChild(t);
  retire(t, 15000);
}
function publishListening(id) {
  document.querySelectorAll('.toast.listen').forEach((t) => { if (t.dataset.listen === id) t.remove(); });
  const pairs = ui.listening.get(id);
  if (!pairs || !pairs.length) return;
  ui.listening.delete(id);
  send('ports', { id, ports: pairs.map((p) => ({ container_port: p.container_port, host_port: p.host_port || 0, proto: 'tcp', host_ip: '' })) });
  render();
}

// The docker tools bar.
function toolsBar(e) {
  let bar = document.querySelector('.toolsbar');
  if (e.state === 'done') { if (bar) bar.remove(); toast('ok', 'Docker tools are ready'); return; }
  if (!bar) { bar = document.createElement('div'); bar.className = 'toolsbar'; bar.setAttribute('role', 'status'); document.body.appendChild(bar); }
  if (e.state === 'error') {
    bar.innerHTML = `<b>Couldn't set up the Docker tools</b><p class="muted t"></p><button class="btn sm primary" data-retry>Retry</button>`;
    bar.querySelector('.t').textContent = e.error || '';
    bar.querySelector('[data-retry]').onclick = () => { send('toolsretry'); bar.innerHTML = 'Setting up Docker tools…'; };
    return;
  }
  const count = Math.max(1, Number(e.count) || 1);
  const overall = Math.round((((Number(e.index) || 1) - 1) * 100 + (Number(e.pct) || 0)) / count);
  bar.innerHTML = `<b>Setting up Docker tools… ${overall}%</b><div class="muted t"></div><div class="progress"><div class="bar"><i style="width:${overall}%"></i></div></div>`;
  bar.querySelector('.t').textContent = `${e.file || ''} (${e.index} of ${e.count})`;
}
registerParts({ renderStatus });
