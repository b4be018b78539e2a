// The volumes view.
import { ago, esc, ibtn, registerScreen, short, tile } from './core.js';
import { noMatch, renderEmpty, sortBy, table } from './lists.js';
import { chosen, kept, listed, pickAt, pickCell } from './picking.js';
export { renderVolumes };
function renderVolumes() {
  if (!kept('volumes').length) return renderEmpty('volumes');
  const items = sortBy(listed('volumes'), 'volumes', { name: (v) => v.Name, driver: (v) => v.Driver || '', created: (v) => Date.parse(v.CreatedAt || '') || 0 });
  if (!items.length) return noMatch();
  const rows = items.map((v) => {
    const long = String(v.Name).length > 40;
    return `<tr class="${chosen('volumes', v).trim()}" data-key="v:${esc(v.Name)}" ${pickAt('volumes', v)}>${pickCell('volumes', v)}` +
      `<td><div class="namecell">${tile(null, 'database')}<div class="nm"><span class="${long ? 'mono' : ''}" title="${esc(v.Name)}">${esc(long ? short(v.Name) : v.Name)}</span></div></div></td>` +
      `<td>${esc(v.Driver || '')}</td><td>${v.CreatedAt ? esc(ago(Date.parse(v.CreatedAt) / 1000)) : ''}</td>` +
      `<td class="acts"><div class="row acts">${ibtn('trash', 'Remove', `data-rmvol="${esc(v.Name)}"`, 'danger')}</div></td></tr>`;
  });
  table([['Name', '', 'name', { share: 3 }], ['Driver', '', 'driver', { share: 1 }], ['Created', 'c-created', 'created', { share: 1 }]], rows, 'volumes');
}
registerScreen('volumes', { render: renderVolumes });
