// The docker tools setup driven from the page in Chromium through the test bridge, run as the lighter
// bundle's app that brings no docker and finds none on this Mac: the page's start sets the tools up from a
// loopback HTTPS host with a test CA; a corrupted download is refused with its checksum and nothing of it
// is installed, and the page's Retry then installs all three.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { World, eventually } = require('./support.js');
const { startHttps } = require('./screens.js');

const STANDIN = path.join(process.env.ZARV_TEST_BIN || '', 'fixtures/docker-tools');
const FILES = {
  '/linux/static/stable/x86_64/docker-29.9.2.tgz': 'docker-29.9.2.tgz',
  '/docker/compose/releases/download/v5.6.1/docker-compose-linux-x86_64': 'docker-compose-linux-x86_64',
  '/docker/buildx/releases/download/v0.38.1/buildx-v0.38.1.linux-amd64': 'buildx-v0.38.1.linux-amd64',
};
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
let w, page, https, served, cli;

before(async () => {
  w = new World();
  await w.startDaemon();
  served = path.join(w.home, 'served');
  fs.mkdirSync(served);
  for (const f of Object.values(FILES)) fs.copyFileSync(path.join(STANDIN, f), path.join(served, f));
  fs.appendFileSync(path.join(served, 'docker-compose-linux-x86_64'), 'corrupted\n');
  https = await startHttps(w, path.join(w.home, 'https'), Object.fromEntries(Object.entries(FILES).map(([p, f]) => [p, path.join(served, f)])));
  for (const k of ['HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy', 'ZARV_SCUTIL']) delete w.env[k];
  w.seenIntro();
  // The lighter bundle: the guest's kernel in its resources and no docker tool there.
  const app = path.join(w.home, 'Applications/Zarv.app/Contents');
  fs.mkdirSync(path.join(app, 'MacOS'), { recursive: true });
  fs.mkdirSync(path.join(app, 'Resources/guest'), { recursive: true });
  fs.writeFileSync(path.join(app, 'Resources/guest/bzImage'), '');
  fs.linkSync(path.join(process.env.ZARV_TEST_BIN, 'zarv-ui-bridge'), path.join(app, 'MacOS/zarv-ui-bridge'));
  // No other docker on its PATH or in this Mac's folders, so it sets the tools up, and the builder step
  // uses the one it installs.
  const sysroot = path.join(w.home, 'sysroot');
  fs.mkdirSync(sysroot);
  const env = w.env;
  w.env = Object.assign({}, env, { ZARV_TOOLS_DOCKER_SITE: https.base, ZARV_TOOLS_CODE_HOST: https.base, ZARV_TOOLS_CA: https.ca, ZARV_SYSROOT: sysroot, PATH: '/usr/sbin:/sbin' });
  await w.startBridge(path.join(app, 'MacOS/zarv-ui-bridge'));
  w.env = env;
  page = await w.openPage();
  cli = path.join(w.data, 'cli');
});
after(async () => { if (w) await w.close(); });

test('the tools install from the loopback host; a corrupted one is refused with its checksum', async () => {
  const bar = page.locator('.toolsbar');
  await bar.locator('b:text-is("Couldn\'t set up the Docker tools")').waitFor({ timeout: 60000 });
  const bad = fs.readFileSync(path.join(served, 'docker-compose-linux-x86_64'));
  const good = fs.readFileSync(path.join(STANDIN, 'docker-compose-linux-x86_64'));
  assert.equal(await bar.locator('.t').textContent(), `1.part: checksum ${sha(bad)} is not the expected ${sha(good)}`);
  assert.ok(fs.statSync(path.join(cli, 'docker')).isFile(), 'the docker tool before it is installed');
  assert.equal(fs.existsSync(path.join(cli, 'cli-plugins/docker-compose')), false);
  assert.deepEqual(fs.readdirSync(cli).filter((n) => n.startsWith('.download-')), []);

  fs.copyFileSync(path.join(STANDIN, 'docker-compose-linux-x86_64'), path.join(served, 'docker-compose-linux-x86_64'));
  let out = '';
  https.proc.stdout.on('data', (d) => { out += d; });
  https.proc.kill('SIGHUP');
  await eventually(() => out.includes('reloaded'), 10000, 'the host to serve the good file');
  await bar.locator('[data-retry]').click();
  await page.waitForSelector('#toasts .toast.ok .msg:text-is("Docker tools are ready")', { timeout: 60000 });
  assert.equal(await page.locator('.toolsbar').count(), 0);
  for (const [f, want] of [['cli-plugins/docker-compose', good], ['cli-plugins/docker-buildx', fs.readFileSync(path.join(STANDIN, 'buildx-v0.38.1.linux-amd64'))]]) {
    assert.ok(fs.readFileSync(path.join(cli, f)).equals(want), f);
  }
  for (const f of ['docker', 'cli-plugins/docker-compose', 'cli-plugins/docker-buildx']) assert.equal(fs.statSync(path.join(cli, f)).mode & 0o777, 0o755, f);
  assert.match(fs.readFileSync(path.join(cli, 'docker'), 'utf8'), /stand-in docker/);
  assert.deepEqual(page.errors, []);
});
