// The images view, an image's page and the image removal dialog.
import { $, ago, btn, cname, copyBtn, ctrState, esc, findImage, ibtn, imgKey, morph, refHtml, registerScreen, render,
  send, setHTML, setText, short, size, split, tagPill, tile, ui, untagged, usersOf } from './core.js';
import { noMatch, renderEmpty, sortBy, table } from './lists.js';
import { chosen, kept, listed, pickAt, pickCell } from './picking.js';
import { isUp } from './containers.js';
import { alertBox, confirmRemove, runBtn } from './runflow.js';
import { layersView } from './builds.js';
import { scanView } from './scan.js';
import { pulling, pullRow } from './pulls.js';
export { renderImages, removeImage, openImage, renderImageDetail };
const IMAGE_SORT = {
  repo: (i) => split((i.RepoTags || [])[0] || '').repo, tag: (i) => split((i.RepoTags || [])[0] || '').tag, id: (i) => i.Id || '',
  size: (i) => Number(i.Size) || 0, created: (i) => Number(i.Created) || 0, pulled: (i) => Number(i.Pulled) || 0, used: (i) => usersOf(i).length,
};
const CUBE_E = 'M128 24 216 72V184L128 232 40 184V72Z M40 72 128 120 216 72 M128 120V232';
function cube(state, index) {
  const spark = state === 'run' ? `<path class="spark" pathLength="1" style="--i:${Math.min(14, index || 0)}" d="M128 24 216 72V184L128 232 40 184V72Z"/>` : '';
  return `<svg class="cube ${state}" viewBox="0 0 256 256" aria-hidden="true"><path d="M40 72 128 24 216 72 128 120Z"/><path d="${CUBE_E}"/>${spark}</svg>`;
}
function usedCell(img, counter) {
  const users = usersOf(img);
  if (!users.length) return `<div class="used" title="Not in use: no container was made from it"><span class="cubes">${cube('off')} not in use</span></div>`;
  const by = { running: 0, stopped: 0, failed: 0 };
  users.forEach((c) => by[ctrState(c)]++);
  const parts = [], words = [];
  [['running', 'run'], ['stopped', 'stop'], ['failed', 'fail']].forEach(([st, cls]) => {
    if (!by[st]) return;
    parts.push(`${cube(cls, cls === 'run' ? counter.n++ : 0)} ${by[st]}`);
    words.push(`${by[st]} ${st} ${by[st] === 1 ? 'container' : 'containers'}`);
  });
  return `<div class="used" title="${esc(words.join(' · '))}"><span>${users.length} ${users.length === 1 ? 'container' : 'containers'}</span><span class="cubes">${parts.join(' · ')}</span></div>`;
}
function renderImages() {
  for (const p of [...ui.pulls.values()]) if (p.phase === 'done' && (ui.images.some((i) => (i.RepoTags || []).includes(p.name)) || Date.now() - (p.end || 0) > 5000)) ui.pulls.delete(p.name);
  const items = sortBy(listed('images'), 'images', IMAGE_SORT);
  const pulls = [...ui.pulls.values()].reverse();
  if (!kept('images').length && !pulls.length) return renderEmpty('images');
  if (!items.length && !pulls.length) return noMatch(ui.tab.images);
  const counter = { n: 0 };
  const rows = pulls.map((p) => pullRow(p));
  for (const i of items) {
    const key = imgKey(i), tag = untagged(i) ? null : split(i.RepoTags[0]);
    const pk = ui.picked && (i.RepoTags || []).some((t) => t === ui.picked || t === ui.picked + ':latest') ? ' picked' : '';
    const acts = [runBtn(key), ibtn('download', 'Pull', tag && !pulling(key) ? `data-pull="${esc(key)}"` : 'disabled'), ibtn('trash', 'Remove', `data-rmi="${esc(key)}"`, 'danger')];
    rows.push(`<tr class="${(chosen('images', i) + pk).trim()}" data-rowopen="img" data-key="i:${esc(key)}" ${pickAt('images', i)}>${pickCell('images', i)}` +
      `<td><div class="namecell">${tile(i.icon, 'stack')}<div class="nm"><a class="name" data-img="${esc(key)}">${esc(tag ? tag.repo : '<none>')}</a></div></div></td>` +
      `<td>${tag ? tagPill(tag.tag) : '<span class="tag untagged">untagged</span>'}</td><td>${usedCell(i, counter)}</td>` +
      `<td class="c-id"><span class="mono">${esc(short(i.Id))}</span>${copyBtn(i.Id, 'image ID')}</td><td class="r">${esc(size(i.Size))}</td>` +
      `<td class="c-created">${i.Created ? esc(ago(i.Created)) : ''}</td><td>${i.Pulled ? esc(ago(i.Pulled)) : ''}</td>` +
      `<td class="acts"><div class="row acts">${acts.join('')}</div></td></tr>`);
  }
  table([['Repository', '', 'repo', { share: 2 }], ['Tag', '', 'tag', { share: 1 }], ['Used by', '', 'used', { share: 1.2 }], ['ID', 'c-id', 'id', { share: 1.2 }],
    ['Size', 'r', 'size', { share: 0.8 }], ['Created', 'c-created', 'created', { share: 1 }], ['Pulled', '', 'pulled', { share: 1 }]], rows, 'images');
}
function removeImage(name) {
  const img = findImage(name);
  const users = img ? usersOf(img) : [];
  if (!users.length) return confirmRemove(`Remove ${name}?`, 'You can pull it again later.', 'Remove', () => send('rmi', { name }));
  const names = (list) => list.map((c) => `<b>${esc(cname(c))}</b>`).join(', ');
  const up = users.filter(isUp);
  if (up.length) {
    const one = up.length === 1;
    return alertBox('warn', `${esc(name)} is in use`, `${names(up)} ${one ? 'is' : 'are'} running from this image. Stop ${one ? 'it' : 'them'} first, then remove the image.`, [['OK', null, 'primary']]);
  }
  const one = users.length === 1;
  alertBox('remove', `Remove ${esc(one ? cname(users[0]) : users.length + ' containers')} and ${esc(name)}?`,
    `${names(users)} ${one ? 'was' : 'were'} made from this image and can't start again without it, so ${one ? 'it goes' : 'they go'} too, with ${one ? 'its' : 'their'} files. Volumes stay.`,
    [['Cancel', null, ''], [`Remove ${one ? 'both' : 'all'}`, () => send('rmi', { name, value: users.map((c) => c.Id) }), 'danger', true]]);
}
function openImage(name) { ui.imgd = { name, layers: null, tab: 'layers' }; send('imagelayers', { name }); render(); }
function renderImageDetail() {
  const d = ui.imgd, img = findImage(d.name);
  if (!img) { ui.imgd = null; return render(); }
  setHTML($('title'), `<button class="link" data-back>Images</button> › ${refHtml(d.name)}`);
  setText($('subtitle'), '');
  const users = usersOf(img);
  const used = users.length ? ` · used by <span title="${esc(users.map(cname).join(', '))}">${esc(users.slice(0, 2).map(cname).join(', '))}${users.length > 2 ? ` +${users.length - 2} more` : ''}</span>` : '';
  const acts = [runBtn(d.name), btn('Pull', pulling(d.name) ? 'disabled' : `data-pull="${esc(d.name)}"`), btn('Remove', `data-rmi="${esc(d.name)}"`, 'danger')];
  // The same head as a container's page: tabs on a rule, the actions at its right end.
  const tabs = ['layers', 'security'].map((t) => `<button class="dtab${d.tab === t ? ' on' : ''}" data-imgtab="${t}"${d.tab === t ? ' aria-current="page"' : ''}>${t === 'layers' ? 'Layers' : 'Security'}</button>`).join('');
  const body = d.tab === 'security' ? scanView(d.name, { own: 'this image' }) : layersView(d.layers, 'Added in this image', 'From its base image');
  morph($('content'), `<div class="imgpage" data-key="imgd"><div class="namecell" style="padding:16px 0">${tile(img.icon, 'stack')}<div class="nm"><b>${refHtml(d.name)}</b><span class="sub"><span class="mono">${esc(short(img.Id))}</span>${copyBtn(img.Id, 'image ID')} · ${esc(size(img.Size))} · made ${esc(ago(img.Created))}${used}</span></div></div><div class="dbar"><div class="dtabs" role="tablist">${tabs}</div><span class="spacer"></span><div class="row acts">${acts.join('')}</div></div><div>${body}</div></div>`);
}
registerScreen('images', { render: renderImages });
registerScreen('images', { render: renderImageDetail, open: () => !!ui.imgd });
