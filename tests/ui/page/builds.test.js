// The Builds screen and the choice of engine for `docker build`, in Chromium through the test bridge against a
// real daemon with the stand-in builder image: a build run from a terminal shows with its steps and detail,
// the build question and Settings → Builds route `docker build` as `zarv build-with` does and put the docker
// tool's config.json back as it was.
'use strict';
const { test: plainTest, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { World, BRIDGE, eventually } = require('./support.js');

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const CONFIG = '{\n  "psFormat": "table {{.ID}}\\t{{.Names}}"\n}\n';
let w, page, other;
const skip = fs.existsSync(BRIDGE) ? false : `the test bridge is not built (${BRIDGE})`;
const test = (name, fn) => plainTest(name, { skip }, fn);
const dockerDir = () => path.join(w.home, '.docker');
const readConfig = () => fs.readFileSync(path.join(dockerDir(), 'config.json'), 'utf8');
const currentBuilder = () => { try { return JSON.parse(fs.readFileSync(path.join(dockerDir(), 'buildx', 'current'), 'utf8')).Name; } catch (_) { return null; } };

before(async () => {
  if (skip) return;
  w = new World();
  await w.startDaemon();
  w.loadBusybox();
  const fx = path.join(process.env.ZARV_TEST_BIN, 'fixtures', 'builder');
  const made = spawnSync('/bin/sh', [path.join(__dirname, '../../fixtures/builder-image.sh'), fx], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error('builder fixture: ' + made.stderr);
  w.docker('load', '-i', path.join(fx, 'builder.tar'));
  // The docker tool as a person has it: their own config.json, and buildx (here its stand-in).
  fs.mkdirSync(path.join(dockerDir(), 'cli-plugins'), { recursive: true });
  fs.copyFileSync(path.join(__dirname, 'buildx-standin.js'), path.join(dockerDir(), 'cli-plugins', 'docker-buildx'));
  fs.chmodSync(path.join(dockerDir(), 'cli-plugins', 'docker-buildx'), 0o755);
  fs.writeFileSync(path.join(dockerDir(), 'config.json'), CONFIG);
  // Another engine's socket where Colima keeps it: found, never contacted.
  const sock = path.join(w.home, '.colima', 'default', 'docker.sock');
  fs.mkdirSync(path.dirname(sock), { recursive: true });
  other = net.createServer((c) => c.destroy()).listen(sock);
  w.seenIntro();
  await w.startBridge();
  page = await w.openPage();
});
after(async () => {
  if (other) other.close();
  if (w) {
    try { w.docker('rm', '-f', 'buildx_buildkit_zarv-build0'); } catch (_) { /* not made */ }
    await w.close();
  }
});

// `docker build` as typed in a terminal: the user's own environment, no DOCKER_HOST.
function terminalBuild(dir, tag, status = 0) {
  const env = Object.assign({}, w.env);
  delete env.DOCKER_BUILDKIT;
  const r = spawnSync('docker', ['build', '-t', tag, dir], { env, encoding: 'utf8', timeout: 240000 });
  assert.equal(r.status, status, r.stdout + r.stderr);
  return r.stdout;
}
function context(name, dockerfile) {
  const ctx = path.join(w.home, name);
  fs.mkdirSync(ctx);
  fs.writeFileSync(path.join(ctx, 'a.txt'), 'a\n');
  fs.writeFileSync(path.join(ctx, 'Dockerfile'), dockerfile);
  return ctx;
}
async function showSettingsBuilds() {
  await page.click('.nav [data-view="settings"], #strip-settings');
  await page.click('[data-stab="builds"]');
  await page.waitForSelector('[data-bw="docker"]');
}

test('the build question names the other engine, and Build with Zarv sends docker build to Zarv', async () => {
  await page.waitForSelector('#bw-dlg');
  assert.equal(await page.textContent('#bw-h'), 'You already have Colima. Which should build your images?');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.bwpick), 'docker');
  await page.click('#bw-dlg [data-bwpick="zarv"]');
  await page.waitForSelector('#bw-dlg', { state: 'detached' });
  await eventually(() => currentBuilder() === 'zarv-build', 60000, 'buildx to use the Zarv builder');
  assert.equal(JSON.parse(readConfig()).aliases.builder, 'buildx');
  await showSettingsBuilds();
  await eventually(async () => (await page.getAttribute('[data-bw="zarv"]', 'aria-pressed')) === 'true', 15000, 'Zarv pressed');
  assert.match(await page.textContent('.pane'), /Colima doesn't see them\./);
});

test('a build run from a terminal shows in Builds with its steps, as text', async () => {
  const out = terminalBuild(context('webapp', `FROM busybox\nWORKDIR /app/${HOSTILE}\nCOPY a.txt ./\n`), 'webapp:1');
  assert.match(out, /Successfully tagged webapp:1/);

  await page.click('.nav [data-view="builds"]');
  const item = page.locator('.bl-item', { hasText: 'webapp' });
  await eventually(() => item.count(), 30000, 'the build in the list');
  assert.equal(await item.locator('.bl-st').getAttribute('title'), 'Completed');
  await item.click();
  await page.waitForSelector('.bl-step');
  assert.equal(await page.textContent('.bl-head h2'), 'webapp');
  assert.equal(await page.textContent('.bl-pill'), 'Completed');
  assert.match(await page.textContent('.bl-meta'), /5\/5 steps|6\/6 steps/);
  const steps = await page.$$eval('.bl-step .bl-name', (els) => els.map((e) => e.textContent));
  // Only the Dockerfile's own steps by default, the pinned digest cut short; the hostile one as text.
  assert.deepEqual(steps.map((s) => s.replace(/@sha256:[0-9a-f]{12}…/, '@…')),
    ['[1/3] FROM docker.io/library/busybox:latest@…', `[2/3] WORKDIR /app/${HOSTILE}`, '[3/3] COPY a.txt ./']);
  assert.equal(await page.locator('#content img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // BuildKit's own steps on request; a step's output on a click.
  await page.check('[data-blinternal]');
  const def = page.locator('.bl-row', { hasText: '[internal] load build definition from Dockerfile' });
  await def.click();
  assert.match(await page.textContent('.bl-log'), /transferring dockerfile/);
  await page.selectOption('[data-blsteps]', 'cached');
  await page.locator('.bl-detail p.muted', { hasText: 'No steps here.' }).waitFor();
  assert.deepEqual(page.errors, []);
});

test('a failed build shows its failing step and message as text, under Failed', async () => {
  terminalBuild(context('broken', `FROM busybox\nRUN echo '${HOSTILE}'\n`), 'broken:1', 1);
  const item = page.locator('.bl-item', { hasText: 'broken' });
  await eventually(() => item.count(), 30000, 'the failed build in the list');
  assert.equal(await item.locator('.bl-st').getAttribute('title'), 'Failed');
  await item.click();
  await page.waitForSelector('.bl-err');
  assert.equal(await page.textContent('.bl-pill'), 'Failed');
  assert.equal(await page.textContent('.bl-err b'), `[2/2] RUN echo '${HOSTILE}'`);
  assert.ok((await page.textContent('.bl-err p')).includes(`runs no commands: echo '${HOSTILE}'`), await page.textContent('.bl-err p'));
  await page.click('#ltabs [data-ltab="fail"]');
  assert.deepEqual(await page.$$eval('.bl-item b', (els) => els.map((e) => e.textContent)), ['broken']);
  assert.equal(await page.locator('#content img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(page.errors, []);
});

test('Settings → Builds switches docker build back to Docker with config.json as it was', async () => {
  await showSettingsBuilds();
  await page.click('[data-bw="docker"]');
  // config.json and buildx's current builder are two files, written one after the other.
  await eventually(() => readConfig() === CONFIG && currentBuilder() === null, 30000, 'config.json as it was, and no current builder');
  assert.equal(readConfig(), CONFIG);
  assert.equal(currentBuilder(), null);
  await eventually(async () => (await page.getAttribute('[data-bw="docker"]', 'aria-pressed')) === 'true', 15000, 'Docker pressed');
  assert.match(await page.textContent('.pane'), /Colima's builds stay in Colima/);
  // As `zarv build-with` then tells it.
  const r = spawnSync(path.join(process.env.ZARV_TEST_BIN, 'zarv'), ['build-with'], { env: w.env, encoding: 'utf8' });
  assert.match(r.stdout, /^docker build follows docker's context \(Colima's builds stay Colima's\)/);
  assert.equal(readConfig(), CONFIG);
});
