// Small stand-ins for the screens whose own regions come with the container pages, pulls, builds, sharing,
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
function stopReason(c) { const e = ui.startErr[c.Id]; return e ? { text: e, kind: '' } : null; }
function renderShare() { morph($('content'), '<div class="empty" data-key="share"><div class="art">' + icon('globe') + '</div><h2>Share</h2><p>Public links come with the Share screen.</p></div>'); }
function renderK8s(v) { morph($('content'), `<div class="empty" data-key="k8s-${v}"><div class="art">${icon(v)}</div><h2>${v === 'pods' ? 'Pods' : 'Services'}</h2><p>Turn on Kubernetes in Settings → Kubernetes.</p></div>`); }
function renderBuilds() { if (!ui.bl.items || !ui.bl.items.length) return renderEmpty('builds'); morph($('content'), `<div class="nomatch" data-key="builds">${ui.bl.items.length} builds</div>`); }
function layersView(layers) { return layers ? `<p class="muted">${esc(Array.isArray(layers) ? layers.length : 0)} layers</p>` : '<p class="muted">Loading…</p>'; }
function scanView() { return '<p class="muted">Scanning comes with the Security tab.</p>'; }
function detailsDialog(text, op) { alertBox('error', 'Details', `<span class="mono">${esc(op)}</span><br>${esc(text)}`, [['OK', null, 'primary', true]]); }
const diag = { copyOp: '', copyText: '' };
function diagCopy(text, op) { diag.copyText = text; diag.copyOp = op; }
function renderImportStrip() {}
