// The Share view in Chromium through the test bridge and the stand-in relay: a local port shared from
// the page goes live, a visitor's request through the relay's public address shows with its path as
// text, and closing the link shows it ended.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { World, eventually } = require('./support.js');

let w, page, web, relay;

function startRelay(dir) {
  const s = spawn(path.join(process.env.ZARV_TEST_BIN, 'zarv-test-relay'), [dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  w.children.push(s);
  let err = '';
  s.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    let out = '';
    s.stdout.on('data', (d) => {
      out += d;
      const m = /^listening (\S+) (\S+) (\S+)/m.exec(out);
      if (m) resolve({ server: m[1], ca: m[2], url: m[3] });
    });
    s.on('exit', (code) => reject(new Error(`the relay ended (${code}): ${err}`)));
  });
}

// One raw request, so that the path goes out exactly as written.
function visit(url, p) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(u.port), u.hostname, () => s.write(`GET ${p} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`));
    let got = '';
    s.on('data', (d) => { got += d; });
    s.on('end', () => resolve(got));
    s.on('error', reject);
  });
}

before(async () => {
  w = new World();
  w.seenIntro();
  await w.startDaemon();
  web = http.createServer((req, res) => res.end('hello visitor'));
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  relay = await startRelay(path.join(w.home, 'relay'));
  Object.assign(w.env, { ZARV_SHARE_SERVER: relay.server, ZARV_SHARE_CA: relay.ca, ZARV_SHARE_TOKEN: 'test-token' });
  for (const k of ['ZARV_SHARE_CONFIG', 'ZARV_SHARE_CONNECT']) delete w.env[k];
  await w.startBridge();
  page = await w.openPage();
});
after(async () => {
  if (web) web.close();
  if (w) await w.close();
});

test('a shared port goes live, shows its visitors\' requests as text, and shows ended once closed', async () => {
  await page.waitForFunction(() => typeof shareEvent === 'function' && typeof show === 'function');
  await page.evaluate(() => show('share'));
  await page.fill('#sh-target', `  ${web.address().port}  `);
  await page.click('#sh-form button[type="submit"]');
  const link = page.locator('#content .shlink').first();
  await eventually(async () => (await link.getAttribute('data-state')) === 'live', 30000, 'the link to go live');
  assert.equal(await link.locator('.shtarget').innerText(), `localhost:${web.address().port}`);
  assert.equal(await link.locator('.shurl').innerText(), relay.url);

  const hostile = '/<b>bold</b><img/src=x/onerror=alert(1)>';
  const got = await visit(relay.url, hostile);
  assert.match(got, /hello visitor$/);
  await eventually(async () => (await link.locator('.shpath').count()) === 1, 20000, 'the request in the view');
  assert.equal(await link.locator('.shpath').innerText(), hostile);
  assert.equal(await link.locator('.shpath b, .shpath img').count(), 0, 'the path is text, never markup');
  assert.equal(await link.locator('.shreq td').first().innerText(), 'GET');

  await link.locator('[data-unshare]').click();
  await eventually(async () => (await link.getAttribute('data-state')) === 'ended', 20000, 'the link to end');
  assert.equal(await link.locator('.shstate').innerText(), 'Ended');
  assert.deepEqual(page.errors, []);
});
