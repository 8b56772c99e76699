// Request heads a proxy could frame or route otherwise, sent as raw bytes to
// the real binary: the exact answer, and nothing for the bytes after a
// refused head. Plus the upgrade as clients that capitalise the token ask.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, Server, tenantToml } from './lib.mjs';

const owner = getPublicKey(generateSecretKey());
const tenant = (host, schema) => tenantToml({ host, schema, secret: hex(generateSecretKey()), owner });

const BAD_REQUEST =
  'HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n' +
  'Content-Length: 15\r\n\r\n400 Bad Request';
// Answered with the other tenant's document, should it ever count as a request.
const SMUGGLED = 'GET / HTTP/1.1\r\nHost: two.test\r\nAccept: application/nostr+json\r\n\r\n';

let s;
before(async () => {
  s = new Server();
  s.writeTenant('one.toml', tenant('one.test', 'one'));
  s.writeTenant('two.toml', tenant('two.test', 'two'));
  await s.start();
  await s.waitForLog(/: Loaded one\.toml$/);
  await s.waitForLog(/: Loaded two\.toml$/);
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

// Sends the bytes and resolves with all the server sent until it closed.
function exchange(bytes) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(s.port, '127.0.0.1');
    const chunks = [];
    sock.on('data', (c) => chunks.push(c));
    sock.on('end', () => resolve(Buffer.concat(chunks).toString('latin1')));
    sock.on('error', reject);
    sock.write(bytes);
  });
}

test('an unknown coding beside a length is refused and what follows is not answered', async () => {
  const got = await exchange(
    'POST / HTTP/1.1\r\nHost: one.test\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n' +
      '0\r\n\r\n' +
      SMUGGLED,
  );
  assert.equal(got, BAD_REQUEST);
});

test('a second Host field is refused', async () => {
  const got = await exchange(
    'GET / HTTP/1.1\r\nHost: one.test\r\nHost: two.test\r\nAccept: application/nostr+json\r\n\r\n' + SMUGGLED,
  );
  assert.equal(got, BAD_REQUEST);
});

test('Upgrade: WebSocket with a Connection token list upgrades', async () => {
  const sock = net.connect(s.port, '127.0.0.1');
  let buf = Buffer.alloc(0);
  const frame = new Promise((resolve, reject) => {
    sock.on('data', (c) => {
      buf = Buffer.concat([buf, c]);
      const end = buf.indexOf('\r\n\r\n');
      // The head, then the first frame: unmasked and short, so two bytes of header.
      if (end < 0 || buf.length < end + 6 || buf.length < end + 6 + buf[end + 5]) return;
      resolve({ head: buf.subarray(0, end + 4).toString('latin1'), frame: buf.subarray(end + 4) });
    });
    sock.on('error', reject);
    sock.on('end', () => reject(new Error('closed after ' + JSON.stringify(buf.toString('latin1')))));
  });
  sock.write(
    'GET / HTTP/1.1\r\nHost: one.test\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n',
  );
  const got = await frame;
  sock.destroy();
  assert.match(
    got.head,
    /^HTTP\/1\.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK\+xOo=\r\nServer: Boost\.Beast\/\d+\r\n\r\n$/,
  );
  // The relay greets the connection with its challenge.
  assert.equal(got.frame[0], 0x81);
  assert.equal(got.frame[1], got.frame.length - 2);
  assert.match(got.frame.subarray(2).toString('utf8'), /^\["AUTH","[0-9a-f]{16}"\]\n$/);
});
