// An application's view of a tenant, through nostr-tools as apps use it:
// Relay with NIP-42 on refusal, SimplePool with onauth, an invitation asked
// for by a member, a join request, then publishing and reading as a member.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { SimplePool, useWebSocketImplementation as usePoolWebSocket } from 'nostr-tools/pool';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { freePort, hex, now, Server } from '../e2e/lib.mjs';

useWebSocketImplementation(WebSocket);
usePoolWebSocket(WebSocket);

const signer = (sk) => async (template) => finalizeEvent(template, sk);

const ownerSk = generateSecretKey();
const memberSk = generateSecretKey();
const strangerSk = generateSecretKey();
const stranger = getPublicKey(strangerSk);

let s;
let url;
before(async () => {
  const port = await freePort();
  s = new Server({ port });
  // The URL that clients sign must be the tenant's own host.
  s.writeTenant(
    'app.toml',
    `host = "localhost:${port}"
schema = "app"
secret = "${hex(generateSecretKey())}"

[info]
name = "App Relay"
pubkey = "${getPublicKey(ownerSk)}"

[roles.friends]
pubkeys = ["${getPublicKey(memberSk)}"]
can_invite = true
`,
  );
  await s.start();
  await s.waitForLog(/: Loaded app\.toml$/);
  url = `ws://localhost:${port}`;
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

// One subscription until EOSE or CLOSED: the events and the close reason.
function fetchOnce(relay, filters) {
  return new Promise((resolve) => {
    const events = [];
    const sub = relay.subscribe(filters, {
      onevent: (e) => events.push(e),
      oneose: () => {
        resolve({ events, reason: null });
        sub.close();
      },
      onclose: (reason) => resolve({ events, reason }),
    });
  });
}

test('an app joins with an invitation, then publishes and reads live and stored', async () => {
  // The stranger's app: refused until it authenticates, then as a non-member.
  const app = await Relay.connect(url);
  const first = await fetchOnce(app, [{ kinds: [1] }]);
  assert.equal(first.reason, 'auth-required: authentication is required for access');
  await app.auth(signer(strangerSk));
  const second = await fetchOnce(app, [{ kinds: [1] }]);
  assert.equal(second.reason, 'restricted: you are not a member of this relay');
  await assert.rejects(
    app.publish(finalizeEvent({ kind: 1, created_at: now(), tags: [], content: 'too early' }, strangerSk)),
    { message: 'restricted: you are not a member of this relay' },
  );

  // A member's app asks for an invitation through a pool that signs on demand.
  const pool = new SimplePool();
  const invites = await new Promise((resolve) => {
    const got = [];
    pool.subscribeEose([url], { kinds: [28935] }, {
      onauth: signer(memberSk),
      onevent: (e) => got.push(e),
      onclose: (reasons) => resolve({ got, reasons }),
    });
  });
  assert.equal(invites.got.length, 1, JSON.stringify(invites.reasons));
  const code = invites.got[0].tags.find((t) => t[0] === 'claim')?.[1];
  assert.match(code, /^[0-9a-z]{8}$/);
  pool.destroy();

  const join = finalizeEvent({ kind: 28934, created_at: now(), tags: [['-'], ['claim', code]], content: '' }, strangerSk);
  assert.equal(await app.publish(join), 'handled internally');

  // Now a member: a subscription opened before publishing sees the note live.
  const note = finalizeEvent({ kind: 1, created_at: now(), tags: [], content: 'hello from the app' }, strangerSk);
  const live = await new Promise((resolve, reject) => {
    const sub = app.subscribe([{ kinds: [1], authors: [stranger] }], {
      oneose: () => app.publish(note).catch(reject),
      onevent: (e) => {
        resolve(e);
        sub.close();
      },
      onclose: (reason) => reject(new Error(reason)),
    });
  });
  assert.equal(live.id, note.id);
  assert.equal(live.sig, note.sig);

  const stored = await fetchOnce(app, [{ ids: [note.id] }]);
  assert.equal(stored.reason, null);
  assert.deepEqual(stored.events.map((e) => e.content), ['hello from the app']);
  app.close();

  // Another app of the same key reads it back after authenticating.
  const again = await Relay.connect(url);
  const unauthed = await fetchOnce(again, [{ authors: [stranger] }]);
  assert.equal(unauthed.reason, 'auth-required: authentication is required for access');
  await again.auth(signer(strangerSk));
  assert.deepEqual((await fetchOnce(again, [{ authors: [stranger] }])).events.map((e) => e.id), [note.id]);
  again.close();
});

test('apps that close without a status are not logged as unusual closes', async () => {
  const app = await Relay.connect(url);
  const m = s.mark();
  app.close();
  // The close is read before the connection's last line, which every
  // connection gets.
  await s.waitForLog(/ connection from 127\.0\.0\.1 to localhost:\d+ closed after \d+\.\d s, not logged in$/, { from: m });
  assert.deepEqual(s.lines.slice(m).filter((l) => l.includes('unexpected close error')), []);
});
