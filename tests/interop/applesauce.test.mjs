// Reconciliation through applesauce's relay client: it reads NIP-77 support
// from the information document, signs in when the tenant asks, and learns
// exactly which ids each side lacks, over enough events that ranges split.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { Relay } from 'applesauce-relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { now, startLocalTenant } from '../e2e/lib.mjs';

const ownerSk = generateSecretKey();

let s;
let url;
before(async () => {
  ({ s, url } = await startLocalTenant('applesauce', getPublicKey(ownerSk)));
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

test('applesauce detects NIP-77 and reconciles with a tenant', async () => {
  const relay = new Relay(url, { WebSocket });
  assert.ok((await relay.getSupported()).includes(77));

  const base = now() - 1000;
  const note = (i) => finalizeEvent({ kind: 1, created_at: base + (i % 7), tags: [], content: `n${i}` }, ownerSk);
  const onRelay = [];
  for (let i = 0; i < 90; i++) onRelay.push(note(i));
  const clientOnly = [];
  for (let i = 100; i < 110; i++) clientOnly.push(note(i));

  // The tenant sends its challenge once a client connects; a read opens the socket.
  const challenge = new Promise((resolve) => relay.challenge$.subscribe((c) => c && resolve(c)));
  const probe = relay.req({ kinds: [1], limit: 1 }).subscribe({ error: () => {} });
  await challenge;
  probe.unsubscribe();
  await relay.authenticate({ signEvent: (t) => finalizeEvent(t, ownerSk) });
  assert.equal(relay.authenticatedAs, getPublicKey(ownerSk));
  for (const ev of onRelay) assert.equal((await relay.publish(ev)).ok, true);

  const have = [];
  const need = [];
  const done = await relay.negentropy([...onRelay.slice(0, 80), ...clientOnly], { kinds: [1] }, async (h, n) => {
    have.push(...h);
    need.push(...n);
  });
  assert.equal(done, true);
  assert.deepEqual(new Set(have), new Set(clientOnly.map((e) => e.id)));
  assert.deepEqual(new Set(need), new Set(onRelay.slice(80).map((e) => e.id)));
  assert.equal(have.length + need.length, 20);
  relay.close();
});
