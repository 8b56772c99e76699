// GET /metrics on the administrative host, read by a real Prometheus text
// parser: per-tenant load, refusals by reason, query times, the database
// and the process.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import parsePrometheusTextFormat from 'parse-prometheus-text-format';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { DATABASE, now, Server, tenantToml } from './lib.mjs';

const ADMIN = 'admin.test';
const memberSk = generateSecretKey();
const secret = () => crypto.randomBytes(32).toString('hex');

let s;
before(async () => {
  s = new Server({ env: { API_HOST: ADMIN, API_WHITELIST: getPublicKey(generateSecretKey()) } });
  for (const name of ['a', 'b'])
    s.writeTenant(
      `${name}.toml`,
      tenantToml({ host: `${name}.test`, schema: name, secret: secret(), owner: 'ab'.repeat(32),
        extra: `\n[roles.members]\npubkeys = ["${getPublicKey(memberSk)}"]\n` }),
    );
  await s.start();
  await s.waitForLog(/: Loaded b\.toml$/);
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

async function scrape() {
  const r = await s.request(ADMIN, { path: '/metrics' });
  assert.equal(r.status, 200, r.body);
  assert.equal(r.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
  const families = Object.fromEntries(parsePrometheusTextFormat(r.body).map((f) => [f.name, f]));
  families.text = r.body;
  return families;
}

// The samples of one family for one tenant, keyed by their other labels.
function ofTenant(families, name, tenant) {
  const f = families[name];
  assert.ok(f, `no ${name}`);
  return f.metrics.filter((m) => m.labels?.tenant === tenant);
}

test('the figures follow what the clients do on each tenant', async () => {
  const c = await s.ws('a.test');
  await c.login('wss://a.test/', undefined);
  const note = (content) => finalizeEvent({ kind: 1, created_at: now(), tags: [], content }, memberSk);
  assert.deepEqual(await c.publish(note('before login')), [false, 'auth-required: authentication is required for access']);
  assert.deepEqual((await c.login('wss://a.test/', memberSk)).slice(2), [true, '']);
  for (const text of ['one', 'two']) assert.deepEqual(await c.publish(note(text)), [true, '']);
  const forged = { ...note('forged'), sig: '00'.repeat(64) };
  assert.deepEqual(await c.publish(forged), [false, 'invalid: signature is invalid']);
  // One subscription of two filters: two stored queries.
  c.send(['REQ', 'live', { kinds: [1] }, { authors: [getPublicKey(memberSk)] }]);
  await c.label('EOSE');

  let m = await scrape();
  const gauge = (name, tenant) => ofTenant(m, name, tenant).map((x) => [x.labels.host, Number(x.value)]);
  const cases = [
    ['pylon_connections', 'a.toml', [['a.test', 1]]],
    ['pylon_connections', 'b.toml', [['b.test', 0]]],
    ['pylon_subscriptions', 'a.toml', [['a.test', 1]]],
    ['pylon_subscriptions', 'b.toml', [['b.test', 0]]],
    ['pylon_events_accepted_total', 'a.toml', [['a.test', 2]]],
    ['pylon_events_accepted_total', 'b.toml', [['b.test', 0]]],
  ];
  for (const [name, tenant, want] of cases) assert.deepEqual(gauge(name, tenant), want, `${name} ${tenant}`);
  assert.equal(m.pylon_tenants.metrics[0].value, '2');
  assert.deepEqual(
    Object.fromEntries(ofTenant(m, 'pylon_events_refused_total', 'a.toml').map((x) => [x.labels.reason, Number(x.value)])),
    { 'auth-required': 1, invalid: 1 },
  );
  assert.deepEqual(ofTenant(m, 'pylon_events_refused_total', 'b.toml'), []);

  // The parser folds a labelled histogram into one unlabelled sample, so
  // its lines are read here from the text it accepted.
  assert.equal(m.pylon_query_duration_seconds.type, 'HISTOGRAM');
  const series = (tenant, suffix) =>
    m.text
      .split('\n')
      .filter((l) => l.startsWith(`pylon_query_duration_seconds_${suffix}{tenant="${tenant}",`))
      .map((l) => l.match(/(?:le="([^"]+)"\})?\s(\S+)$/).slice(1));
  const buckets = series('a.toml', 'bucket');
  assert.deepEqual(buckets.at(-1), ['+Inf', '2']);
  const counts = buckets.map(([, n]) => Number(n));
  assert.deepEqual(counts, [...counts].sort((x, y) => x - y), 'buckets are cumulative');
  const bounds = buckets.slice(0, -1).map(([le]) => Number(le));
  assert.deepEqual(bounds, [...bounds].sort((x, y) => x - y), 'bounds rise');
  assert.deepEqual(series('a.toml', 'count'), [[undefined, '2']]);
  const [[, sum]] = series('a.toml', 'sum');
  assert.ok(Number(sum) >= 0 && Number(sum) < 5, sum);
  assert.deepEqual(series('b.toml', 'bucket'), []);

  // The files of DATA: none when the tenants are in PostgreSQL.
  const files = (m.pylon_database_size_bytes?.metrics ?? []).map((x) => x.labels.file);
  assert.deepEqual(files, DATABASE === 'sqlite' ? ['db'] : []);
  if (DATABASE === 'sqlite') assert.ok(Number(m.pylon_database_size_bytes.metrics[0].value) > 0);
  for (const name of ['process_threads', 'process_open_fds', 'process_resident_memory_bytes'])
    assert.ok(Number(m[name].metrics[0].value) > 0, name);

  // Closing the subscription, then the connection, brings both back to 0.
  c.send(['CLOSE', 'live']);
  const from = s.mark();
  c.send(['REQ', 'probe', { limit: 0 }]);
  await c.label('EOSE');
  m = await scrape();
  assert.deepEqual(gauge('pylon_subscriptions', 'a.toml'), [['a.test', 1]], 'the probe is live');
  c.close();
  await s.waitForLog(/connection from .* to a\.test closed after/, { from });
  m = await scrape();
  assert.deepEqual(gauge('pylon_connections', 'a.toml'), [['a.test', 0]]);
  assert.deepEqual(gauge('pylon_subscriptions', 'a.toml'), [['a.test', 0]]);
});

test('only the administrative host serves the figures, and only to GET and HEAD', async () => {
  const cases = [
    { host: ADMIN, method: 'HEAD', status: 200, body: '' },
    { host: ADMIN, method: 'POST', status: 405, body: 'Method Not Allowed\n' },
    { host: 'nobody.test', method: 'GET', status: 404, body: 'Not Found\n' },
  ];
  for (const c of cases) {
    const r = await s.request(c.host, { method: c.method, path: '/metrics' });
    assert.deepEqual([r.status, r.body], [c.status, c.body], JSON.stringify(c));
  }
  // A tenant's host has no such route.
  const tenant = await s.request('a.test', { path: '/metrics' });
  assert.deepEqual([tenant.status, tenant.body], [404, '404 page not found\n']);
  assert.notEqual(tenant.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
});

test('without the administrative API there are no figures', async () => {
  const t = new Server({ env: { API_HOST: ADMIN } });
  await t.start();
  try {
    const r = await t.request(ADMIN, { path: '/metrics' });
    assert.deepEqual([r.status, r.body], [404, 'Not Found\n']);
  } finally {
    await t.stop('SIGKILL');
    t.cleanup();
  }
});
