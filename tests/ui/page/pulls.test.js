// Pulls from the page against a real daemon and loopback registries: progress rows, cancelling, a missing
// tag, the hub's search and tags through a stand-in, and registry sign-in through a test credential helper.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { World, eventually } = require('./support.js');

const BIN = process.env.ZARV_TEST_BIN;
let w, page, reg, authReg, slow, hub;

function freePort() {
  return new Promise((resolve) => { const s = net.createServer(); s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); }); });
}
// Debian's docker-registry on loopback, with basic auth when a user is given.
async function registry(dir, user, password) {
  fs.mkdirSync(dir, { recursive: true });
  const port = await freePort();
  let cfg = `version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\nstorage:\n  filesystem:\n    rootdirectory: ${dir}/storage\nhttp:\n  addr: 127.0.0.1:${port}\n`;
  if (user) {
    const h = spawnSync('htpasswd', ['-Bbn', user, password], { encoding: 'utf8' });
    fs.writeFileSync(path.join(dir, 'htpasswd'), h.stdout);
    cfg += `auth:\n  htpasswd:\n    realm: basic-realm\n    path: ${dir}/htpasswd\n`;
  }
  fs.writeFileSync(path.join(dir, 'config.yml'), cfg);
  const child = spawn('docker-registry', ['serve', path.join(dir, 'config.yml')], { stdio: 'ignore' });
  w.children.push(child);
  await eventually(() => new Promise((r) => { const s = net.connect(port, '127.0.0.1'); s.on('connect', () => { s.destroy(); r(true); }); s.on('error', () => r(false)); }), 15000, 'docker-registry');
  return { host: `127.0.0.1:${port}`, dir };
}
function seed(r, target, creds) {
  const args = ['--insecure-policy', 'copy', '-q', '--dest-tls-verify=false'];
  if (creds) args.push('--dest-creds=' + creds);
  args.push(`oci:${path.join(BIN, 'fixtures', 'busybox', 'oci')}:latest`, `docker://${r.host}/${target}`);
  const s = spawnSync('skopeo', args, { encoding: 'utf8' });
  if (s.status !== 0) throw new Error('skopeo: ' + s.stderr);
}
// In front of a registry: answers everything but layer downloads, which wait until the test ends.
function holdingProxy(to) {
  const held = [];
  const srv = http.createServer((req, res) => {
    if (/\/blobs\//.test(req.url) && req.method === 'GET') { held.push(res); return; }
    const up = http.request({ host: '127.0.0.1', port: Number(to.split(':')[1]), path: req.url, method: req.method, headers: req.headers }, (u) => { res.writeHead(u.statusCode, u.headers); u.pipe(res); });
    req.pipe(up);
  });
  return new Promise((r) => srv.listen(0, '127.0.0.1', () => r({ host: `127.0.0.1:${srv.address().port}`, close: () => { held.forEach((h) => h.destroy()); srv.close(); } })));
}
// The hub's search and tag services, counting the questions.
function hubStandIn() {
  const asked = [];
  const srv = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    asked.push(u.pathname + u.search);
    res.setHeader('Content-Type', 'application/json');
    if (u.pathname === '/v1/search') {
      return res.end(JSON.stringify({ results: [
        { name: 'someone/busybox-tools', description: 'not the one', star_count: 9000, is_official: false },
        { name: 'busybox', description: 'Busybox <b>base</b> image.', star_count: 3000, is_official: true },
      ] }));
    }
    if (u.pathname === '/v2/repositories/library/busybox/tags') {
      return res.end(JSON.stringify({ results: [{ name: '1.37-rc1' }, { name: 'latest' }, { name: '1.36' }, { name: 'edge' }] }));
    }
    res.statusCode = 404; res.end('{}');
  });
  return new Promise((r) => srv.listen(0, '127.0.0.1', () => r({ url: `http://127.0.0.1:${srv.address().port}`, asked, close: () => srv.close() })));
}

before(async () => {
  w = new World();
  reg = await registry(path.join(w.home, 'reg'));
  authReg = await registry(path.join(w.home, 'authreg'), 'alice', 'right-horse-battery');
  await w.startDaemon();
  // The fixture only: the store starts empty, so every pull downloads its layers.
  const fx = spawnSync('/bin/sh', [path.join(process.env.ZARV_SOURCE_DIR || path.resolve(__dirname, '../../..'), 'tests/fixtures/busybox-image.sh'), path.join(BIN, 'fixtures', 'busybox')], { encoding: 'utf8' });
  if (fx.status !== 0) throw new Error('busybox fixture: ' + fx.stderr);
  seed(reg, 'tools/busybox:1');
  seed(authReg, 'private/busybox:1', 'alice:right-horse-battery');
  slow = await holdingProxy(reg.host);
  hub = await hubStandIn();
  w.env.ZARV_HUB_SEARCH_URL = hub.url + '/v1/search';
  w.env.ZARV_HUB_REPOSITORIES_URL = hub.url + '/v2/repositories';
  w.env.ZARV_TEST_CREDS = path.join(w.home, 'creds.json');
  w.env.PATH = path.join(__dirname, 'fixtures') + ':' + process.env.PATH;
  w.seenIntro();
  await w.startBridge();
  page = await w.openPage();
  await page.click('.nav [data-view="images"]');
});
after(async () => { if (slow) slow.close(); if (hub) hub.close(); if (w) await w.close(); });

const row = (name) => page.locator(`tr[data-key="pull:${name}"]`);
const images = () => w.lines('images', '--format', '{{.Repository}}:{{.Tag}}');
async function pullTyped(text) {
  await page.click('[data-pullopen]');
  await page.fill('#pp-q', text);
  await page.press('#pp-q', 'Enter');
}
// Every text a pull row showed, kept as the page changed.
async function watchRows() {
  await page.evaluate(() => {
    window.__rows = [];
    new MutationObserver(() => document.querySelectorAll('tr.pullrow').forEach((r) => window.__rows.push(r.textContent))).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

test('cancelling a pull says so and adds no image', async () => {
  const name = `${slow.host}/tools/busybox:1`;
  await pullTyped(name);
  await row(name).locator('button', { hasText: 'Cancel pull' }).click();
  await page.waitForSelector(`tr[data-key="pull:${name}"] >> text=Cancelled. Nothing was added; layers that finished are kept for the next pull.`);
  await eventually(async () => (await row(name).count()) === 0, 10000, 'the cancelled row to go');
  assert.ok(!images().includes(name));
});

test('a pull from the registry shows its row and ends in docker images', async () => {
  const name = `${reg.host}/tools/busybox:1`;
  await watchRows();
  await pullTyped(name);
  await eventually(() => images().includes(name), 60000, 'the pulled image');
  await eventually(() => page.locator('#content tr[data-key^="i:"]', { hasText: 'tools/busybox' }).count(), 10000, 'the image row');
  const seen = await page.evaluate(() => window.__rows);
  assert.ok(seen.some((t) => t.includes('tools/busybox')), 'a pull row was shown');
  assert.deepEqual(page.errors, []);
});

test('a tag the registry lacks is named as such', async () => {
  const name = `${reg.host}/tools/busybox:nope`;
  await pullTyped(name);
  const cell = row(name).locator('.pcell');
  await eventually(async () => (await cell.textContent()).includes('has no tag'), 30000, 'the failure');
  assert.equal((await cell.textContent()).trim(), `Not found. ${reg.host}/tools/busybox has no tag nope.`);
  await row(name).locator('button', { hasText: 'Dismiss' }).click();
});

test('hub search lists the official image first with one request, and its tags come from the hub', async () => {
  await page.click('[data-pullopen]');
  await page.type('#pp-q', 'busy', { delay: 20 });
  await page.waitForSelector('#pp-list .pprow >> text=busybox-tools');
  const names = await page.locator('#pp-list .pprow b').allTextContents();
  assert.match(names[0], /^busybox\s*Official/);
  assert.match(names[1], /someone\/busybox-tools/);
  assert.deepEqual(hub.asked.filter((a) => a.startsWith('/v1/search')), ['/v1/search?q=busy&n=50']);
  assert.ok(await page.locator('#pp-list', { hasText: 'Busybox <b>base</b> image.' }).count(), 'the description shows as text');
  await page.press('#pp-q', 'Enter');
  await page.waitForSelector('#pp-tags .pprow >> text=1.36');
  assert.deepEqual(await page.locator('#pp-tags .pprow b').allTextContents(), ['latest', '1.36', '1.37-rc1', 'edge']);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
});

test('signing in to a registry keeps the secret in the helper and only a placeholder in config.json', async () => {
  const cfgFile = path.join(w.home, '.docker', 'config.json');
  fs.mkdirSync(path.dirname(cfgFile), { recursive: true });
  fs.writeFileSync(cfgFile, JSON.stringify({ credsStore: 'zarvtest', proxies: { keep: 'me' } }));
  await page.click('#strip-settings');
  await page.click('[data-stab="registries"]');
  await page.click('text=Sign in to a registry…');
  const form = page.locator('[data-form="settings"]');
  await form.locator('input[name="registry"]').fill(authReg.host);
  await form.locator('input[name="user"]').fill('alice');
  await form.locator('input[name="token"]').fill('wrong-horse');
  await form.locator('button', { hasText: 'Sign in' }).click();
  await page.waitForSelector(`.sierr >> text=${authReg.host} didn't accept that username and password or token.`);
  assert.ok(!fs.existsSync(w.env.ZARV_TEST_CREDS), 'nothing saved in the helper');
  assert.deepEqual(JSON.parse(fs.readFileSync(cfgFile, 'utf8')), { credsStore: 'zarvtest', proxies: { keep: 'me' } });

  await form.locator('input[name="token"]').fill('right-horse-battery');
  await form.locator('button', { hasText: 'Sign in' }).click();
  await page.waitForSelector(`.regrow >> text=Signed in as alice · saved with docker-credential-zarvtest`);
  const creds = JSON.parse(fs.readFileSync(w.env.ZARV_TEST_CREDS, 'utf8'));
  assert.deepEqual(creds, { [authReg.host]: { Username: 'alice', Secret: 'right-horse-battery' } });
  assert.deepEqual(JSON.parse(fs.readFileSync(cfgFile, 'utf8')), { auths: { [authReg.host]: {} }, credsStore: 'zarvtest', proxies: { keep: 'me' } });
  assert.ok(!JSON.stringify(await page.evaluate(() => ({ logins: ui.logins, signin: ui.signin }))).includes('right-horse'), 'the page state holds no secret');

  // The window's pulls use the same sign-in.
  await page.click('.nav [data-view="images"]');
  const name = `${authReg.host}/private/busybox:1`;
  await pullTyped(name);
  await eventually(() => images().includes(name), 60000, 'the private image');

  const logs = spawnSync('grep', ['-rl', 'right-horse', w.home, '--exclude=creds.json', '--exclude-dir=authreg'], { encoding: 'utf8' });
  assert.equal(logs.stdout.trim(), '', 'the secret is in no file but the helper\'s');
  assert.deepEqual(page.errors, []);
});
