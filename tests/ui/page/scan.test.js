// The Security tab in Chromium through the test bridge: the stand-in scanner installed from loopback
// HTTPS, a scan's progress, findings and SBOM, an SBOM that never replaces a file, hostile scan texts.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { World, eventually } = require('./support.js');
const { setPrefs, startHttps, windowCalls, watchTexts, HOSTILE } = require('./screens.js');

const ARCHIVE = '/anchore/grype/releases/download/v0.120.1/grype_0.120.1_linux_amd64.tar.gz';
let w, page, calls;

before(async () => {
  w = new World();
  await w.startDaemon();
  w.loadBusybox();
  // An image whose one package and finding carry markup in every text the scanner reports.
  const pkgs = JSON.stringify([{ name: HOSTILE, version: '<b>1</b>', type: '<i>npm</i>', vulns: [{ id: 'CVE-<script>x</script>', severity: 'High', fixed: ['<u>2</u>'] }] }]);
  w.docker('run', '--name', 'maker', 'busybox', 'sh', '-c', `mkdir -p /etc && cat > /etc/standin-packages.json <<'E'\n${pkgs}\nE`);
  w.docker('commit', 'maker', 'hostile:1');
  w.docker('rm', 'maker');
  const https = await startHttps(w, path.join(w.home, 'https'), { [ARCHIVE]: path.join(process.env.ZARV_TEST_BIN, 'fixtures/grype/grype_0.120.1_linux_amd64.tar.gz') });
  Object.assign(w.env, { ZARV_SCAN_HOST: https.base, ZARV_TOOLS_CA: https.ca });
  for (const k of ['HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy', 'ZARV_SCUTIL']) delete w.env[k];
  setPrefs(w);
  await w.startBridge();
  calls = windowCalls(w);
  page = await w.openPage();
});
after(async () => { if (w) await w.close(); });

async function security(name) {
  await page.click('.nav [data-view="images"]');
  await page.click(`#content a.name[data-img="${name}"]`);
  await page.click('#content [data-imgtab="security"]');
}

test('scanning busybox shows its progress, then its findings, and saves its SBOM beside an existing one', async () => {
  await security('busybox:latest');
  await page.waitForSelector('.security h3:text-is("Scan busybox:latest for known vulnerabilities")');
  const phases = await watchTexts(page, 'phase', '.scanpanel.running .phase');
  await page.click('.security button:text-is("Start scan")');
  await page.waitForSelector('.security .scanhead b:text-matches("^Scan of ")', { timeout: 60000 });
  assert.ok((await phases()).includes('Downloading Grype, the scanner (about 30 MB, once)'), JSON.stringify(await phases()));
  const row = page.locator('table.findings tbody tr');
  assert.equal(await row.count(), 1);
  assert.match(await row.innerText(), /Medium\s+CVE-2023-42366\s+busybox 1\.36\.1/);
  assert.match(await page.textContent('.scanline'), /^1 vulnerability in 1 packages · 0 with a fix · /);

  const downloads = path.join(w.home, 'Downloads');
  fs.mkdirSync(downloads, { recursive: true });
  fs.writeFileSync(path.join(downloads, 'busybox-latest.cdx.json'), 'mine\n');
  await page.click('.security button:text-is("Save SBOM")');
  await page.waitForSelector('#toasts .toast.ok .msg:text-is("Saved the SBOM to Downloads as busybox-latest 2.cdx.json")');
  assert.equal(fs.readFileSync(path.join(downloads, 'busybox-latest.cdx.json'), 'utf8'), 'mine\n');
  const saved = JSON.parse(fs.readFileSync(path.join(downloads, 'busybox-latest 2.cdx.json'), 'utf8'));
  assert.equal(saved.bomFormat, 'CycloneDX');
  assert.deepEqual(saved.components.map((c) => c.name), ['busybox']);
  await eventually(() => calls.some(([what, p]) => what === 'reveal' && p === path.join(downloads, 'busybox-latest 2.cdx.json')), 5000, 'the saved file shown');

  // Closing the scan shows the history; its row opens the scan again.
  await page.click('.security button[aria-label="Close this scan"]');
  await page.waitForSelector('table.scans tbody tr[data-scanrow]');
  assert.match(await page.textContent('.scanhead'), /1 of this image, newest first/);
});

test('scan texts holding markup show as text', async () => {
  await security('hostile:1');
  await page.click('.security button:text-is("Start scan")', { timeout: 20000 });
  await page.waitForSelector('table.findings tbody tr', { timeout: 60000 });
  const texts = await page.locator('table.findings tbody tr').allInnerTexts();
  const hostileRow = texts.find((t) => t.includes('CVE-<script>x</script>'));
  assert.ok(hostileRow, JSON.stringify(texts));
  assert.ok(hostileRow.includes(`${HOSTILE} <b>1</b>`) && hostileRow.includes('<i>npm</i>') && hostileRow.includes('<u>2</u>'), hostileRow);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('.security img:not(.gmark), .security script, .security u, table.findings b, table.findings i').count(), 0);
  assert.deepEqual(page.errors, []);
});
