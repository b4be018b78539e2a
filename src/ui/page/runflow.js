// The run flow, the ports editor and the container dialogs.
import { $, alertIco, cname, esc, fillParts, HOST, ibtn, icon, isZarvK8s, localUrl, msText, render, send, short, split,
  statusText, toast, ui } from './core.js';
import { prefs } from './prefs.js';
import { show, showMenu } from './lists.js';
import { isUp, projectAction, projectOf } from './containers.js';
import { viewContainer } from './detail.js';
export { registerRunParts, repoOf, dialog, alertBox, confirmRemove, runImage, runBtn, runHold, runWatchCheck,
  runTipFailed, quickFail, askWhy, containerAction, projectAsk, openPorts, openMenu };
// What the run flow calls on modules that run after this one, registered by them at load: the image's
// needs, why a container stopped, and the moment to ask for a star.
const runParts = { needsFor: () => null, probedFresh: () => true, probeNeeds() {}, needOpen() {}, stopReason: () => null,
  starMoment() {} };
function registerRunParts(given) { fillParts(runParts, given, 'the run flow'); }
const RUN_SAY = 3000, RUN_WATCH = 10000;
const K8S_IMAGES = /^(docker\.io\/|index\.docker\.io\/|registry-1\.docker\.io\/)?(rancher\/k3s|k3s|kindest\/node|rancher\/k3d-[A-Za-z0-9_-]+|kicbase\/stable|gcr\.io\/k8s-minikube\/kicbase)$/;
const repoOf = (name) => split(name).repo;
const isK8sImage = (name) => K8S_IMAGES.test(repoOf(name));

// A dimmed layer holding one dialog; Escape and a click on the layer close it.
function dialog(html, cls, onKey) {
  const d = document.createElement('div');
  d.className = 'dim';
  d.innerHTML = `<div class="alert ${cls || ''}" role="alertdialog" aria-modal="true">${html}</div>`;
  const close = () => { d.remove(); document.removeEventListener('keydown', key, true); };
  const key = (e) => { if (e.key === 'Escape') { e.stopPropagation(); close(); } else if (onKey) onKey(e); };
  d.addEventListener('click', (e) => { if (e.target === d) close(); });
  document.addEventListener('keydown', key, true);
  document.body.appendChild(d);
  d.close = close;
  return d;
}
// buttons: [label, fn, style, focus]
function alertBox(kind, titleHtml, textHtml, buttons) {
  const bs = buttons.map(([label, , style], i) => `<button class="btn ${style || ''}" data-i="${i}">${esc(label)}</button>`).join('');
  const d = dialog(`${alertIco(kind)}<div class="body"><h2>${titleHtml}</h2>${textHtml ? `<p>${textHtml}</p>` : ''}</div><div class="btns"><span class="end">${bs}</span></div>`);
  d.querySelectorAll('[data-i]').forEach((b) => { b.onclick = () => { const fn = buttons[Number(b.dataset.i)][1]; d.close(); if (fn) fn(); }; });
  const f = buttons.findIndex((b) => b[3]);
  (d.querySelector(`[data-i="${f >= 0 ? f : buttons.length - 1}"]`) || d.querySelector('button')).focus();
  return d;
}
// confirmRemove(title, note, label, go, kind): title and note are the page's own texts, names escaped by the caller.
function confirmRemove(title, note, label, go, kind) {
  const k = /^(Remove|Delete|Clear)/.test(label) ? 'remove' : 'warn';
  const d = alertBox(k, esc(title), note, [['Cancel', null, ''], [label, go, kind || 'danger']]);
  d.querySelector('[data-i="0"]').focus();
  return d;
}

function runImage(name, env) {
  if (isK8sImage(name)) return k8sRunNote(name);
  if (ui.running.has(name)) return;
  if (!env && !runParts.needsFor(name) && !runParts.probedFresh(name)) return runParts.probeNeeds(name);
  if (!env && runParts.needsFor(name)) return runParts.needOpen(name);
  ui.running.add(name);
  send('run', { name, value: env || [] });
  if (ui.view === 'images') render();
}
function runBtn(name) {
  const watching = [...ui.runWatch.values()].some((w) => w.image === name && !w.said);
  if (ui.running.has(name) || watching) return ibtn('spinner', 'Starting…', 'disabled', 'go rolling');
  const id = ui.launched.get(name), c = id && ui.containers.find((x) => x.Id === id);
  if (c && c.State === 'running') {
    return `<button class="btn sm quiet run-up" data-live="${esc(c.Id)}" data-detail="${esc(c.Id)}" title="Open ${esc(cname(c))}">${esc(statusText(c))}</button>` +
      ibtn('stop', 'Stop ' + cname(c), `data-c="stop" data-id="${esc(c.Id)}"`, 'halt');
  }
  const open = ui.need && ui.need.image === name;
  return ibtn('play', 'Run', `data-run="${esc(name)}" aria-expanded="${!!open}"`, 'go');
}
function runHold(image, text, id, ms) {
  ui.runWatch.set(id, { image, text, ms, said: false });
  setTimeout(() => runSay(id), RUN_SAY);
  setTimeout(() => { ui.runWatch.delete(id); }, RUN_WATCH);
  if (ui.view === 'images') render();
}
function runSay(id) {
  const w = ui.runWatch.get(id);
  if (!w || w.said) return;
  w.said = true;
  if (ui.view === 'images') render();
  if (!runTip(w.image, w.text, id)) toast('ok', w.text, '', id);
  const c = ui.containers.find((x) => x.Id === id);
  if (c) runParts.starMoment('Zarv started ' + cname(c) + (w.ms ? ' in ' + msText(w.ms) : '') + '.');
}
function runWatchCheck() {
  for (const [id, w] of [...ui.runWatch]) {
    const c = ui.containers.find((x) => x.Id === id);
    if (!c || ['running', 'created', 'restarting', 'paused'].includes(c.State)) continue;
    ui.runWatch.delete(id);
    const name = cname(c);
    const secs = c.ZarvFinishedAt && c.ZarvStartedAt ? Math.max(1, Math.round(c.ZarvFinishedAt - c.ZarvStartedAt)) : null;
    const said = w.said;
    w.said = true;
    if (ui.view === 'images') render();
    const clean = !(Number(c.ZarvExitCode) || 0) && c.State !== 'dead' && !ui.startErr[id];
    if (clean) { if (!said && !runTip(w.image, name + ' ran and finished', id)) toast('ok', name + ' ran and finished', '', id); continue; }
    askWhy(c);
    const text = name + ' stopped' + (secs ? ` after ${secs} s` : '');
    const tip = document.querySelector('.run-tip');
    if (!said && runTip(w.image, text, id)) { const t = document.querySelector('.run-tip'); t.classList.add('fail'); t.setAttribute('role', 'alert'); runTipFailed(id); }
    else if (!tip || tip.dataset.id !== id) toast('error', text + ' with an error.', '', id, '', true);
  }
}
let tipTimer = null;
function runTip(image, text, id) {
  if (ui.view !== 'images') return false;
  const anchor = [...document.querySelectorAll('[data-run], [data-c="stop"]')].find((b) => b.dataset.run === image || b.dataset.id === id);
  const area = $('content').getBoundingClientRect();
  if (!anchor) return false;
  const r = anchor.getBoundingClientRect();
  if (!r.height || r.top < area.top || r.bottom > area.bottom) return false;
  document.querySelectorAll('.run-tip').forEach((t) => t.remove());
  const t = document.createElement('div');
  t.className = 'run-tip'; t.dataset.id = id; t.setAttribute('role', 'status');
  t.innerHTML = `${icon('confetti')}<span class="tt"></span><button class="link" data-tiplink="view">View container</button>`;
  t.querySelector('.tt').textContent = text;
  t.addEventListener('click', (e) => { const l = e.target.closest('[data-tiplink]'); if (!l) return; t.remove(); viewContainer(id, l.dataset.tiplink === 'logs' ? 'logs' : null, l.dataset.tiplink === 'fix'); });
  document.body.appendChild(t);
  const place = () => {
    if (!t.isConnected) return;
    const a = anchor.isConnected ? anchor.getBoundingClientRect() : null;
    const box = $('content').getBoundingClientRect();
    if (!a || !a.height || a.top < box.top || a.bottom > box.bottom) { t.remove(); return; }
    t.style.left = a.left + 'px'; t.style.top = (a.top + a.height / 2) + 'px';
    requestAnimationFrame(place);
  };
  place();
  clearTimeout(tipTimer);
  tipTimer = setTimeout(() => t.remove(), 8000);
  return true;
}
function runTipFailed(id) {
  const t = document.querySelector('.run-tip');
  if (!t || t.dataset.id !== id) return;
  const c = ui.containers.find((x) => x.Id === id);
  const why = c ? runParts.stopReason(c) : null;
  clearTimeout(tipTimer);
  tipTimer = setTimeout(() => t.remove(), 15000);
  t.classList.add('fail'); t.setAttribute('role', 'alert');
  if (!why) return;
  t.innerHTML = `${icon('warning')}<span class="tt"><b></b> stopped<span class="why"></span></span><button class="link" data-tiplink="${why.kind === 'env' ? 'fix' : 'view'}">${why.kind === 'env' ? 'Set it and start' : 'See why'}</button> · <button class="link" data-tiplink="logs">Logs</button>`;
  t.querySelector('b').textContent = c ? cname(c) : '';
  if (why.short) t.querySelector('.why').textContent = ': ' + why.short;
}
function quickFail(c) {
  const code = Number(c.ZarvExitCode) || 0;
  if (code && !c.ZarvOOMKilled && c.ZarvStartedAt && c.ZarvFinishedAt && c.ZarvFinishedAt - c.ZarvStartedAt <= 30) return true;
  return c.State !== 'running' && !!ui.startErr[c.Id];
}
function askWhy(c) {
  if (!quickFail(c) || ui.startErr[c.Id]) return;
  const w = ui.why.get(c.Id);
  if (w && w.at === c.ZarvFinishedAt) return;
  ui.why.set(c.Id, { at: c.ZarvFinishedAt, lines: w ? w.lines : null });
  send('lastlogs', { id: c.Id });
}
function k8sRunNote(image) {
  const on = ui.containers.some((c) => isZarvK8s(c) && c.State === 'running');
  const note = esc(image) + ' is a whole Kubernetes cluster in a container. ' + (on ? "Zarv's own, <span class=\"mono\">zarv-k8s</span>, is on, so another copy isn't needed." : "Turn on Zarv's in Settings → Kubernetes instead of starting a copy.");
  alertBox('info', 'This is Kubernetes. Zarv runs it for you', note, [['Cancel', null, ''], on ? ['Open Pods', () => show('pods'), 'primary', true] : ['Turn on Kubernetes', () => { prefs.tab = 'kubernetes'; show('settings'); }, 'primary', true]]);
}

function containerAction(action, id) {
  const c = ui.containers.find((x) => x.Id === id);
  // A start or stop shows at once, and ends with the container's state as the next list has it (a start
  // that exits at once ends as exited, with its code); the timer only ends a wait that no list ever settles.
  if (action === 'start' || (action === 'stop' && !(c && isZarvK8s(c)))) {
    const was = ui.starting.get(id);
    if (was) clearTimeout(was.timer);
    ui.starting.set(id, { kind: action, finished: c ? c.ZarvFinishedAt : undefined, timer: setTimeout(() => { ui.starting.delete(id); render(); }, 20000) });
    if (ui.view === 'containers') render();
  }
  if (c && isZarvK8s(c) && action === 'stop') {
    return confirmRemove('Stop Kubernetes?', '<span class="mono">zarv-k8s</span> is Zarv\'s Kubernetes cluster. Stopping it turns Kubernetes off, and its pods stop until it starts again.', 'Stop', () => send('container', { action, id }));
  }
  if (c && isZarvK8s(c) && action === 'remove') {
    return confirmRemove("Remove Kubernetes' container?", '<span class="mono">zarv-k8s</span> is Zarv\'s Kubernetes cluster. Removing it turns Kubernetes off. The cluster\'s data stays in the <span class="mono">zarv-k8s</span> volume; Delete cluster in Settings → Kubernetes removes everything.', 'Remove', () => send('container', { action, id }));
  }
  if (action !== 'remove') return send('container', { action, id });
  const name = c ? cname(c) : short(id);
  confirmRemove(`Remove ${name}?`, (c && isUp(c) ? "It's stopped and deleted" : "It's deleted") + ', with its files and unnamed volumes. Named volumes stay.', 'Remove', () => send('container', { action: 'remove', id }));
}
function projectAsk(project, action, members) {
  members = members || ui.containers.filter((c) => projectOf(c) === project);
  if (action !== 'remove') return projectAction(project, action, members);
  const n = members.length;
  confirmRemove(`Remove ${project}?`, 'Its ' + (n === 1 ? 'container is' : n + ' containers are') + ' stopped and deleted, with their files. Named volumes stay.', 'Remove all', () => projectAction(project, 'remove', members));
}

// The ports editor.
function openPorts(id) {
  const c = ui.containers.find((x) => x.Id === id);
  if (!c) return;
  const seen = new Set();
  let rows = [];
  for (const p of c.Ports || []) {
    if (!p.PublicPort) continue;
    const k = p.PublicPort + '/' + (p.Type || 'tcp');
    if (seen.has(k)) continue;
    seen.add(k);
    rows.push({ host: String(p.PublicPort), ctr: String(p.PrivatePort), proto: p.Type || 'tcp' });
  }
  if (!rows.length) rows = [{ host: '', ctr: '', proto: 'tcp' }];
  const d = dialog('', 'wide ports');
  const box = d.querySelector('.alert');
  const read = () => { rows = [...box.querySelectorAll('.prow[data-r]')].map((r) => ({ host: r.querySelector('.ph').value, ctr: r.querySelector('.pc').value, proto: r.querySelector('select').value })); };
  const draw = () => {
    box.innerHTML = `${alertIco('info')}<div class="body"><h2></h2><p>Port on your ${HOST} (localhost) → port inside the container. Leave the ${HOST} side empty to pick a free one.${c.State === 'running' ? ' The container keeps running.' : ''}</p>` +
      `<div class="prow head"><span>Mac</span><span></span><span>Container</span><span>Protocol</span><span></span></div>` +
      rows.map((r, i) => `<div class="prow" data-r="${i}"><input class="ph" inputmode="numeric" placeholder="auto" value="${esc(r.host)}"><span>→</span><input class="pc" inputmode="numeric" placeholder="80" value="${esc(r.ctr)}"><select><option${r.proto === 'tcp' ? ' selected' : ''}>tcp</option><option${r.proto === 'udp' ? ' selected' : ''}>udp</option></select><button class="ibtn quiet" data-x="${i}" aria-label="Remove this port" title="Remove this port">${icon('x')}</button></div>`).join('') +
      `</div><div class="btns"><button class="btn" data-add>Add port</button><span class="end"><button class="btn" data-cancel>Cancel</button><button class="btn primary" data-save>Save</button></span></div>`;
    box.querySelector('h2').textContent = 'Ports for ' + cname(c);
    const f = box.querySelector('.ph');
    if (f) f.focus();
  };
  box.addEventListener('click', (e) => {
    if (e.target.closest('[data-add]')) { read(); rows.push({ host: '', ctr: '', proto: 'tcp' }); draw(); }
    else if (e.target.closest('[data-x]')) { read(); rows.splice(Number(e.target.closest('[data-x]').dataset.x), 1); draw(); }
    else if (e.target.closest('[data-cancel]')) d.close();
    else if (e.target.closest('[data-save]')) {
      read();
      const out = [];
      for (const r of rows) {
        const h = r.host.trim(), p = r.ctr.trim();
        if (!h && !p) continue;
        if (!/^\d+$/.test(p) || Number(p) < 1 || Number(p) > 65535) return toast('error', `Container port "${p}" is not a port number (1–65535).`);
        if (h && (!/^\d+$/.test(h) || Number(h) > 65535)) return toast('error', `Mac port "${h}" is not a port number (1–65535).`);
        out.push({ container_port: Number(p), host_port: h ? Number(h) : 0, proto: r.proto, host_ip: '' });
      }
      send('ports', { id, ports: out });
      d.close();
    }
  });
  draw();
}

// A container's or a Compose project's row menu.
function openMenu(button, id, project) {
  if (project) {
    const members = ui.containers.filter((c) => (c.Labels || {})['com.docker.compose.project'] === project);
    return showMenu(button, [['Restart all', () => projectAsk(project, 'restart', members)], ['Remove project', () => projectAsk(project, 'remove', members), true]]);
  }
  const c = ui.containers.find((x) => x.Id === id);
  if (!c) return;
  const items = [];
  const u = c.State === 'running' && (c.Ports || []).some((p) => p.PublicPort) ? localUrl(c) : '';
  if (u) items.push(['Open ' + u.replace(/^https?:\/\//, ''), () => send('open', { name: u })]);
  items.push(['Ports…', () => openPorts(c.Id)]);
  if (c.State === 'running') items.push(['Pause', () => containerAction('pause', c.Id)]);
  if (c.State === 'paused') items.push(['Resume', () => containerAction('unpause', c.Id)]);
  if (!isZarvK8s(c)) items.push(['Remove', () => containerAction('remove', c.Id), true]);
  showMenu(button, items);
}
