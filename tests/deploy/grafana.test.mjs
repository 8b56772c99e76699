// deploy/grafana-dashboard.json asks only for series the host exports, with
// the suffixes their types have, and only for variables it defines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { Server } from '../e2e/lib.mjs';

const dashboard = JSON.parse(fs.readFileSync(path.resolve('deploy/grafana-dashboard.json'), 'utf8'));

test('every query of the dashboard names an exported series and a defined variable', async () => {
  const s = new Server({ env: { API_HOST: 'admin.test', API_WHITELIST: getPublicKey(generateSecretKey()) } });
  await s.start();
  let text;
  try {
    const r = await s.request('admin.test', { path: '/metrics' });
    assert.equal(r.status, 200);
    text = r.body;
  } finally {
    await s.stop('SIGKILL');
    s.cleanup();
  }
  // Every family is announced by its TYPE line, samples or not.
  const types = Object.fromEntries([...text.matchAll(/^# TYPE (\S+) (\S+)$/gm)].map((m) => [m[1], m[2]]));
  const suffixes = { histogram: ['_bucket', '_sum', '_count'], counter: [''], gauge: [''] };
  const exported = new Set(Object.entries(types).flatMap(([name, type]) => suffixes[type].map((x) => name + x)));

  const variables = new Set(dashboard.templating.list.map((v) => v.name));
  const queries = [
    ...dashboard.panels.flatMap((p) => p.targets.map((t) => ({ where: p.title, expr: t.expr }))),
    ...dashboard.templating.list.filter((v) => v.definition).map((v) => ({ where: `$${v.name}`, expr: v.definition })),
  ];
  assert.ok(queries.length > 0);
  for (const { where, expr } of queries) {
    const names = [...expr.matchAll(/\b(?:pylon|process)_[a-z_]+/g)].map((m) => m[0]);
    assert.ok(names.length > 0, `${where}: ${expr}`);
    for (const n of names) assert.ok(exported.has(n), `${where}: ${n} is not exported`);
    for (const [, v] of expr.matchAll(/\$\{?(\w+)/g)) assert.ok(variables.has(v), `${where}: $${v} is not defined`);
  }
  const ids = dashboard.panels.map((p) => p.id);
  assert.equal(new Set(ids).size, ids.length, 'panel ids are unique');
  for (const p of dashboard.panels) assert.equal(p.datasource.uid, '${datasource}', p.title);
});
