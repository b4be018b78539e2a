// Small stand-ins for the screens whose own regions come with the container pages, pulls, builds,
// Kubernetes, scanning, import and diagnostics: enough for the lists and the run flow to lean on.
function stopReason(c) { const e = ui.startErr[c.Id]; return e ? { text: e, kind: '' } : null; }
function renderBuilds() { if (!ui.bl.items || !ui.bl.items.length) return renderEmpty('builds'); morph($('content'), `<div class="nomatch" data-key="builds">${ui.bl.items.length} builds</div>`); }
function layersView(layers) { return layers ? `<p class="muted">${esc(Array.isArray(layers) ? layers.length : 0)} layers</p>` : '<p class="muted">Loading…</p>'; }
