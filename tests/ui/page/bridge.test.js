// The test bridge serves its starter only: whoever else reaches its port (a container through the host's
// address, a page of another site in a local browser) is refused with 403 and changes nothing, and a
// bridge given no secret to require does not serve at all.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { World, BRIDGE, eventually } = require('./support.js');

let w;
before(async () => {
  w = new World();
  await w.startDaemon();
  w.docker('volume', 'create', 'keep');
  await w.startBridge();
});
after(async () => { if (w) await w.close(); });

// One request to the bridge: resolves to its status and body (an event stream's first bytes, then closed).
function ask(method, target, headers = {}, body = '') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: w.port, method, path: target, agent: false,
      headers: Object.assign(body ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } : {}, headers) }, (res) => {
      let got = '';
      res.on('data', (d) => {
        got += d;
        if (/event-stream/.test(res.headers['content-type'] || '')) { res.destroy(); resolve({ status: res.statusCode, body: got }); }
      });
      res.on('end', () => resolve({ status: res.statusCode, body: got }));
      res.on('error', () => resolve({ status: res.statusCode, body: got }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
const cookie = (token) => ({ cookie: `theme=dark; zarv-bridge=${token}` });
const own = () => ({ origin: `http://127.0.0.1:${w.port}` });
const volumes = () => w.lines('volume', 'ls', '-q');
const REMOVE = JSON.stringify({ cmd: 'rmvol', name: 'keep' });

test('a request without the token, or with it from another origin, is refused and changes nothing', async () => {
  const cases = [
    // [what, method, path, headers]
    ['no token', 'POST', '/msg', {}],
    ['no token, from its own origin', 'POST', '/msg', own()],
    ['another token', 'POST', '/msg', cookie('f'.repeat(48))],
    ['the token\'s first half', 'POST', '/msg', cookie(w.token.slice(0, 24))],
    ['the token in another cookie', 'POST', '/msg', { cookie: `zarv=${w.token}` }],
    ['the token from another site', 'POST', '/msg', Object.assign(cookie(w.token), { origin: 'http://evil.example' })],
    ['the token from another port', 'POST', '/msg', Object.assign(cookie(w.token), { origin: 'http://127.0.0.1:1' })],
    ['the token from an opaque origin', 'POST', '/msg', Object.assign(cookie(w.token), { origin: 'null' })],
    ['the token with two origins', 'POST', '/msg', Object.assign(cookie(w.token), { origin: [own().origin, 'http://evil.example'] })],
    ['the page without the token', 'GET', '/', {}],
    ['the events without the token', 'GET', '/events', {}],
    ['the events from another site', 'GET', '/events', Object.assign(cookie(w.token), { origin: 'http://evil.example' })],
  ];
  for (const [what, method, target, headers] of cases) {
    const r = await ask(method, target, headers, method === 'POST' ? REMOVE : '');
    assert.equal(r.status, 403, what);
    assert.doesNotMatch(r.body, /<html|data:/, what);
  }
  // The bridge handles messages in order: once the lists asked for after them have come, a refused
  // remove that had got through would have been handled.
  const events = await new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: w.port, path: '/events', agent: false, headers: cookie(w.token) }, (res) => {
      assert.equal(res.statusCode, 200);
      let got = '';
      res.on('data', (d) => {
        got += d;
        const m = /^data: (\{.*"type":"lists".*\})$/m.exec(got);
        if (m) { res.destroy(); resolve(JSON.parse(m[1])); }
      });
    });
    req.on('error', reject);
    ask('POST', '/msg', Object.assign(cookie(w.token), own()), JSON.stringify({ cmd: 'ready' }))
      .then((r) => assert.equal(r.status, 204, 'ready from its own page'), reject);
  });
  assert.deepEqual(events.volumes.map((v) => v.Name), ['keep']);
  assert.deepEqual(volumes(), ['keep'], 'no refused request removed the volume');

  // The same remove with the token, from the bridge's own page, does what it asks.
  assert.equal((await ask('POST', '/msg', Object.assign(cookie(w.token), own()), REMOVE)).status, 204);
  await eventually(() => volumes().length === 0, 30000, 'the volume to be removed');
});

test('without a secret of some length to require, the bridge does not start', () => {
  for (const token of [undefined, '', 'short']) {
    const env = Object.assign({}, w.env);
    if (token === undefined) delete env.ZARV_BRIDGE_TOKEN; else env.ZARV_BRIDGE_TOKEN = token;
    const r = spawnSync(BRIDGE, ['--zarv', path.join(process.env.ZARV_TEST_BIN, 'zarv')], { env, cwd: w.home, encoding: 'utf8', timeout: 20000 });
    assert.equal(r.status, 2, `${JSON.stringify(token)}: ${r.stderr}`);
    assert.equal(r.stdout, '', JSON.stringify(token));
    assert.match(r.stderr, /ZARV_BRIDGE_TOKEN/);
  }
});
