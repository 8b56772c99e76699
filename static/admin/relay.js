// One WebSocket connection to the tenant's relay, logged in (NIP-42) with
// the signer, for what only the relay protocol answers: the group state
// and the invitation.

const TIMEOUT_MS = 15000;

export function relayURL() {
  return (location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + location.host + '/';
}

function withTimeout(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the relay did not answer ${what}`)), TIMEOUT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export class RelayConnection {
  constructor(ws) {
    this.ws = ws;
    this.waiting = new Map(); // subscription id or event id -> handlers
    this.challenge = new Promise((resolve) => { this.gotChallenge = resolve; });
    this.nextId = 1;
    this.closed = false;
    ws.addEventListener('message', (e) => this.onMessage(e.data));
    ws.addEventListener('close', () => {
      this.closed = true;
      for (const w of this.waiting.values()) w.reject(new Error('the relay closed the connection'));
      this.waiting.clear();
    });
  }

  // Opens a connection and logs in with the signer; fails with the relay's
  // refusal text.
  static async open(signer) {
    const url = relayURL();
    const ws = new WebSocket(url);
    const conn = new RelayConnection(ws);
    await withTimeout(new Promise((resolve, reject) => {
      ws.addEventListener('open', resolve, { once: true });
      ws.addEventListener('error', () => reject(new Error('could not connect to the relay')), { once: true });
    }), 'the connection');
    const challenge = await withTimeout(conn.challenge, 'with a login challenge');
    const auth = await signer.sign({ kind: 22242, tags: [['relay', url], ['challenge', challenge]] });
    const [ok, message] = await withTimeout(conn.expect(auth.id, () => ws.send(JSON.stringify(['AUTH', auth]))), 'the login');
    if (!ok) {
      conn.close();
      throw new Error(message || 'the relay refused the login');
    }
    return conn;
  }

  onMessage(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!Array.isArray(msg)) return;
    const [label, id] = msg;
    if (label === 'AUTH' && typeof id === 'string') return this.gotChallenge(id);
    const w = this.waiting.get(id);
    if (!w) return;
    if (label === 'EVENT' && msg[2] && typeof msg[2] === 'object') w.events.push(msg[2]);
    else if (label === 'EOSE') this.finish(id, () => w.resolve(w.events));
    else if (label === 'CLOSED') this.finish(id, () => w.reject(new Error(String(msg[2] ?? 'closed by the relay'))));
    else if (label === 'OK') this.finish(id, () => w.resolve([msg[2] === true, String(msg[3] ?? '')]));
  }

  finish(id, settle) {
    this.waiting.delete(id);
    settle();
  }

  expect(id, send) {
    if (this.closed) return Promise.reject(new Error('the relay closed the connection'));
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, events: [] });
      send();
    });
  }

  // The stored events that match `filters`, read until EOSE; the
  // subscription is closed then. Fails with the relay's CLOSED text.
  async query(filters) {
    const id = 'admin-' + this.nextId++;
    const events = await withTimeout(
      this.expect(id, () => this.ws.send(JSON.stringify(['REQ', id, ...filters]))), 'the query');
    if (!this.closed) this.ws.send(JSON.stringify(['CLOSE', id]));
    return events;
  }

  close() {
    this.closed = true;
    this.ws.close();
  }
}
