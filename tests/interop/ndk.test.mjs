// Reconciliation through NDK's sync package: it reads NIP-77 support from
// the information document, signs in when the tenant asks, and learns
// exactly which ids each side lacks, over enough events that ranges split.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import NDK, { NDKEvent, NDKPrivateKeySigner, NDKRelayAuthPolicies, matchFilter } from '@nostr-dev-kit/ndk';
import { NDKSync, supportsNegentropy } from '@nostr-dev-kit/sync';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { hex, now, startLocalTenant } from '../e2e/lib.mjs';

globalThis.WebSocket ??= WebSocket; // NDK uses the global, which Node.js 20 lacks
useWebSocketImplementation(WebSocket);

const ownerSk = generateSecretKey();

// The smallest cache NDK's sync accepts: the client's own events in memory.
class MemoryCache {
  locking = true;
  ready = true;
  events = new Map();
  status = new Map();
  query(sub) {
    return [...this.events.values()].filter((ev) => sub.filters.some((f) => matchFilter(f, ev.rawEvent())));
  }
  async setEvent(ev) {
    this.events.set(ev.id, ev);
  }
  async getRelayStatus(url) {
    return this.status.get(url);
  }
  async updateRelayStatus(url, info) {
    this.status.set(url, { ...this.status.get(url), ...info });
  }
}

let s;
let url;
before(async () => {
  ({ s, url } = await startLocalTenant('ndk', getPublicKey(ownerSk)));
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
  // NDK leaves timers behind after its relays are disconnected; once they
  // are all that is left, end with the results as they are.
  setTimeout(() => process.exit(), 1000).unref();
});

test('NDK detects NIP-77 and reconciles with a tenant', async () => {
  assert.equal(await supportsNegentropy(url), true);

  const base = now() - 1000;
  const note = (i) => finalizeEvent({ kind: 1, created_at: base + (i % 7), tags: [], content: `n${i}` }, ownerSk);
  const onRelay = [];
  for (let i = 0; i < 90; i++) onRelay.push(note(i));
  const clientOnly = [];
  for (let i = 100; i < 110; i++) clientOnly.push(note(i));
  const relayOnly = onRelay.slice(80);

  const seeder = await Relay.connect(url);
  await assert.rejects(seeder.publish(onRelay[0]), /auth-required/);
  await seeder.auth(async (t) => finalizeEvent(t, ownerSk));
  for (const ev of onRelay) await seeder.publish(ev);
  seeder.close();

  const cache = new MemoryCache();
  const signer = new NDKPrivateKeySigner(hex(ownerSk));
  const ndk = new NDK({ explicitRelayUrls: [url], cacheAdapter: cache, signer });
  ndk.relayAuthDefaultPolicy = NDKRelayAuthPolicies.signIn({ ndk, signer });
  for (const ev of [...onRelay.slice(0, 80), ...clientOnly]) await cache.setEvent(new NDKEvent(ndk, ev));
  await ndk.connect(5000);

  const sync = new NDKSync(ndk);
  const relay = [...ndk.pool.relays.values()][0];
  assert.equal(await sync.checkRelaySupport(relay), true);

  const errors = [];
  const result = await sync.sync({ kinds: [1] }, { onRelayError: (_, e) => errors.push(e.message) });
  assert.deepEqual(errors, []);
  assert.deepEqual(result.have, new Set(clientOnly.map((e) => e.id)));
  assert.deepEqual(result.need, new Set(relayOnly.map((e) => e.id)));
  assert.deepEqual(new Set(result.events.map((e) => e.id)), new Set(relayOnly.map((e) => e.id)));
  for (const r of ndk.pool.relays.values()) r.disconnect();
});
