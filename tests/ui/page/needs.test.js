// Run on an image whose start script stops without a variable: the probe finds it, the form asks for it,
// and the container runs with it; the probe leaves no container behind.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, eventually } = require('./support.js');

const SCRIPT = `#!/bin/sh
if [ -z "$DB_HOST" ]; then
  echo 'Error: DB_HOST is required.' >&2
  exit 1
fi
exec sleep 1000
`;
let w, page;

before(async () => {
  w = new World();
  await w.startDaemon();
  w.loadBusybox();
  w.scriptImage('needsapp:1', SCRIPT);
  w.seenIntro();
  await w.startBridge();
  page = await w.openPage();
  await page.click('.nav [data-view="images"]');
});
after(async () => { if (w) await w.close(); });

test('an image whose start script needs DB_HOST asks for it and runs with it', async () => {
  await page.click('[data-run="needsapp:1"]');
  const form = page.locator('.needform');
  await form.waitFor();
  assert.equal(await form.getAttribute('aria-label'), 'needsapp:1 needs DB_HOST to start');
  assert.equal((await form.locator('p.sub').first().textContent()).trim(), 'Its start script stops without it: “DB_HOST is required”.');
  assert.ok(await form.locator('[data-needrun]').isDisabled(), 'Run waits for a value');
  await form.locator('input[name="pw"]').fill('db.local');
  await form.locator('[data-needrun]').click();
  const id = await eventually(() => w.lines('ps', '-q', '--filter', 'ancestor=needsapp:1')[0], 60000, 'the container');
  assert.match(w.docker('inspect', '-f', '{{json .Config.Env}}', id), /"DB_HOST=db.local"/);
  assert.equal(w.docker('inspect', '-f', '{{.State.Running}}', id), 'true');
  assert.deepEqual(w.lines('ps', '-aq', '--filter', 'label=io.zarv.probe'), []);
  assert.deepEqual(page.errors, []);
});
