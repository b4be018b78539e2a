// Which engine `docker build` uses: the question asked once when another engine is found, and the
// Settings → Builds pane. The engine's name comes from the app and enters the page through esc().
import { $, alertIco, esc, send, size, ui } from './core.js';
import { registerPane, renderSettings, srow } from './settings.js';
export { buildAsk, buildsPane };

function buildAsk(engine) {
  if ($('bw-dlg')) return;
  if (document.querySelector('[aria-labelledby="welcome-title"]')) { ui.bwAsk = engine; return; }
  const e = engine ? esc(engine) : 'Docker';
  const d = document.createElement('div');
  d.className = 'dim';
  d.id = 'bw-dlg';
  d.innerHTML = `<div class="alert" role="dialog" aria-modal="true" aria-labelledby="bw-h">${alertIco('info')}<div class="body">` +
    `<h2 id="bw-h">You already have ${e}. Which should build your images?</h2>` +
    `<p class="bw-opt"><b>Keep building with Docker.</b> Nothing changes: <code>docker build</code> builds where it does now, and the images stay in ${e}.</p>` +
    `<p class="bw-opt"><b>Build with Zarv.</b> <code>docker build</code> and <code>docker compose build</code> run on Zarv, and the images are in Zarv. ${e} won't see them; run them with Zarv.</p>` +
    '<p class="bw-later muted">You can switch any time in Settings → Builds.</p></div>' +
    '<div class="btns"><span class="end"><button class="btn" data-bwpick="zarv">Build with Zarv</button><button class="btn primary" data-bwpick="docker">Keep building with Docker</button></span></div></div>';
  const pick = (v) => {
    d.remove();
    document.removeEventListener('keydown', key, true);
    ui.bw = Object.assign({}, ui.bw, { with: v, ask: false });
    send('buildwith', { value: v });
    renderSettings();
  };
  const key = (ev) => { if (ev.key === 'Escape') { ev.stopPropagation(); pick('docker'); } };
  d.addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-bwpick]');
    if (b) pick(b.dataset.bwpick);
    else if (ev.target === d) pick('docker');
  });
  document.addEventListener('keydown', key, true);
  document.body.appendChild(d);
  d.querySelector('[data-bwpick="docker"]').focus();
}

function builderPref() {
  const img = ui.builderImage, vol = ui.builderVolume;
  if (!img && !vol) return srow("Zarv's builder", "Not set up yet. It's made on your first build, which downloads BuildKit (about 110 MB) once.", '');
  const parts = [];
  if (img) parts.push(`BuildKit (${esc(size(img.Size))})`);
  if (vol) parts.push('its build cache');
  const busy = !!ui.bwPruning;
  return srow("Zarv's builder", parts.join(' and ') + ". Not listed in Images or Volumes: it's docker build's machinery.",
    `<button class="btn sm" data-buildprune${busy ? ' disabled' : ''}>${busy ? 'Clearing…' : 'Clear build cache'}</button>`);
}
function buildsPane() {
  const s = ui.bw;
  if (!s) return '<section><h2>Builds</h2><p class="muted">Loading…</p></section>';
  if (s.error) return `<section><h2>Builds</h2><p class="muted">${esc(s.error)}</p></section>`;
  const e = s.engine ? esc(s.engine) : '';
  const zarv = s.with === 'zarv';
  const desc = zarv
    ? '<code>docker build</code> and <code>docker compose build</code> run on Zarv, and the images are in Zarv, whichever engine docker uses.' + (e ? ` ${e} doesn't see them.` : '')
    : '<code>docker build</code> builds wherever docker points' + (e ? `, so ${e}'s builds stay in ${e}` : '') + '. When docker uses Zarv, builds run on Zarv.';
  let html = '<section><h2>Builds</h2>' + srow('Build with', desc,
    `<div class="seg" role="group" aria-label="Build with"><button data-bw="docker" aria-pressed="${!zarv}">Docker</button><button data-bw="zarv" aria-pressed="${zarv}">Zarv</button></div>`);
  if (zarv && !s.ready) html += '<p class="muted">Zarv sets up its builder once its engine is running, and builds go to it from then on.</p>';
  else if (zarv && !s.taken) html += '<p class="muted">Another builder has been picked for <code>docker build</code> since (<code>docker buildx use</code>). Choose Zarv again to build on Zarv.</p>';
  html += builderPref();
  html += '<p class="muted"><code>zarv build</code> always builds on Zarv. A switch applies at once, in terminals already open too. Switching back to Docker puts docker\'s build settings back as they were before Zarv changed them.</p></section>';
  return html;
}
function buildwithClick(e) {
  if (ui.view !== 'settings') return;
  const t = e.target.closest('[data-bw], [data-buildprune]');
  if (!t || !$('content').contains(t)) return;
  if (t.hasAttribute('data-buildprune')) {
    ui.bwPruning = true;
    send('buildprune');
    return renderSettings();
  }
  const v = t.dataset.bw, s = ui.bw;
  if (!s || s.error) return;
  if (v === s.with && !(v === 'zarv' && !s.taken)) return;
  ui.bw = Object.assign({}, s, { with: v });
  send('buildwith', { value: v });
  renderSettings();
}
$('content').addEventListener('click', buildwithClick);
registerPane('builds', { draw: buildsPane });
