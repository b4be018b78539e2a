// One Chromium for all the test files of a run (run.sh starts it): prints its endpoint for
// chromium.connect, and closes it when asked to end or when run.sh has gone.
'use strict';
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.ZARV_CHROMIUM || '/usr/lib/chromium/chromium';
const parent = process.ppid;

(async () => {
  const server = await chromium.launchServer({ executablePath: CHROMIUM, chromiumSandbox: false });
  let ending = false;
  const end = () => {
    if (ending) return;
    ending = true;
    server.close().catch(() => {}).finally(() => process.exit(0));
  };
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
  // A run.sh that was killed cannot ask: its end makes this process a child of another.
  setInterval(() => { if (process.ppid !== parent) end(); }, 1000).unref();
  process.stdout.write(server.wsEndpoint() + '\n');
  // Something to keep the loop alive until asked.
  setInterval(() => {}, 1 << 30);
})().catch((e) => { console.error('browser-server: ' + e.message); process.exit(1); });
