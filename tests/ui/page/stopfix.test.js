// A container that stopped at once, on its page in Chromium against a real daemon through the test bridge:
// the panel quotes its last words (as text, also when they hold markup) and its fix gets it running; a
// start the engine refused for a taken port names the container holding it and stops it; and the reading
// of other stop reasons.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { World, eventually, rowFor } = require('./support.js');
const { HOSTILE } = require('./screens.js');

const SCRIPT = `#!/bin/sh
if [ -z "$POSTGRES_PASSWORD" ]; then
  echo 'Starting the database server'
  echo '${HOSTILE}'
  echo 'Please set POSTGRES_PASSWORD first.' >&2
  exit 1
fi
exec sleep 1000
`;
let w, page, PORT;

// A port free on every address right now, from the kernel: a number made up from the process id may be
// another test's, or a connection's of the machine.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

before(async () => {
  PORT = await freePort();
  w = new World();
  await w.startDaemon();
  w.loadBusybox();
  w.scriptImage('postgres:16', SCRIPT);
  w.docker('run', '-d', '--name', 'pg', 'postgres:16');
  w.docker('tag', 'postgres:16', 'keeper:1');
  w.docker('run', '-d', '--name', 'keeper', 'keeper:1');
  w.docker('run', '-d', '--name', 'holder', '-p', `${PORT}:80`, 'busybox', 'sleep', '1000');
  w.docker('create', '--name', 'web2', '-p', `${PORT}:80`, 'busybox', 'sleep', '1000');
  await eventually(() => ['pg', 'keeper'].every((n) => w.docker('inspect', '-f', '{{.State.Status}}', n) === 'exited'), 30000, 'pg and keeper to stop');
  w.seenIntro();
  await w.startBridge();
  page = await w.openPage();
});
after(async () => { if (w) await w.close(); });

async function openPage(name) {
  await eventually(async () => (await rowFor(page, name).count()) === 1, 20000, name + ' in the list');
  await rowFor(page, name).locator('a.name').click();
  await page.waitForSelector('#content .dhead');
}
async function closePage() {
  await page.click('#title [data-back]');
  await page.waitForSelector('#content .dhead', { state: 'detached' });
}

test('a container that stopped for a missing password shows the fix panel, and its fix gets it running', async () => {
  await openPage('pg');
  const fix = page.locator('#content .fix');
  await fix.waitFor({ timeout: 20000 });
  assert.equal(await fix.locator('.fixtitle').textContent(), 'Postgres needs a password to start');
  // The log's words are quoted as they were written: the markup in them is text, and nothing of it runs.
  assert.equal(await fix.locator('.fixquote').textContent(), `${HOSTILE}\nPlease set POSTGRES_PASSWORD first.`);
  assert.equal(await fix.locator('.fixfrom').textContent(), "from the container's log");
  assert.equal(await fix.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  const field = fix.locator('input.fixval');
  assert.equal(await field.getAttribute('placeholder'), 'Type one, or generate it');
  assert.ok(await fix.locator('[data-fixsave]').isDisabled(), 'Save waits for a value');
  await fix.locator('[data-fixgen]').click();
  assert.equal((await field.inputValue()).length, 20);
  await field.fill('S3cret-pass');
  await fix.locator('[data-fixsave]').click();

  await page.waitForSelector('#content .fixed:has-text("Started with POSTGRES_PASSWORD set")', { timeout: 60000 });
  assert.match(w.docker('inspect', '-f', '{{json .Config.Env}}', 'pg'), /"POSTGRES_PASSWORD=S3cret-pass"/);
  assert.equal(w.docker('inspect', '-f', '{{.State.Running}}', 'pg'), 'true');
  assert.equal(await page.locator('#content .fix').count(), 0);
  await closePage();
  assert.deepEqual(page.errors, []);
});

test('a start refused for a taken port names the container that has it, and stops it', async () => {
  await openPage('web2');
  await page.click('#content .dhead [data-c="start"]');
  const fix = page.locator('#content .fix');
  await fix.waitFor({ timeout: 20000 });
  assert.equal(await fix.locator('.fixtitle').textContent(), `Port ${PORT} is already in use on this Mac`);
  assert.match(await fix.locator('.fixquote').textContent(), new RegExp(`${PORT}.*already allocated`));
  assert.equal(await fix.locator('.fixfrom').textContent(), 'from the engine, when it tried to start web2');
  assert.equal(await fix.locator('p').textContent(), 'holder has it. Give web2 another port on this Mac, or stop holder first.');
  await fix.locator('button:text-is("Stop holder")').click();
  await eventually(() => w.docker('inspect', '-f', '{{.State.Running}}', 'holder') === 'false', 30000, 'holder to stop');
  await page.click('#content .dhead [data-c="start"]');
  await eventually(() => w.docker('inspect', '-f', '{{.State.Running}}', 'web2') === 'true', 30000, 'web2 to run');
  await eventually(async () => (await page.locator('#content .fix').count()) === 0, 10000, 'the panel to go');
  await closePage();
  assert.deepEqual(page.errors, []);
});

test('what a container stopped for is what the next Run of its image asks for', async () => {
  await openPage('keeper');
  await page.locator('#content .fix .fixtitle:text-is("Keeper needs a password to start")').waitFor({ timeout: 20000 });
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('zarv.needs'))), { keeper: 'POSTGRES_PASSWORD' });
  await closePage();
  await page.click('.nav [data-view="images"]');
  await page.click('[data-run="keeper:1"]');
  const form = page.locator('.needform');
  await form.waitFor();
  assert.equal(await form.getAttribute('aria-label'), 'keeper:1 needs a password to start');
  assert.equal((await form.locator('p.sub').first().textContent()).trim(), "Its last container stopped because POSTGRES_PASSWORD wasn't set.");
  await form.locator('[data-needcancel]').click();
  await page.click('.nav [data-view="containers"]');
  assert.deepEqual(page.errors, []);
});

test('stop reasons read from other last words', async () => {
  const cases = [
    { lines: ['Provide one of the following:', '- APP_ROOT_PASSWORD', '- APP_ALLOW_EMPTY_PASSWORD', '- APP_RANDOM_ROOT_PASSWORD', 'exiting'],
      want: { kind: 'env', name: 'APP_ROOT_PASSWORD', alts: ['APP_ALLOW_EMPTY_PASSWORD', 'APP_RANDOM_ROOT_PASSWORD'],
        quote: 'Provide one of the following:\n- APP_ROOT_PASSWORD\n- APP_ALLOW_EMPTY_PASSWORD\n- APP_RANDOM_ROOT_PASSWORD', short: 'needs APP_ROOT_PASSWORD' } },
    { lines: ['boot', '  API_KEY is required  ', 'bye'], want: { kind: 'env', name: 'API_KEY', alts: [], quote: 'boot\nAPI_KEY is required\nbye', short: 'needs API_KEY' } },
    { lines: ['hello', 'mount: /sys/fs/cgroup: permission denied', 'done'], want: { kind: 'privileged', quote: 'mount: /sys/fs/cgroup: permission denied', short: 'needs privileged mode' } },
    { lines: ['loading', 'Error: config not found', 'retrying', 'giving up'],
      want: { kind: 'other', quote: 'loading\nError: config not found', from: "the last error lines in the container's log", short: '' } },
    { lines: ['one', 'two', 'three'], want: { kind: 'other', quote: 'two\nthree', from: "the last lines in the container's log", short: '' } },
  ];
  const got = await page.evaluate((cs) => cs.map(({ lines }) => {
    ui.why.set('case', { at: 1, lines });
    return stopReason({ Id: 'case', Names: ['/case'] });
  }), cases);
  got.forEach((g, i) => assert.deepEqual(g, cases[i].want, JSON.stringify(cases[i].lines)));
});
