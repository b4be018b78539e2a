// Stands in for the window's message handler and event delivery when the page runs in a browser against
// the test bridge: each page message is one POST /msg, each server-sent event one zarv.on call.
// Messages wait until the event stream is open, so no answer is sent before the page can hear it.
(() => {
  const sent = [];
  let chain = null;
  let opened;
  const open = new Promise((resolve) => { opened = resolve; });
  chain = open;
  window.__zarvSent = sent;
  window.webkit = {
    messageHandlers: {
      zarv: {
        postMessage(text) {
          sent.push(String(text));
          chain = chain.then(() => fetch('/msg', { method: 'POST', headers: { 'content-type': 'application/json' }, body: String(text) })).catch(() => {});
        },
      },
    },
  };
  const events = new EventSource('/events');
  events.onopen = () => opened();
  events.onmessage = (m) => {
    let e;
    try { e = JSON.parse(m.data); } catch (_) { return; }
    if (window.zarv) window.zarv.on(e);
  };
})();
