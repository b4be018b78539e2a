// testcontainers against the engine at DOCKER_HOST (its image store holds busybox): a container
// with an exposed port and an HTTP wait strategy, exec, copies both ways, a network alias, and
// containers that follow one another on the same address.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { GenericContainer, Network, Wait } = require('testcontainers');
const { bounded } = require('./bounded');

const web = ['sh', '-c', 'mkdir -p /www && echo hello-web > /www/index.html && exec httpd -f -p 80 -h /www'];

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

// The files of a tar archive stream: name to content.
async function untar(stream) {
  const chunks = [];
  for await (const c of stream) chunks.push(Buffer.from(c));
  const tar = Buffer.concat(chunks);
  const files = {};
  for (let at = 0; at + 512 <= tar.length;) {
    const name = tar.subarray(at, at + 100).toString().replace(/\0.*$/s, '');
    if (!name) break;
    const size = parseInt(tar.subarray(at + 124, at + 136).toString().replace(/\0.*$/s, '').trim() || '0', 8);
    const type = String.fromCharCode(tar[at + 156]);
    if (type === '0' || type === '\0') files[name] = tar.subarray(at + 512, at + 512 + size).toString();
    at += 512 + Math.ceil(size / 512) * 512;
  }
  return files;
}

let server;
before(async () => {
  server = await bounded(new GenericContainer('busybox')
    .withCommand(web)
    .withExposedPorts(80)
    .withCopyContentToContainer([{ content: 'copied before start\n', target: '/etc/before.txt' }])
    .withWaitStrategy(Wait.forHttp('/index.html', 80))
    .withStartupTimeout(30000)
    .start(), 'start with an HTTP wait', 60);
});
after(async () => {
  if (server) await bounded(server.stop({ timeout: 1 }), 'stop');
});

test('the exposed port answers on the host', async () => {
  const r = await bounded(get(`http://${server.getHost()}:${server.getMappedPort(80)}/index.html`), 'GET');
  assert.deepEqual(r, { status: 200, body: 'hello-web\n' });
});

test('exec output and exit code', async () => {
  const r = await bounded(server.exec(['sh', '-c', 'echo exec-out; echo exec-err >&2; exit 5']), 'exec');
  assert.equal(r.exitCode, 5);
  assert.equal(r.stdout, 'exec-out\n');
  assert.equal(r.stderr, 'exec-err\n');
});

test('copy into and out of the container', async () => {
  await bounded(server.copyContentToContainer([{ content: 'copied after start\n', target: '/tmp/after.txt' }]), 'copy in');
  const r = await bounded(server.exec(['cat', '/etc/before.txt', '/tmp/after.txt']), 'exec');
  assert.deepEqual([r.exitCode, r.stdout], [0, 'copied before start\ncopied after start\n']);
  const files = await bounded(server.copyArchiveFromContainer('/tmp/after.txt').then(untar), 'copy out');
  assert.deepEqual(files, { 'after.txt': 'copied after start\n' });
});

test('a container on the network reaches another by its alias', async () => {
  const network = await bounded(new Network().start(), 'network create');
  const started = [];
  try {
    started.push(await bounded(new GenericContainer('busybox')
      .withCommand(web)
      .withNetwork(network)
      .withNetworkAliases('webby')
      .start(), 'start on a network with an alias', 60));
    const client = await bounded(new GenericContainer('busybox')
      .withCommand(['sleep', '1000'])
      .withNetwork(network)
      .withWaitStrategy(Wait.forSuccessfulCommand('true'))
      .start(), 'start with a command wait', 60);
    started.push(client);
    // The alias answers once the server's httpd listens.
    const fetch = 'for i in $(seq 100); do wget -q -O - http://webby/index.html && exit 0; sleep 0.2; done; exit 1';
    const r = await bounded(client.exec(['sh', '-c', fetch]), 'exec', 60);
    assert.deepEqual([r.exitCode, r.output], [0, 'hello-web\n']);
  } finally {
    for (const c of started) await bounded(c.stop({ timeout: 1 }), 'stop');
    await bounded(network.stop(), 'network remove');
  }
});

test('containers started and removed one after another answer on their mapped ports at once', async () => {
  for (let i = 0; i < 20; i++) {
    const c = await bounded(new GenericContainer('busybox')
      .withCommand(web)
      .withExposedPorts(80)
      .withWaitStrategy(Wait.forHttp('/index.html', 80))
      .withStartupTimeout(20000)
      .start(), `start ${i}`, 30);
    try {
      const r = await bounded(get(`http://${c.getHost()}:${c.getMappedPort(80)}/index.html`), `GET ${i}`, 10);
      assert.deepEqual(r, { status: 200, body: 'hello-web\n' });
    } finally {
      await bounded(c.stop({ timeout: 0 }), `stop ${i}`);
    }
  }
});
