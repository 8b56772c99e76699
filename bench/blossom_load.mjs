// Blob throughput and memory of the real pylon binary over loopback, with
// curl as the client:
//   - upload and download of one 10 MiB blob, `rounds` times each, as MiB/s
//     (curl's own speed figure), beside the same transfers against a plain
//     Node.js file server (PUT writes a file, GET streams it back);
//   - the server's peak resident memory while `uploads` clients upload
//     10 MiB each at once, above its resident memory when idle before.
//
//   node bench/blossom_load.mjs [rounds=10] [uploads=20]
//
// PYLON_BIN names the binary (default build/pylon). Needs the test clients
// (make test installs them) and curl.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { promisify } from 'node:util';
import { finalizeEvent, generateSecretKey, getPublicKey } from '../tests/node_modules/nostr-tools/lib/esm/pure.js';
import { Server, tempDir, tenantToml } from '../tests/e2e/lib.mjs';

const run = promisify(execFile);
const rounds = Number(process.argv[2] || 10);
const uploads = Number(process.argv[3] || 20);
const SIZE = 10 << 20;
const HOST = 'bench.test';
const sk = generateSecretKey();
const hex = (b) => Buffer.from(b).toString('hex');

function auth(verb, x) {
  const now = Math.floor(Date.now() / 1000);
  const tags = [['t', verb], ['expiration', String(now + 3600)], ...(x ? [['x', x]] : [])];
  return 'Nostr ' + Buffer.from(JSON.stringify(finalizeEvent({ kind: 24242, created_at: now, tags, content: '' }, sk))).toString('base64');
}

// curl's speed in MiB/s for one transfer.
async function curl(args, field) {
  const { stdout } = await run('curl', ['-s', '-o', '/dev/null', '-w', `%{http_code} %{${field}}`, ...args], { maxBuffer: 1 << 20 });
  const [code, speed] = stdout.trim().split(' ');
  if (code !== '200') throw new Error(`curl ${args.join(' ')}: status ${code}`);
  return Number(speed) / (1 << 20);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(0)} MiB/s (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)})`;

function status(pid, field) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]);
}

async function main() {
  const work = tempDir('pylon-blossom-bench-');
  const files = [];
  for (let i = 0; i < Math.max(uploads, 1); i++) {
    const f = path.join(work, `blob${i}`);
    fs.writeFileSync(f, crypto.randomBytes(SIZE));
    files.push(f);
  }

  const s = new Server();
  s.writeTenant('bench.toml', tenantToml({ host: HOST, schema: 'bench', secret: hex(generateSecretKey()), owner: getPublicKey(sk), extra: '\n[blossom]\nenabled = true\n' }));
  await s.start();
  await s.waitForLog(/Loaded bench\.toml$/);
  const base = `http://127.0.0.1:${s.port}`;
  const hostArgs = ['-H', `Host: ${HOST}`];

  // Plain file server: the limit of loopback, Node and curl together.
  const plainDir = path.join(work, 'plain');
  fs.mkdirSync(plainDir);
  const plain = http.createServer((req, res) => {
    const file = path.join(plainDir, 'blob');
    if (req.method === 'PUT') {
      const out = fs.createWriteStream(file);
      req.pipe(out);
      out.on('finish', () => res.writeHead(200).end());
    } else {
      res.writeHead(200, { 'content-length': fs.statSync(file).size });
      fs.createReadStream(file).pipe(res);
    }
  });
  await new Promise((r) => plain.listen(0, '127.0.0.1', r));
  const plainURL = `http://127.0.0.1:${plain.address().port}/blob`;

  const up = [], down = [], plainUp = [], plainDown = [];
  const sha = crypto.createHash('sha256').update(fs.readFileSync(files[0])).digest('hex');
  for (let i = 0; i < rounds; i++) {
    up.push(await curl([...hostArgs, '-H', `Authorization: ${auth('upload')}`, '-T', files[0], `${base}/upload`], 'speed_upload'));
    down.push(await curl([...hostArgs, '-H', `Authorization: ${auth('get', sha)}`, `${base}/${sha}`], 'speed_download'));
    plainUp.push(await curl(['-T', files[0], plainURL], 'speed_upload'));
    plainDown.push(await curl([plainURL], 'speed_download'));
  }
  console.log(`10 MiB upload,   pylon: ${fmt(up)}; plain server: ${fmt(plainUp)}`);
  console.log(`10 MiB download, pylon: ${fmt(down)}; plain server: ${fmt(plainDown)}`);

  // Peak memory of concurrent uploads: VmHWM reset to the current RSS first.
  const pid = s.proc.pid;
  await new Promise((r) => setTimeout(r, 500));
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const idle = status(pid, 'VmRSS');
  await Promise.all(
    files.slice(0, uploads).map((f) => curl([...hostArgs, '-H', `Authorization: ${auth('upload')}`, '-T', f, `${base}/upload`], 'speed_upload')),
  );
  const peak = status(pid, 'VmHWM');
  console.log(`${uploads} concurrent 10 MiB uploads: peak RSS ${(peak / 1024).toFixed(1)} MiB, idle before ${(idle / 1024).toFixed(1)} MiB, ${((peak - idle) / 1024).toFixed(1)} MiB above idle`);

  plain.close();
  await s.stop();
  s.cleanup();
  fs.rmSync(work, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
