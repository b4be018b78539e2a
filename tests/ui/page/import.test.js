// The import screen and the docker-context dialog in Chromium through the test bridge, with Debian's
// dockerd as the "desktop-linux" engine: what it holds is listed and imported, docker's context switches
// and back, and without any other engine the pane says there is nothing to import from.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { World, eventually } = require('./support.js');
const { Dockerd, setPrefs, recordEvents } = require('./screens.js');

let w, src, page;
const cfg = () => path.join(w.home, '.docker', 'config.json');
const current = () => { try { return JSON.parse(fs.readFileSync(cfg(), 'utf8')).currentContext; } catch (_) { return undefined; } };
function cli(...args) {
  const env = Object.assign({}, w.env);
  const r = spawnSync('docker', args, { env, encoding: 'utf8', timeout: 120000 });
  if (r.status !== 0) throw new Error(`docker ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.trim();
}
const zarvHas = (ref) => spawnSync('docker', ['image', 'inspect', ref], { env: Object.assign({}, w.env, { DOCKER_HOST: 'unix://' + w.sock }) }).status === 0;

before(async () => {
  w = new World();
  await w.startDaemon();
  w.loadBusybox();
  src = new Dockerd(w.home, path.join(w.home, '.docker', 'run', 'docker.sock'));
  await src.up();
  src.docker('load', '-i', path.join(process.env.ZARV_TEST_BIN, 'fixtures', 'busybox', 'busybox.tar'));
  src.docker('tag', 'busybox:latest', 'app/one:1');
  src.docker('tag', 'busybox:latest', 'app/two:1');
  src.docker('volume', 'create', 'srcvol');
  cli('context', 'create', 'zarv', '--docker', 'host=unix://' + w.sock);
  cli('context', 'create', 'desktop-linux', '--docker', 'host=unix://' + src.sock);
  cli('context', 'use', 'desktop-linux');
  setPrefs(w, { tab: 'import' });
  await w.startBridge();
  page = await w.openPage();
});
after(async () => {
  if (w) await w.close().catch(() => {});
  if (src) await src.stop();
});

const rowOf = (name) => page.locator('.imppane .irow').filter({ has: page.locator(`.cutname[title="${name}"]`) });

test('the import pane lists what the other engine holds and imports what is ticked', async () => {
  await page.click('.nav [data-view="settings"]');
  await page.waitForSelector('.imppane .seg button[aria-pressed="true"]:text-is("Docker Desktop")');
  await page.waitForSelector('.imppane .irow', { timeout: 30000 });
  assert.match(await rowOf('busybox:latest').innerText(), /In Zarv/);
  assert.equal(await rowOf('srcvol').count(), 1);
  assert.equal(await page.locator('.imppane .seg button').count(), 1);
  await rowOf('app/one:1').locator('input').check();
  await page.click('.imppane button:text-is("Import 1 item")');
  await page.waitForSelector('.imppane .imsum:text-is("Imported 1 item.")', { timeout: 120000 });
  assert.ok(zarvHas('app/one:1'));
  await eventually(async () => /In Zarv/.test(await rowOf('app/one:1').innerText()), 20000, 'app/one:1 marked as in Zarv');

  // An item that the docker tool would read as an option is refused, never run.
  const events = await recordEvents(page);
  await page.evaluate(() => send('import', { name: 'desktop-linux', value: { images: ['--output=/tmp/zarv-import-evil'] } }));
  await eventually(async () => (await events('importdone')).length === 1, 20000, 'importdone');
  const steps = await events('importstep');
  assert.deepEqual(steps.map((e) => e.state), ['running', 'error']);
  assert.match(steps[1].error, /not a name to import/);
  assert.equal(fs.existsSync('/tmp/zarv-import-evil'), false);
});

test('the docker-context dialog switches docker to this engine, bringing the images along, and back', async () => {
  await page.click('.nav [data-view="containers"]');
  await page.click('#statusbar button.ctxitem:text-is("docker → Docker Desktop")');
  await page.waitForSelector('.ctxdlg h2:text-is("Use Zarv for docker?")');
  assert.equal(await page.locator('.ctxdlg [data-ctxbring]').isChecked(), true);
  assert.match(await page.textContent('.ctxdlg .bring'), /Bring all my Docker Desktop images to Zarv1 image/);
  await page.click('.ctxdlg button:text-is("Switch to Zarv")');
  await page.waitForSelector('#ctxcard b:text-is("docker now uses Zarv")');
  await eventually(() => current() === 'zarv', 10000, 'docker on the zarv context');
  await page.waitForSelector('#ctxcard p:text-is("Brought 1 item over from Docker Desktop.")', { timeout: 120000 });
  assert.ok(zarvHas('app/two:1'));
  await page.waitForSelector('#statusbar .ctxitem:text-is("docker → Zarv")');
  await page.click('#ctxcard button:text-is("Switch back")');
  await eventually(() => current() === 'desktop-linux', 10000, 'docker back on desktop-linux');
  assert.equal(await page.locator('#ctxcard').isHidden(), true);
});

test('without another engine the pane says there is nothing to import from', async () => {
  cli('context', 'use', 'default');
  cli('context', 'rm', '-f', 'desktop-linux');
  await page.reload();
  await page.click('.nav [data-view="settings"]');
  await page.waitForSelector(".imppane p:text-is(\"Nothing to import from: OrbStack and Docker Desktop aren't on this Mac.\")", { timeout: 20000 });
  assert.deepEqual(page.errors, []);
});
