// The window chrome: the folded rail, back and forward through visited places, the shared beat, dragging.
import { $, registerParts, render, send, ui, VM, vmLabels } from './core.js';
import { fitColumns, show, spanRows } from './lists.js';
import { openImage } from './images.js';
import { openDetail } from './detail.js';
export { setRail, railNote, noteNav, navGo, away };
function setRail(folded, animate) {
  document.body.classList.toggle('rail', folded);
  try { localStorage.setItem('zarv.rail', folded ? '1' : ''); } catch (_) { /* storage may be off */ }
  const b = $('rail-toggle'), w = (folded ? 'Show' : 'Fold') + ' the sidebar';
  b.setAttribute('aria-pressed', String(!folded));
  b.setAttribute('aria-label', w);
  b.title = w + ' (⌘B)';
  railNote();
  if (animate) fitSoon();
}
function railNote() {
  const card = $('vm-card');
  if (!card) return;
  const t = document.body.classList.contains('rail') ? `${VM}: ${vmLabels[ui.vm] || ui.vm}` : '';
  if (card.title !== t) card.title = t;
}
function fitSoon() { setTimeout(() => { if (typeof fitColumns === 'function') { spanRows(); fitColumns(); } }, 220); }

// Back and forward: a place is the view, the open container and the open image.
function placeNow() { return { view: ui.view, id: ui.detail ? ui.detail.id : '', img: ui.imgd ? ui.imgd.name : '' }; }
const samePlace = (a, b) => a && b && a.view === b.view && a.id === b.id && a.img === b.img;
function noteNav() {
  const n = ui.nav;
  if (!n.moving) {
    const p = placeNow();
    if (!samePlace(p, n.list[n.at])) {
      n.list = n.list.slice(0, n.at + 1);
      n.list.push(p);
      if (n.list.length > 50) n.list = n.list.slice(n.list.length - 50);
      n.at = n.list.length - 1;
    }
  }
  $('nav-back').disabled = n.at <= 0;
  $('nav-fwd').disabled = n.at >= n.list.length - 1;
}
function navGo(step) {
  const n = ui.nav, to = n.at + step;
  if (to < 0 || to >= n.list.length) return;
  n.at = to;
  n.moving = true;
  const p = n.list[to];
  show(p.view);
  if (p.id && ui.containers.some((c) => c.Id === p.id)) openDetail(p.id);
  else if (p.img) openImage(p.img);
  render();
  n.moving = false;
  noteNav();
}

// The shared beat: rings start together, running cubes light up now and then. Marks rest once they have
// said it: the rings beat a few times after what is live changes, the cubes light up a few times after the
// running ones change, and then nothing moves (an idle window repaints nothing).
const BEATS = 3;
let beatN = 0;
const beatRest = { live: '', rings: 0, run: '', sparks: 0 };
const focused = () => !document.hidden && document.hasFocus();
setInterval(() => {
  const b = document.body;
  b.classList.remove('beat');
  beatN++;
  if (beatN % 5 === 0 && focused()) {
    const cubes = document.querySelectorAll('#content svg.cube.run');
    const run = ui.containers.filter((c) => c.State === 'running').map((c) => c.Id).join();
    if (run !== beatRest.run) { beatRest.run = run; beatRest.sparks = 0; }
    if (cubes.length && beatRest.sparks < BEATS) {
      beatRest.sparks++;
      $('content').classList.add('spark');
      setTimeout(() => $('content').classList.remove('spark'), 2000);
    }
    requestAnimationFrame(() => document.querySelectorAll('.is-art').forEach((a) => a.classList.add('sway')));
  }
  const live = document.querySelectorAll('.live, body.rail[data-shown="running"] #vm-dot');
  const what = [...live].map((el) => el.id || el.dataset.id || el.className).join();
  if (what !== beatRest.live) { beatRest.live = what; beatRest.rings = 0; }
  if (focused() && live.length && beatRest.rings < BEATS) {
    beatRest.rings++;
    requestAnimationFrame(() => b.classList.add('beat'));
  }
}, 4000);
function away() { document.body.classList.toggle('away', !focused()); }
window.addEventListener('focus', away);
window.addEventListener('blur', away);
document.addEventListener('visibilitychange', away);

// Dragging and zooming the window from its title areas.
const DRAG_AREAS = '#strip, #toolbar, #side, .shead, #title, #subtitle, .spacer, .drag';
const NOT_DRAG = 'button, input, select, textarea, a, .nav, #vm-card, #gfind, [role="checkbox"]';
document.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || e.detail > 1) return;
  if (!e.target.closest(DRAG_AREAS) || e.target.closest(NOT_DRAG)) return;
  send('drag');
});
document.addEventListener('dblclick', (e) => {
  if (!e.target.closest(DRAG_AREAS) || e.target.closest(NOT_DRAG)) return;
  send('zoom');
});
registerParts({ railNote, noteNav });
