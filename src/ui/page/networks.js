// The networks view.
import { ago, BUILTIN_NETS, esc, ibtn, registerScreen, tile } from './core.js';
import { noMatch, renderEmpty, sortBy, table } from './lists.js';
import { chosen, kept, listed, pickAt, pickCell } from './picking.js';
export { renderNetworks };
function subnetOf(n) { const c = n.IPAM && Array.isArray(n.IPAM.Config) && n.IPAM.Config[0]; return c && c.Subnet ? c.Subnet : ''; }
function renderNetworks() {
  if (!kept('networks').length) return renderEmpty('networks');
  const items = sortBy(listed('networks'), 'networks', { name: (n) => n.Name, driver: (n) => n.Driver || '', created: (n) => Date.parse(n.Created || '') || 0 });
  if (!items.length) return noMatch();
  const rows = items.map((n) => {
    const builtin = BUILTIN_NETS.includes(n.Name), sub = subnetOf(n);
    const created = n.Created && !String(n.Created).startsWith('1970') ? esc(ago(Date.parse(n.Created) / 1000)) : '';
    return `<tr class="${chosen('networks', n).trim()}" data-key="n:${esc(n.Id)}" ${pickAt('networks', n)}>${pickCell('networks', n)}` +
      `<td><div class="namecell">${tile(null, 'network')}<div class="nm"><span>${esc(n.Name)}</span></div></div></td><td>${esc(n.Driver || '')}</td>` +
      `<td>${sub ? `<span class="mono">${esc(sub)}</span>` : '<span class="muted">—</span>'}</td><td class="c-created">${created}</td>` +
      `<td class="acts"><div class="row acts">${builtin ? '' : ibtn('trash', 'Remove', `data-rmnet="${esc(n.Id)}" data-name="${esc(n.Name)}"`, 'danger')}</div></td></tr>`;
  });
  table([['Name', '', 'name', { share: 2 }], ['Driver', '', 'driver', { share: 1 }], ['Subnet', '', null, { share: 1.2 }], ['Created', 'c-created', 'created', { share: 1 }]], rows, 'networks');
}
registerScreen('networks', { render: renderNetworks });
