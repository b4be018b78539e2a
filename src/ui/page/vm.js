// The VM panel on the page: the engine card's figures from the "vm" event.
import { $, memText, setText, ui } from './core.js';
import { gb, memTitle, oomCount, pct, renderStatus } from './statusbar.js';
export { vmEvent };
function vmEvent(e) {
  const awake = !!e.awake;
  setText($('vm-running'), e.running == null ? '—' : e.running);
  let cpus = '—';
  if (e.cpus != null) cpus = (awake && e.cpu_pct != null ? pct(e.cpu_pct) + ' · ' : '') + e.cpus;
  setText($('vm-cpus'), cpus);
  ui.mem = { used: awake ? Number(e.used_mib) || 0 : 0, target: awake ? Number(e.target_mib) || 0 : 0, ceiling: Number(e.ceiling_mib) || 0, stall: awake ? Number(e.stall_pct) || 0 : 0 };
  oomCount(awake ? e.oom_kills : null);
  renderStatus();
  const m = ui.mem;
  const mem = $('vm-mem');
  setText(mem, `${memText(m.used)} / ${gb(m.ceiling)} GB`);
  if (mem.title !== memTitle()) mem.title = memTitle();
  const w = m.ceiling ? ((m.used / m.ceiling) * 100).toFixed(1) + '%' : '0%';
  if (parseFloat($('vm-meter').style.width || '0') !== parseFloat(w)) $('vm-meter').style.width = w;
}
