// The Security tab of an image's (or a build's) page: the image's scans, a running scan's progress, and
// one scan's findings with severity chips, filters, advisory links and the SBOM download.
import { $, ago, btn, esc, findImage, ibtn, icon, render, send, short, ui } from './core.js';
import { dialog } from './runflow.js';
export { scanView, scanEvent };
const SEVS = ['Critical', 'High', 'Medium', 'Low', 'Negligible', 'Unknown'];
const sevClass = (s) => (SEVS.includes(s) ? s.toLowerCase() : 'unknown');
const SCAN_PHASE = {
  scanner: 'Downloading Grype, the scanner (about 30 MB, once)',
  database: 'Updating the vulnerability database (about 200 MB the first time)',
  scanning: "Scanning the image's packages",
};
const SCANNER_HOME = 'https://github.com/anchore/grype';
// The scanner's mark: a neutral magnifier of our own (40 by 44 pixels, drawn at half size), not Anchore's logo.
const GRYPE_MARK = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAACgAAAAsCAYAAAAXb/p7AAABdElEQVR42u2Zwa3DIAyGMwIjZARGYISMwAiMwAa99obevRIjdARGeCO8EVoqUekJUdslJkZVD/8lCeTD2I5xlvPPZZlZyxdQCFBlmSyX5YtcuaYkAW1WzLohiuXZwwAflkkEsFqpjB0K6DvAavlRgAGxTvjngwGxcuAG9MCLVmDcCizMcwGaxuR/b/qTKWPqeQwHYGrA6Y4t0g3ItBfQAqvW5T5FGtgNuwcwAs79mPhKlAWCLfYCqsZq12rL3rXgM3DqeVUPoNnjL4hST7DUFxxH7iLmVNcD6JG8RfFBal71Hwk4/RZPHyRcaUY3vs8saYYrUVtke6P0p04jhYf96GJhdLm1zVywsllwRMnflV+POjTdegNl9LETEinwRh/cNfLcL5awj2h9WATyOkPzKCCQJ2lARfBhK91+W18kbjBoju73GUKzSUk3MB0hA4h3WLGg8dKAlKBR0j1qjQSNmaGJvs1sQagYEffBliVj0fb9kcOpO0FDwU/YKj3kAAAAAElFTkSuQmCC';
ui.scanf = { sev: '', fix: false, own: false };

function scanState(id) {
  let s = ui.scans.get(id);
  if (!s) {
    s = { history: null, histErr: null, running: false, phase: '', pct: 0, error: null, result: null, open: null };
    ui.scans.set(id, s);
    send('scanhistory', { name: id });
  }
  return s;
}
const scanLabel = (img) => ((img.RepoTags && img.RepoTags[0] && img.RepoTags[0] !== '<none>:<none>') ? img.RepoTags[0] : short(img.Id));
function scanWhen(t) {
  const d = new Date(Number(t) * 1000);
  return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}
function dbWhen(t) {
  if (t == null || t === '') return '';
  const d = new Date(typeof t === 'number' ? t * 1000 : t);
  return isNaN(d) ? '' : d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}
const anyScanned = () => [...ui.scans.values()].some((s) => Array.isArray(s.history) && s.history.length);

function poweredBy() {
  return `<button class="btn sm quiet powered" data-scan-home title="Grype, the open-source scanner from Anchore">Powered by <img class="gmark" src="${GRYPE_MARK}" alt="" width="15" height="17"> <b>Grype</b> <span class="muted">· Anchore</span></button>`;
}
function scannerChoice() {
  const big = anyScanned() ? '' : ' The first scan downloads Grype and its database, about 230 MB (3 GB unpacked).';
  return `<fieldset class="scanwith"><legend>Scan with</legend><label class="opt"><input type="radio" name="scanner" value="grype" checked>` +
    `<img class="gmark big" src="${GRYPE_MARK}" alt="" width="20" height="22"><span><b>Grype</b> <span class="muted">· Anchore, open source</span>` +
    `<span class="sub">Runs here on your Mac against Zarv's copy of the image; nothing is uploaded.${big}</span></span></label></fieldset>`;
}
const scanErr = (s) => (s.error ? `<div class="scanerr">${esc(s.error)}</div>` : '');

// scanView(image, {own}): image is a name or id of the stored image; own the word for its own layers.
function scanView(image, words) {
  const img = typeof findImage === 'function' ? findImage(image) : null;
  const id = img ? img.Id : image;
  const own = (words && words.own) || 'this image';
  const s = scanState(id);
  const label = img ? scanLabel(img) : short(id);
  const at = `data-scanid="${esc(id)}" data-scanlabel="${esc(label)}"`;
  let body;
  if (s.running) {
    const bar = s.phase === 'scanner'
      ? `<div class="progress"><div class="bar"><i style="width:${Number(s.pct) || 0}%"></i></div>${esc(Number(s.pct) || 0)}%</div>`
      : '<div class="progress"><div class="bar unknown"><i></i></div></div>';
    body = `<div class="scanpanel running"><div class="row"><span class="spin"></span><b class="phase">${esc(SCAN_PHASE[s.phase] || 'Starting the scan')}</b><span class="spacer"></span>${poweredBy()}</div>${bar}` +
      `<p class="muted">Zarv runs Grype here on your Mac against the image in Zarv's store. The image isn't uploaded anywhere.</p></div>`;
  } else if (s.open != null) {
    body = s.result && s.result.scanned === s.open ? findingsView(s, own, at) : '<p class="muted">Opening the scan…</p>';
  } else if (s.history == null) {
    body = s.histErr ? `<div class="scanerr">${esc(s.histErr)}</div>` : '<p class="muted">Reading the scans…</p>';
  } else if (!s.history.length) {
    body = `<form class="scanpanel first" data-scanform ${at}><div class="row">${icon('shield')}<h3>Scan ${esc(label)} for known vulnerabilities</h3></div>` +
      `<p>Zarv finds every package in the image (OS packages, language libraries and binaries) and checks each against a vulnerability database. No scans yet: run the first one.</p>` +
      `${scannerChoice()}${scanErr(s)}<div class="row"><span class="spacer"></span><button class="btn primary" type="submit">Start scan</button></div></form>`;
  } else {
    const rows = s.history.map((r, i) => `<tr data-scanrow="${esc(r.scanned)}" ${at}><td><b>${esc(scanWhen(r.scanned))}</b><div class="sub">${esc(ago(r.scanned))}${i === 0 ? ' · latest' : ''}</div></td>` +
      `<td>${sevChips(r.counts)}</td><td class="r">${esc(r.vulns)}</td><td class="r">${esc(r.fixable)}</td><td class="r">${esc(r.packages)}</td><td>${esc(dbWhen(r.db))}</td></tr>`).join('');
    body = `<div class="scanhead row"><b>Scans</b><span class="muted">${s.history.length} of this image, newest first</span><span class="spacer"></span>${poweredBy()}${btn('Scan image', `data-scanstart ${at}`, 'primary')}</div>${scanErr(s)}` +
      `<table class="list scans"><thead><tr><th>Scanned</th><th>Found</th><th class="r">Vulnerabilities</th><th class="r">With a fix</th><th class="r">Packages</th><th>Database</th></tr></thead><tbody>${rows}</tbody></table>`;
  }
  return `<div class="security" data-key="scan:${esc(id)}">${body}</div>`;
}
function sevChips(counts) {
  const c = counts || {};
  const out = SEVS.filter((s) => Number(c[s])).map((s) => `<span class="sev ${sevClass(s)}">${esc(c[s])} ${esc(s)}</span>`);
  return out.length ? out.join(' ') : '<span class="muted">None found</span>';
}
function findingsView(s, own, at) {
  const R = s.result, vs = Array.isArray(R.vulns) ? R.vulns : [];
  const counts = {};
  for (const v of vs) { const k = SEVS.includes(v.severity) ? v.severity : 'Unknown'; counts[k] = (counts[k] || 0) + 1; }
  const fixable = vs.filter((v) => Array.isArray(v.fixed) && v.fixed.length).length;
  const mine = vs.filter((v) => v.base === false).length;
  const f = ui.scanf;
  const chips = SEVS.filter((k) => counts[k] || k === 'Critical' || k === 'High').map((k) =>
    `<button class="sev chip ${sevClass(k)}${f.sev === k ? ' on' : ''}" aria-pressed="${f.sev === k}" data-scansev="${esc(k)}"><b>${counts[k] || 0}</b> ${esc(k)}</button>`).join('');
  const pk = Number(R.packages) || 0;
  let line = vs.length
    ? `${vs.length} ${vs.length === 1 ? 'vulnerability' : 'vulnerabilities'} in ${pk} packages · ${fixable} with a fix · ${mine} from ${own}`
    : `No known vulnerabilities in ${pk} packages`;
  line += ' · ' + ago(R.scanned) + (dbWhen(R.db) ? ' · database from ' + dbWhen(R.db) : '') + ' · Grype ' + (R.grype || '');
  const head = `<div class="scanhead row"><b>Scan of ${esc(scanWhen(R.scanned))}</b><span class="spacer"></span>` +
    btn('Save SBOM', `data-sbom ${at} title="${esc(`The ${pk} packages as CycloneDX JSON, saved to Downloads`)}"`) + btn('Scan again', `data-scanstart ${at}`) +
    ibtn('x', 'Close this scan', `data-scanclose ${at}`, 'quiet') + '</div>';
  let table = '';
  if (vs.length) {
    const pass = (v) => (!f.sev || v.severity === f.sev) && (!f.fix || (Array.isArray(v.fixed) && v.fixed.length)) && (!f.own || v.base === false);
    const shown = vs.filter(pass);
    const filtered = f.sev || f.fix || f.own;
    const W = own.charAt(0).toUpperCase() + own.slice(1);
    const rows = shown.map((v) => {
      const idc = v.url ? `<button class="link" data-advisory="${esc(v.url)}" title="${esc(v.url)}">${esc(v.id)}</button>` : esc(v.id);
      const layer = v.base == null ? '—' : v.base ? 'Base image' : esc(W);
      return `<tr><td><span class="sev ${sevClass(v.severity)}">${esc(v.severity)}</span></td><td>${idc}</td>` +
        `<td><span class="mono">${esc(v.package)} ${esc(v.version)}</span><div class="sub">${esc(v.kind)}</div></td>` +
        `<td>${Array.isArray(v.fixed) && v.fixed.length ? esc(v.fixed.join(', ')) : '<span class="muted">No fix yet</span>'}</td>` +
        `<td class="layer" title="${esc(v.by || '')}">${layer}${v.by ? `<div class="mono cut">${esc(v.by)}</div>` : ''}</td></tr>`;
    }).join('') || '<tr><td colspan="5" class="muted">None match these filters.</td></tr>';
    table = `<div class="row scanfilters"><label><input type="checkbox" data-scanfix${f.fix ? ' checked' : ''}> Has a fix</label>` +
      `<label><input type="checkbox" data-scanown${f.own ? ' checked' : ''}> Only from ${esc(own)}</label>` +
      (filtered ? `<span class="muted">${shown.length} shown</span><button class="link" data-scanclear>Clear</button>` : '') + '</div>' +
      `<table class="list findings"><thead><tr><th>Severity</th><th>Vulnerability</th><th>Package</th><th>Fixed in</th><th>Layer</th></tr></thead><tbody>${rows}</tbody></table>`;
  }
  return `${head}<div class="row sevchips">${chips}</div><p class="scanline">${esc(line)}</p>${scanErr(s)}${table}`;
}

function rerenderScan() {
  if (ui.view === 'builds') render();
  else if (ui.view === 'images' && ui.imgd) render();
}
function startScan(id) {
  const s = scanState(id);
  s.running = true; s.phase = ''; s.error = null;
  send('scan', { name: id });
  rerenderScan();
}
// The scan button's click: the dialog with the scanner choice.
function chooseScanner(id, label) {
  const d = dialog(`<form class="scandlg"><div class="body"><h2>Scan ${esc(label)}</h2>${scannerChoice()}</div><div class="btns"><span class="end"><button class="btn" type="button" data-c>Cancel</button><button class="btn primary" type="submit">Start scan</button></span></div></form>`);
  d.querySelector('[data-c]').onclick = () => d.close();
  const form = d.querySelector('form');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const ch = form.querySelector('input[name="scanner"]:checked');
    d.close();
    if (ch && ch.value === 'grype') startScan(id);
  });
  form.querySelector('button[type="submit"]').focus();
}

function scanEvent(e) {
  const s = scanState(e.name);
  if (e.type === 'scanprogress') {
    s.running = true; s.phase = e.phase || ''; s.pct = e.pct;
  } else if (e.type === 'scanresult') {
    s.running = false;
    s.error = e.error || null;
    if (e.result && typeof e.result === 'object') {
      s.result = e.result;
      s.open = e.result.scanned;
      if (!(s.history || []).some((r) => r.scanned === e.result.scanned)) send('scanhistory', { name: e.name });
    }
  } else if (e.type === 'scanhistory') {
    if (e.error) { s.histErr = e.error; s.history = null; } else { s.history = Array.isArray(e.scans) ? e.scans : []; s.histErr = null; }
  }
  rerenderScan();
}

function scanClick(e) {
  const t = e.target.closest('[data-scanstart], [data-scanrow], [data-scanclose], [data-scansev], [data-scanclear], [data-sbom], [data-advisory], [data-scan-home]');
  if (!t || !$('content').contains(t)) return false;
  const d = t.dataset, id = d.scanid;
  if (d.scanHome !== undefined) send('open', { name: SCANNER_HOME });
  else if (d.advisory !== undefined) send('advisory', { name: d.advisory });
  else if (d.scanstart !== undefined) chooseScanner(id, d.scanlabel);
  else if (d.sbom !== undefined) {
    const s = scanState(id);
    send('savesbom', { name: id, id: String(s.open), path: String(d.scanlabel).replace(/[/:@]/g, '-') });
  } else if (d.scanrow !== undefined) {
    const s = scanState(id), at = Number(d.scanrow);
    s.open = at; s.error = null; ui.scanf = { sev: '', fix: false, own: false };
    if (!(s.result && s.result.scanned === at)) send('scanopen', { name: id, id: String(at) });
    rerenderScan();
  } else if (d.scanclose !== undefined) {
    const s = scanState(id); s.open = null; s.error = null; rerenderScan();
  } else if (d.scansev !== undefined) {
    ui.scanf.sev = ui.scanf.sev === d.scansev ? '' : d.scansev; rerenderScan();
  } else if (d.scanclear !== undefined) {
    ui.scanf = { sev: '', fix: false, own: false }; rerenderScan();
  }
  return true;
}
$('content').addEventListener('click', (e) => { scanClick(e); });
$('content').addEventListener('change', (e) => {
  const t = e.target;
  if (t.matches('[data-scanfix]')) { ui.scanf.fix = t.checked; rerenderScan(); }
  else if (t.matches('[data-scanown]')) { ui.scanf.own = t.checked; rerenderScan(); }
});
$('content').addEventListener('submit', (e) => {
  const f = e.target.closest('[data-scanform]');
  if (!f) return;
  e.preventDefault();
  const ch = f.querySelector('input[name="scanner"]:checked');
  if (ch && ch.value === 'grype') startScan(f.dataset.scanid);
});
