// What the page's browser tests share: a real daemon in a temporary home with the busybox image, the test
// bridge serving the page against it, and Chromium with the bridge shim in place.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BIN = process.env.ZARV_TEST_BIN;
const SRC = process.env.ZARV_SOURCE_DIR || path.resolve(__dirname, '../../..');
const CHROMIUM = process.env.ZARV_CHROMIUM || '/usr/lib/chromium/chromium';
const BRIDGE = process.env.ZARV_UI_BRIDGE || path.join(BIN || '', 'zarv-ui-bridge');

// The run's shared Chromium (run.sh's browser-server.js) when there is one, else one of this file's own.
// Closing a shared one only takes away this file's contexts.
function launchBrowser() {
  const ws = process.env.ZARV_PAGE_BROWSER;
  return ws ? chromium.connect(ws) : chromium.launch({ executablePath: CHROMIUM, chromiumSandbox: false });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function eventually(fn, ms = 15000, what = 'condition') {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try { const v = await fn(); if (v) return v; } catch (e) { last = e; }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(150);
  }
}
function canConnect(sock) {
  return new Promise((resolve) => {
    const s = net.connect(sock);
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

class World {
  constructor() {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'zarv-page-'));
    this.data = path.join(this.home, 'data');
    this.sock = path.join(this.home, '.zarv', 'run', 'docker.sock');
    // The share settings and the command line's traffic files (the folder beside them) of this test
    // alone: no test sees a share, a sign-in or a traffic file that another left.
    this.shareConfig = path.join(this.home, 'share', 'share.json');
    this.traffic = path.join(this.home, 'share', 'shares');
    this.env = Object.assign({}, process.env, { HOME: this.home, ZARV_DATA_DIR: this.data, ZARV_SHARE_CONFIG: this.shareConfig });
    for (const k of ['ZARV_SOCKET', 'DOCKER_HOST', 'DOCKER_CONTEXT', 'ZARV_LOG', 'DOCKER_CONFIG', 'ZARV_BRIDGE_TOKEN',
      'ZARV_SHARE_SERVER', 'ZARV_SHARE_CA', 'ZARV_SHARE_TOKEN', 'ZARV_SHARE_CONNECT']) delete this.env[k];
    this.children = [];
  }
  async startDaemon() {
    const d = spawn(path.join(BIN, 'zarv'), ['daemon'], { env: this.env, cwd: this.home, stdio: ['ignore', 'ignore', 'pipe'] });
    d.stderr.on('data', () => {});
    this.daemon = d;
    this.children.push(d);
    await eventually(() => canConnect(this.sock), 30000, 'the daemon socket');
  }
  async stopDaemon() {
    const d = this.daemon;
    if (!d || d.exitCode !== null) return;
    const gone = new Promise((r) => d.once('exit', r));
    d.kill('SIGTERM');
    await Promise.race([gone, sleep(20000)]);
    if (d.exitCode === null) { d.kill('SIGKILL'); await gone; }
    this.daemon = null;
  }
  docker(...args) {
    const r = spawnSync('docker', args, {
      env: Object.assign({}, this.env, { DOCKER_HOST: 'unix://' + this.sock, DOCKER_CONFIG: path.join(this.home, '.docker') }),
      encoding: 'utf8', timeout: 120000,
    });
    if (r.status !== 0) throw new Error(`docker ${args.join(' ')}: ${r.stderr}`);
    return r.stdout.trim();
  }
  lines(...args) { return this.docker(...args).split('\n').filter(Boolean); }
  loadBusybox() {
    const dir = path.join(BIN, 'fixtures', 'busybox');
    const r = spawnSync('/bin/sh', [path.join(SRC, 'tests/fixtures/busybox-image.sh'), dir], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error('busybox fixture: ' + r.stderr);
    this.docker('load', '-i', path.join(dir, 'busybox.tar'));
  }
  // An image of busybox whose entry point is the given start script (tag e.g. "needsapp:1").
  scriptImage(tag, script) {
    const maker = 'mk-' + process.pid;
    this.docker('run', '--name', maker, 'busybox', 'sh', '-c', `printf '%s' '${script.replace(/'/g, "'\\''")}' > /docker-entrypoint.sh && chmod +x /docker-entrypoint.sh`);
    this.docker('commit', '--change', 'ENTRYPOINT ["/docker-entrypoint.sh"]', maker, tag);
    this.docker('rm', maker);
  }
  // The first-open question and the star card are asked once per user: this user was asked already, so
  // neither covers the lists (the preferences tests look for their own keys beside these).
  seenIntro() {
    fs.mkdirSync(path.join(this.home, '.zarv'), { recursive: true });
    fs.writeFileSync(path.join(this.home, '.zarv', 'ui.json'), JSON.stringify({ domainsAsked: true, starAsked: true }));
  }
  // The test bridge of the build, or the copy at `exe` (inside an app bundle, say).
  // It serves only requests that carry its token (the page's browser context sends it as a cookie).
  async startBridge(exe = BRIDGE) {
    this.token = crypto.randomBytes(24).toString('hex');
    const env = Object.assign({}, this.env, { ZARV_BRIDGE_TOKEN: this.token });
    const b = spawn(exe, ['--zarv', path.join(BIN, 'zarv')], { env, cwd: this.home, stdio: ['ignore', 'pipe', 'pipe'] });
    this.children.push(b);
    this.bridge = b;
    let err = '';
    b.stderr.on('data', (d) => { err += d; });
    // A bridge that ends while the tests run would only show as timeouts: say so with its last words.
    b.on('exit', (code, sig) => { if (!this.closing) console.error(`the bridge ended early (${code ?? sig}): ${err.slice(-2000)}`); });
    this.port = await new Promise((resolve, reject) => {
      let out = '';
      b.stdout.on('data', (d) => {
        out += d;
        const m = /^listening (\d+)/m.exec(out);
        if (m) resolve(Number(m[1]));
      });
      b.on('exit', (code) => reject(new Error(`the bridge ended (${code}): ${err}`)));
    });
  }
  async openPage(viewport = { width: 1280, height: 800 }) {
    if (!this.browser) this.browser = await launchBrowser();
    // A context of its own: no storage of another page, and the bridge's token as its cookie.
    const context = await this.browser.newContext({ viewport });
    await context.addCookies([{ name: 'zarv-bridge', value: this.token, url: `http://127.0.0.1:${this.port}`, httpOnly: true, sameSite: 'Strict' }]);
    const page = await context.newPage();
    page.once('close', () => { context.close().catch(() => {}); });
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    page.on('dialog', (d) => { page.errors.push('a browser dialog opened: ' + d.message()); d.dismiss(); });
    await page.addInitScript({ path: path.join(__dirname, 'shim.js') });
    await page.goto(`http://127.0.0.1:${this.port}/`);
    return page;
  }
  async close() {
    this.closing = true;
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.daemon && this.daemon.exitCode === null) {
      try { const ids = this.lines('ps', '-aq'); if (ids.length) this.docker('rm', '-f', ...ids); } catch (_) { /* the daemon may be gone */ }
    }
    // Each ends on its own (the bridge leaves the daemon running), so they are asked together, along with
    // a daemon the app started, rather than one slow shutdown after another.
    const stop = async (c) => {
      if (c.exitCode !== null || c.signalCode !== null) return;
      const gone = new Promise((r) => c.once('exit', r));
      c.kill('SIGTERM');
      await Promise.race([gone, sleep(20000)]);
      if (c.exitCode === null && c.signalCode === null) { c.kill('SIGKILL'); await gone; }
    };
    await Promise.all(this.children.map(stop).concat([this.stopStray()]));
    fs.rmSync(this.home, { recursive: true, force: true });
  }
  // A daemon that the app started itself (the page's Start) is not our child: it is the `zarv daemon`
  // whose home is this test's own temporary folder.
  strays() {
    const out = [];
    for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
      try {
        const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
        if (path.basename(argv[0]) !== 'zarv' || argv[1] !== 'daemon') continue;
        const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
        if (env.includes('HOME=' + this.home)) out.push(Number(pid));
      } catch (_) { /* gone meanwhile */ }
    }
    return out;
  }
  async stopStray() {
    const alive = (pid) => { try { process.kill(pid, 0); return true; } catch (_) { return false; } };
    // The daemon's guest runs as a `zarv daemon` of the same home too, below it: it ends with its daemon,
    // so only the daemons at the top are asked to end, and our own daemon is asked by close().
    const all = this.strays();
    const parent = (pid) => { try { return Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]); } catch (_) { return 0; } };
    const ours = this.children.map((c) => c.pid);
    const top = all.filter((p) => !all.includes(parent(p)) && !ours.includes(p));
    for (const pid of top) { try { process.kill(pid, 'SIGTERM'); } catch (_) { /* gone */ } }
    await eventually(() => all.every((p) => !alive(p)), 20000, 'the app-started daemon to end').catch(() => {
      for (const pid of all) { try { process.kill(pid, 'SIGKILL'); } catch (_) { /* gone */ } }
    });
    await eventually(() => all.every((p) => !alive(p)), 10000, 'the app-started daemon to be killed').catch(() => {});
  }
}

// The table's rows as { name, state } by the page's own cells.
async function tableRows(page) {
  return page.$$eval('#content table.list tbody tr[data-pick]', (rows) => rows.map((r) => ({
    key: r.dataset.pick,
    name: (r.querySelector('a.name, .nm > span') || {}).textContent || '',
    state: (r.querySelector('.pill') || {}).className || '',
  })));
}
const rowFor = (page, name) => page.locator('#content tr[data-pick]').filter({ has: page.locator(`a.name:text-is(${JSON.stringify(name)}), .nm > span:text-is(${JSON.stringify(name)})`) });

// How each listed row lays out its icon and name: the name must sit on the icon's line and clear of it.
async function rowLayout(page, rowSelector = '#content table.list tbody tr[data-pick], #content table.list tbody tr[data-key]') {
  return page.$$eval(rowSelector, (rows) => rows.filter((r) => r.querySelector('a.name')).map((r) => {
    const name = r.querySelector('a.name'), tile = r.querySelector('.tile');
    if (!tile) return { name: name.textContent, fault: 'no icon' };
    const a = tile.getBoundingClientRect(), b = name.getBoundingClientRect();
    const mid = (b.top + b.bottom) / 2;
    if (mid < a.top || mid > a.bottom) return { name: name.textContent, fault: 'the name is not on the icon\'s line' };
    if (b.left < a.right + 4) return { name: name.textContent, fault: `the name touches its icon (${Math.round(b.left - a.right)} px)` };
    return { name: name.textContent, fault: '' };
  }));
}
// Whether the element's box ends above the strip at the main area's foot (when the strip shows).
async function clearOfStrip(page, selector) {
  return page.evaluate((sel) => {
    const strip = document.getElementById('impstrip'), el = document.querySelector(sel);
    if (!el) return `${sel} is missing`;
    if (!strip || strip.hidden) return 'the strip is not shown';
    const s = strip.getBoundingClientRect(), e = el.getBoundingClientRect();
    return e.bottom <= s.top + 0.5 ? '' : `${sel} ends ${Math.round(e.bottom - s.top)} px under the strip`;
  }, selector);
}

module.exports = { World, BRIDGE, launchBrowser, eventually, sleep, tableRows, rowFor, rowLayout, clearOfStrip };
