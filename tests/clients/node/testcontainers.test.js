// testcontainers against the engine at DOCKER_HOST (its image store holds busybox): a container
// with an exposed port and an HTTP wait strategy, exec, copies both ways, and a network alias.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { GenericContainer, Network, Wait } = require('testcontainers');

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

test('testcontainers GenericContainer', async (t) => {
  const network = await new Network().start();
  let server;
  let client;
  try {
    server = await new GenericContainer('busybox')
      .withCommand(web)
      .withExposedPorts(80)
      .withNetwork(network)
      .withNetworkAliases('webby')
      .withCopyContentToContainer([{ content: 'copied before start\n', target: '/etc/before.txt' }])
      .withWaitStrategy(Wait.forHttp('/index.html', 80))
      .withStartupTimeout(60000)
      .start();

    await t.test('exposed port answers on the host', async () => {
      const r = await get(`http://${server.getHost()}:${server.getMappedPort(80)}/index.html`);
      assert.deepEqual(r, { status: 200, body: 'hello-web\n' });
    });

    await t.test('exec output and exit code', async () => {
      const r = await server.exec(['sh', '-c', 'echo exec-out; echo exec-err >&2; exit 5']);
      assert.equal(r.exitCode, 5);
      assert.equal(r.stdout, 'exec-out\n');
      assert.equal(r.stderr, 'exec-err\n');
    });

    await t.test('copy into and out of the container', async () => {
      await server.copyContentToContainer([{ content: 'copied after start\n', target: '/tmp/after.txt' }]);
      const r = await server.exec(['cat', '/etc/before.txt', '/tmp/after.txt']);
      assert.deepEqual([r.exitCode, r.stdout], [0, 'copied before start\ncopied after start\n']);
      const files = await untar(await server.copyArchiveFromContainer('/tmp/after.txt'));
      assert.deepEqual(files, { 'after.txt': 'copied after start\n' });
    });

    await t.test('a container on the network reaches the alias', async () => {
      client = await new GenericContainer('busybox')
        .withCommand(['sleep', '1000'])
        .withNetwork(network)
        .withWaitStrategy(Wait.forSuccessfulCommand('true'))
        .start();
      const r = await client.exec(['wget', '-q', '-O', '-', 'http://webby/index.html']);
      assert.deepEqual([r.exitCode, r.output], [0, 'hello-web\n']);
    });
  } finally {
    if (client) await client.stop({ timeout: 1 });
    if (server) await server.stop({ timeout: 1 });
    await network.stop();
  }
});
