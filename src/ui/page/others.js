// Small stand-ins for the screens whose own regions come with the container pages, pulls, sharing,
// Kubernetes, scanning, import and diagnostics: enough for the lists and the run flow to lean on.
function openDetail(id) { ui.detail = { id, tab: ui.openTab || 'info' }; ui.openTab = null; render(); }
function closeDetail(quiet) { ui.detail = null; if (!quiet) render(); }
function viewContainer(id, tab) {
  if (ui.view !== 'containers') show('containers');
  ui.openTab = tab || null;
  openDetail(id);
}
function renderDetail() {
  const c = ui.containers.find((x) => x.Id === ui.detail.id);
  if (!c) { ui.detail = null; return renderContainers(); }
  setHTML($('title'), `<button class="link" data-back>Containers</button> › ${esc(cname(c))}`);
  const labels = Object.entries(c.Labels || {}).map(([k, v]) => `<span class="mono">${esc(k)}</span><span class="mono">${esc(v)}</span>`).join('');
  const listen = listenRow(c);
  morph($('content'), `<div class="detail" data-key="detail:${esc(c.Id)}"><div class="namecell" style="padding:16px 0">${tile(c.icon, 'cube')}<div class="nm"><b>${esc(cname(c))}</b><span class="sub">${esc(refLabel(c.Image || ''))} · ${statusPill(c)}</span></div></div>` +
    `<div class="kv"><span>ID</span><span class="mono">${esc(short(c.Id))}</span><span>Image</span><span>${esc(c.Image || '')}</span><span>Ports</span><span>${ports(c) || listen || '—'}</span><span>Command</span><span class="mono">${esc(c.Command || '')}</span>${labels}</div></div>`);
}
const needsFor = () => null;
const probedFresh = () => true;
function probeNeeds(name) { runImage(name, []); }
function needOpen() {}
function needClose() { ui.need = null; }
function gotNeeds() {}
function stopReason(c) { const e = ui.startErr[c.Id]; return e ? { text: e, kind: '' } : null; }
const pulling = (name) => (ui.pulls || []).some((p) => p.name === name && p.phase !== 'done' && p.phase !== 'error');
function pullRef(ref) { if (!ref) return; ui.pulls = (ui.pulls || []).filter((p) => p.name !== ref).concat([{ name: ref, phase: 'pulling', pct: null, t0: Date.now() }]); send('pull', { name: ref }); render(); }
function pullEvent(e) {
  const p = (ui.pulls || []).find((x) => x.name === e.name);
  if (!p) return;
  if (e.error) { p.phase = 'error'; p.error = e.error; }
  else if (e.pct != null) p.pct = e.pct;
  if (e.status) p.status = e.status;
  if (ui.view === 'images') render();
}
function pullDone(name) { const p = (ui.pulls || []).find((x) => x.name === name); if (p) { p.phase = 'done'; p.endedAt = Date.now(); } }
function pullRow(p) {
  const bar = p.phase === 'error' ? `<span class="err">${esc(p.error)}</span>` : `<div class="progress"><div class="bar${p.pct == null ? ' unknown' : ''}"><i style="width:${Number(p.pct) || 0}%"></i></div>${p.pct == null ? '' : Math.round(p.pct) + '%'}</div>`;
  return `<tr class="muted" data-key="pull:${esc(p.name)}"><td class="pick"></td><td data-fill><div class="namecell">${tile(null, 'download')}<div class="nm"><b>${esc(p.name)}</b><span class="sub">${esc(p.status || 'Pulling…')}</span></div></div></td><td>${bar}</td><td class="acts"></td></tr>`;
}
function openPull() {
  const d = dialog(`${alertIco('info')}<div class="body"><h2>Pull an image</h2><input class="pullref" placeholder="alpine:latest" style="width:100%"></div><div class="btns"><span class="end"><button class="btn" data-c>Cancel</button><button class="btn primary" data-p>Pull</button></span></div>`);
  const inp = d.querySelector('.pullref');
  const go = () => { const v = inp.value.trim(); d.close(); if (v) pullRef(v); };
  d.querySelector('[data-c]').onclick = () => d.close();
  d.querySelector('[data-p]').onclick = go;
  inp.addEventListener('keydown', (e) => { if (e.key === 'Enter') go(); });
  inp.focus();
}
function closePull() {}
function renderShare() { morph($('content'), '<div class="empty" data-key="share"><div class="art">' + icon('globe') + '</div><h2>Share</h2><p>Public links come with the Share screen.</p></div>'); }
function renderK8s(v) { morph($('content'), `<div class="empty" data-key="k8s-${v}"><div class="art">${icon(v)}</div><h2>${v === 'pods' ? 'Pods' : 'Services'}</h2><p>Turn on Kubernetes in Settings → Kubernetes.</p></div>`); }
function scanView() { return '<p class="muted">Scanning comes with the Security tab.</p>'; }
function detailsDialog(text, op) { alertBox('error', 'Details', `<span class="mono">${esc(op)}</span><br>${esc(text)}`, [['OK', null, 'primary', true]]); }
const diag = { copyOp: '', copyText: '' };
function diagCopy(text, op) { diag.copyText = text; diag.copyOp = op; }
function renderImportStrip() {}
