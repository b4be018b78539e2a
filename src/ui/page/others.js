// Small stand-ins for the screens whose own regions come with the container pages, pulls, sharing,
// Kubernetes, scanning, import and diagnostics: enough for the lists and the run flow to lean on.
function stopReason(c) { const e = ui.startErr[c.Id]; return e ? { text: e, kind: '' } : null; }
function renderShare() { morph($('content'), '<div class="empty" data-key="share"><div class="art">' + icon('globe') + '</div><h2>Share</h2><p>Public links come with the Share screen.</p></div>'); }
