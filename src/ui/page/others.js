// A small stand-in for the stop-reason panel of a stopped container, which comes with its own region.
function stopReason(c) { const e = ui.startErr[c.Id]; return e ? { text: e, kind: '' } : null; }
