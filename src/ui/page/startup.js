// The start-up lines: icons filled, the rail as it was left, the first draw, then the first commands.
import { render, send, tickLive } from './core.js';
import { applyPrefs } from './prefs.js';
import { away, setRail } from './frame.js';
import { paintEngine, usagePoll } from './statusbar.js';
document.querySelectorAll('svg[data-ph]').forEach((s) => { s.innerHTML = `<path d="${ICONS[s.dataset.ph] || ''}"/>`; });
let railStored = '';
try { railStored = localStorage.getItem('zarv.rail') || ''; } catch (_) { /* storage may be off */ }
setRail(railStored === '1', false);
requestAnimationFrame(() => requestAnimationFrame(() => document.body.classList.add('anim')));
applyPrefs();
away();
paintEngine();
render();
setInterval(tickLive, 1000);
send('ready');
send('shares');
send('logins');
usagePoll();
