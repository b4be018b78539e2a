// What the screens' browser tests add to support.js: the stand-in programs (the loopback HTTPS server with
// its test CA, the sharing relay) and raw visits, the bridge's recorded window calls, and a watch on texts
// that appear in the page even for a moment.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const os = require('node:os');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const BIN = process.env.ZARV_TEST_BIN;

// A stand-in program of the build folder that prints "listening …" first: resolves to { words, proc },
// the words after "listening".
function startStandIn(w, exe, args) {
  const s = spawn(path.join(BIN, exe), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  w.children.push(s);
  let err = '';
  s.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    let out = '';
    s.stdout.on('data', (d) => {
      out += d;
      const m = /^listening (.*)\n/m.exec(out);
      if (m) resolve({ words: m[1].trim().split(' '), proc: s });
    });
    s.on('exit', (code) => reject(new Error(`${exe} ended (${code}): ${err}`)));
  });
}

// Serves files on loopback HTTPS: files maps URL paths to file names. Resolves to { base, ca, proc }.
async function startHttps(w, dir, files) {
  fs.mkdirSync(dir, { recursive: true });
  const args = [dir].concat(Object.entries(files).map(([p, f]) => `${p}=${f}`));
  const { words: [base, ca], proc } = await startStandIn(w, 'zarv-test-https', args);
  return { base, ca, proc };
}

// One raw request to an http address, so that the method and path go out exactly as written;
// resolves to the whole answer.
function visit(url, p, method = 'GET') {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(u.port), u.hostname, () => s.write(`${method} ${p} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`));
    let got = '';
    s.on('data', (d) => { got += d; });
    s.on('end', () => resolve(got));
    s.on('error', reject);
  });
}

// The stand-in sharing relay, its CA in dir: resolves to { server, ca, url }.
async function startRelay(w, dir) {
  const { words: [server, ca, url] } = await startStandIn(w, 'zarv-test-relay', [dir]);
  return { server, ca, url };
}

// The bridge's "window …" lines from now on, as [what, argument].
function windowCalls(w) {
  const calls = [];
  let buf = '';
  w.bridge.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      const m = /^window (\S+) (.*)$/.exec(line);
      if (m) calls.push([m[1], JSON.parse(m[2])]);
    }
  });
  return calls;
}

// Records every text that the selector's elements show, even briefly, into window.__seen[key].
async function watchTexts(page, key, selector) {
  await page.evaluate(([k, sel]) => {
    window.__seen = window.__seen || {};
    const seen = window.__seen[k] = [];
    const look = () => document.querySelectorAll(sel).forEach((el) => { const t = el.textContent; if (!seen.includes(t)) seen.push(t); });
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  }, [key, selector]);
  return () => page.evaluate((k) => window.__seen[k], key);
}

// Every event the page receives from now on, by type.
async function recordEvents(page) {
  await page.evaluate(() => {
    window.__events = [];
    const on = window.zarv.on.bind(window.zarv);
    window.zarv.on = (e) => { window.__events.push(e); on(e); };
  });
  return (type) => page.evaluate((t) => window.__events.filter((e) => !t || e.type === t), type);
}

// Debian's dockerd in a network and mount namespace of its own, serving `sock`: another engine to import
// from. stop() removes its containers, ends it and takes away the cgroup folders its containers had.
class Dockerd {
  constructor(home, sock) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zarv-dockerd-'));
    this.sock = sock;
    this.home = home;
    // Its containers' cgroups in a parent of its own, which stop() takes away: "docker", the default,
    // is every dockerd's on this machine, and another test's may be using it.
    this.cgroup = path.basename(this.dir);
    fs.mkdirSync(path.dirname(sock), { recursive: true });
    const d = this.dir;
    this.child = spawn('/usr/bin/unshare', ['--net', '--mount', '--propagation', 'private', '--', '/bin/sh', '-c',
      `ip link set lo up && exec /usr/sbin/dockerd --data-root ${d}/data --exec-root ${d}/exec --pidfile ${d}/dockerd.pid --cgroup-parent /${this.cgroup} -H unix://${sock}`],
    { cwd: d, stdio: ['ignore', 'ignore', 'pipe'] });
    this.log = '';
    this.child.stderr.on('data', (c) => { this.log = (this.log + c).slice(-20000); });
  }
  docker(...args) {
    const env = Object.assign({}, process.env, { HOME: this.home, DOCKER_HOST: 'unix://' + this.sock });
    delete env.DOCKER_CONTEXT; delete env.DOCKER_CONFIG;
    const r = spawnSync('docker', args, { env, encoding: 'utf8', timeout: 180000 });
    if (r.status !== 0) throw new Error(`docker ${args.join(' ')} (source): ${r.stderr}`);
    return r.stdout.trim();
  }
  async up() {
    const end = Date.now() + 60000;
    while (Date.now() < end) {
      if (this.child.exitCode !== null) throw new Error('dockerd ended: ' + this.log);
      const r = spawnSync('curl', ['-sS', '--unix-socket', this.sock, 'http://x/_ping'], { encoding: 'utf8' });
      if (r.stdout === 'OK') return;
      await new Promise((res) => setTimeout(res, 300));
    }
    throw new Error('dockerd did not answer: ' + this.log);
  }
  async stop() {
    if (this.child.exitCode === null) {
      try { const ids = this.docker('ps', '-aq').split('\n').filter(Boolean); if (ids.length) this.docker('rm', '-f', ...ids); } catch (_) { /* it may be gone */ }
      const gone = new Promise((r) => this.child.once('exit', r));
      this.child.kill('SIGTERM');
      await Promise.race([gone, new Promise((r) => setTimeout(r, 30000))]);
      if (this.child.exitCode === null && this.child.signalCode === null) { this.child.kill('SIGKILL'); await gone; }
    }
    for (const c of cgroupsNamed(this.cgroup)) spawnSync('find', [c, '-depth', '-type', 'd', '-exec', 'rmdir', '{}', '+']);
    fs.rmSync(this.sock, { force: true });
    spawnSync('rm', ['-rf', this.dir]);
  }
}
function cgroupsNamed(name) {
  const out = [];
  for (const h of fs.readdirSync('/sys/fs/cgroup')) {
    const d = path.join('/sys/fs/cgroup', h, name);
    try { if (fs.statSync(d).isDirectory()) out.push(d); } catch (_) { /* none here */ }
  }
  return out;
}

// Preferences in place before the app starts: the first-run welcome and the build question (asked when
// another engine is found) already answered, and `extra`.
function setPrefs(w, extra) {
  fs.mkdirSync(path.join(w.home, '.zarv'), { recursive: true });
  fs.writeFileSync(path.join(w.home, '.zarv', 'ui.json'), JSON.stringify(Object.assign({ domainsAsked: true }, extra || {})));
  fs.writeFileSync(path.join(w.home, '.zarv', 'build.json'), JSON.stringify({ with: 'docker', auto: false }));
}

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

module.exports = { Dockerd, setPrefs, startStandIn, startHttps, startRelay, visit, windowCalls, watchTexts, recordEvents, HOSTILE };
