#!/usr/bin/env node
'use strict';
// A scripted WAMP router ("wamp.2.msgpack" only) for testing the client side of
// authentication, with a minimal broker and dealer behind the join.
//
//   node auth_router.js --port P [options]
//
// On HELLO it sends CHALLENGE with the configured method and checks the AUTHENTICATE:
// "ticket": the signature must equal the secret; "wampcra": it must equal the Base64
// HMAC-SHA-256 of the challenge text keyed with the secret (Node's crypto). A valid
// signature is answered with WELCOME (roles broker and dealer), any other with ABORT
// "wamp.error.not_authorized".
//
// Options:
//   --port P                 listen on port P (required)
//   --host H                 listen on address H (default 127.0.0.1)
//   --method M               challenge method, sent as given ("ticket", "wampcra", "WAMPCRA", ...);
//                            "none" welcomes without a challenge (default "none")
//   --secret S               expected ticket / WAMP-CRA key (default "")
//   --challenge-text T       Extra "challenge" of a wampcra challenge (default: a JSON text
//                            like autobahn's routers send)
//   --challenge-json J       Extra "challenge" as any value, in the JSON notation of lib/msgpack.js
//   --no-challenge-key       leave "challenge" out of Extra (the expected text is then "")
//   --extra-json J           add the keys of this JSON object to Extra
//   --goodbye-at STAGE       send GOODBYE [6, {}, "wamp.close.system_shutdown"] at STAGE
//   --send-at STAGE MSG      send the message MSG (JSON notation) at STAGE; repeatable
//   --close-at STAGE         close the connection at STAGE, after what is sent there (a proxy
//                            or load balancer that drops each session at once)
//   --session-id N           session id of the first WELCOME, then N+1, ... (default 1001)
//   --realm R                accept only realm R (ABORT "wamp.error.no_such_realm" otherwise)
//   --accept-any             welcome whatever signature comes
//   --ignore-hello           print HELLO but answer nothing (a router that never replies)
//   --max-payload N          close a connection that sends a message of more than N bytes
//                            (code 1009), as routers with a message size limit do
//   --exit-on TYPES          end the process, as a router that crashes or restarts, on receiving
//                            a message of one of these types (numbers joined by ",", e.g. "32,64")
//                            from a joined session, before answering it
// STAGE: "connect" (the WebSocket is open, before any HELLO), "hello" (right after HELLO, before the challenge or welcome), "challenge" (right
// after CHALLENGE), "authenticate" (AUTHENTICATE received, before WELCOME / ABORT),
// "welcome" (right after WELCOME).
//
// Standard input takes one JSON command per line, at any moment:
//   {"op":"send","conn":N,"msg":MSG}   send MSG (JSON notation) on connection N
//   {"op":"close","conn":N}            close connection N at once (no closing handshake)
//   {"op":"deaf","conn":N[,"msg":MSG,"every":MS,"bytes":B]}
//                                      read nothing more from connection N; with MSG, send
//                                      it every MS milliseconds (default 300) meanwhile; with
//                                      B, a string of B bytes is added to MSG's arguments
//                                      (its last element)
//
// Standard output, one JSON object per line, values in the JSON notation of lib/msgpack.js:
//   {"kind":"listening","port":P}
//   {"kind":"connected","conn":N,"protocol":"wamp.2.msgpack"}
//   {"kind":"hello","conn":N,"realm":R,"details":{...},"authid":..,"authmethods":[..]}
//   {"kind":"challenge","conn":N,"method":M,"extra":{...}}
//   {"kind":"authenticate","conn":N,"signature":S,"extra":{...},"expected":E,"valid":true|false}
//   {"kind":"welcome","conn":N,"session":ID}   {"kind":"abort","conn":N,"reason":URI}
//   {"kind":"sent","conn":N,"msg":[...]}       (--goodbye-at / --send-at / "send")
//   {"kind":"deaf","conn":N}
//   {"kind":"bad_command","error":..,"line":..}
//   {"kind":"received","conn":N,"msg":[...]}   (every other message)
//   {"kind":"bad_message","conn":N,"error":..,"hex":..}   {"kind":"closed","conn":N,"code":C}
//   {"kind":"exiting","conn":N,"type":T}       (--exit-on)

const crypto = require('crypto');
const readline = require('readline');
const { WebSocketServer } = require('ws');
const msgpack = require('./lib/msgpack');

const HELLO = 1, WELCOME = 2, ABORT = 3, CHALLENGE = 4, AUTHENTICATE = 5, GOODBYE = 6, ERROR = 8;
const PUBLISH = 16, PUBLISHED = 17, SUBSCRIBE = 32, SUBSCRIBED = 33, UNSUBSCRIBE = 34, UNSUBSCRIBED = 35;
const EVENT = 36, CALL = 48, RESULT = 50, REGISTER = 64, REGISTERED = 65, UNREGISTER = 66;
const UNREGISTERED = 67, INVOCATION = 68, YIELD = 70;
const STAGES = ['connect', 'hello', 'challenge', 'authenticate', 'welcome'];

function parseArgs(argv) {
  const o = { method: 'none', secret: '', sendAt: [], sessionId: 1001, extra: {} };
  const need = (i) => {
    if (i >= argv.length) throw new Error(`${argv[i - 1]} needs a value`);
    return argv[i];
  };
  const stage = (s) => {
    if (!STAGES.includes(s)) throw new Error(`unknown stage ${s}`);
    return s;
  };
  for (let i = 0; i < argv.length; i++) {
    switch (argv[i]) {
      case '--port': o.port = Number(need(++i)); break;
      case '--host': o.host = need(++i); break;
      case '--method': o.method = need(++i); break;
      case '--secret': o.secret = need(++i); break;
      case '--challenge-text': o.challenge = need(++i); break;
      case '--challenge-json': o.challenge = msgpack.fromJson(JSON.parse(need(++i))); break;
      case '--no-challenge-key': o.noChallengeKey = true; break;
      case '--extra-json': o.extra = msgpack.fromJson(JSON.parse(need(++i))); break;
      case '--goodbye-at':
        o.sendAt.push({ stage: stage(need(++i)), msg: [GOODBYE, {}, 'wamp.close.system_shutdown'] });
        break;
      case '--send-at': {
        const s = stage(need(++i));
        o.sendAt.push({ stage: s, msg: msgpack.fromJson(JSON.parse(need(++i))) });
        break;
      }
      case '--close-at': o.closeAt = stage(need(++i)); break;
      case '--session-id': o.sessionId = Number(need(++i)); break;
      case '--realm': o.realm = need(++i); break;
      case '--accept-any': o.acceptAny = true; break;
      case '--ignore-hello': o.ignoreHello = true; break;
      case '--max-payload': o.maxPayload = Number(need(++i)); break;
      case '--exit-on': o.exitOn = need(++i).split(',').map(Number); break;
      default: throw new Error(`unknown option ${argv[i]}`);
    }
  }
  if (!Number.isInteger(o.port)) throw new Error('--port is required');
  return o;
}

let opts;
try {
  opts = parseArgs(process.argv.slice(2));
} catch (e) {
  process.stderr.write(`auth_router: ${e.message}\n`);
  process.exit(2);
}

function print(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function wampcraSignature(secret, challenge) {
  return crypto.createHmac('sha256', Buffer.from(secret, 'utf8')).update(Buffer.from(challenge, 'utf8')).digest('base64');
}

let nextSessionId = opts.sessionId;
let nextId = 1;
let nextConn = 1;
const subscriptions = new Map();  // topic -> { id, subscribers: Set<Conn> }
const registrations = new Map();  // procedure -> { id, callee: Conn }
const invocations = new Map();    // invocation id -> { caller: Conn, request }

class Conn {
  constructor(ws) {
    this.ws = ws;
    this.n = nextConn++;
    this.joined = false;
    this.goodbyeSent = false;
    this.challengeText = null;
  }

  send(msg) {
    if (this.ws.readyState === this.ws.OPEN) this.ws.send(msgpack.encode(msg));
  }

  stage(name) {
    for (const s of opts.sendAt.filter((x) => x.stage === name)) this.sendScripted(s.msg);
    if (opts.closeAt === name) this.ws.terminate();
  }

  sendScripted(msg) {
    if (Array.isArray(msg) && msg[0] === GOODBYE) this.goodbyeSent = true;
    this.send(msg);
    print({ kind: 'sent', conn: this.n, msg: msgpack.toJson(msg) });
  }

  welcome(authid, authmethod) {
    const session = nextSessionId++;
    this.joined = true;
    this.send([WELCOME, session, {
      roles: { broker: {}, dealer: {} }, authid: authid || '', authrole: 'user', authmethod,
    }]);
    print({ kind: 'welcome', conn: this.n, session });
    this.stage('welcome');
  }

  abort(reason) {
    this.send([ABORT, {}, reason]);
    print({ kind: 'abort', conn: this.n, reason });
  }

  onHello(msg) {
    const [, realm, details] = msg;
    const d = details && typeof details === 'object' ? details : {};
    print({
      kind: 'hello', conn: this.n, realm, details: msgpack.toJson(d),
      authid: d.authid === undefined ? null : msgpack.toJson(d.authid),
      authmethods: d.authmethods === undefined ? null : msgpack.toJson(d.authmethods),
    });
    this.authid = typeof d.authid === 'string' ? d.authid : '';
    if (opts.ignoreHello) return;
    this.stage('hello');
    if (opts.realm !== undefined && realm !== opts.realm) return this.abort('wamp.error.no_such_realm');
    if (opts.method === 'none') return this.welcome(this.authid, 'anonymous');
    const extra = Object.assign({}, opts.extra);
    if (opts.method !== 'ticket' && !opts.noChallengeKey) {
      extra.challenge = opts.challenge !== undefined ? opts.challenge : JSON.stringify({
        authid: this.authid, authrole: 'user', authmethod: 'wampcra', authprovider: 'static',
        nonce: crypto.randomBytes(16).toString('base64'), timestamp: new Date().toISOString(),
        session: nextSessionId,
      });
    }
    this.challengeText = typeof extra.challenge === 'string' ? extra.challenge : '';
    this.send([CHALLENGE, opts.method, extra]);
    print({ kind: 'challenge', conn: this.n, method: opts.method, extra: msgpack.toJson(extra) });
    this.stage('challenge');
  }

  onAuthenticate(msg) {
    const [, signature, extra] = msg;
    let expected = null;  // no signature is right for a method of neither name
    if (opts.method === 'ticket') expected = opts.secret;
    else if (opts.method === 'wampcra' && this.challengeText !== null) {
      expected = wampcraSignature(opts.secret, this.challengeText);
    }
    const valid = typeof signature === 'string' && signature === expected;
    print({
      kind: 'authenticate', conn: this.n, signature: msgpack.toJson(signature),
      extra: msgpack.toJson(extra === undefined ? {} : extra), expected, valid,
    });
    this.stage('authenticate');
    if (valid || opts.acceptAny) this.welcome(this.authid, opts.method);
    else this.abort('wamp.error.not_authorized');
  }

  error(type, request, uri) {
    this.send([ERROR, type, request, {}, uri]);
  }

  // Minimal broker and dealer, all connections in one realm.
  onJoinedMessage(msg) {
    const payload = (at) => msg.slice(at, at + 2);
    switch (msg[0]) {
      case SUBSCRIBE: {
        const [, request, , topic] = msg;
        let sub = subscriptions.get(topic);
        if (!sub) subscriptions.set(topic, sub = { id: nextId++, subscribers: new Set() });
        sub.subscribers.add(this);
        return this.send([SUBSCRIBED, request, sub.id]);
      }
      case UNSUBSCRIBE: {
        const [, request, id] = msg;
        const sub = [...subscriptions.values()].find((s) => s.id === id && s.subscribers.has(this));
        if (!sub) return this.error(UNSUBSCRIBE, request, 'wamp.error.no_such_subscription');
        sub.subscribers.delete(this);
        return this.send([UNSUBSCRIBED, request]);
      }
      case PUBLISH: {
        const [, request, options, topic] = msg;
        const o = options && typeof options === 'object' ? options : {};
        const publication = nextId++;
        const sub = subscriptions.get(topic);
        for (const c of sub ? sub.subscribers : []) {
          if (c === this && o.exclude_me !== false) continue;
          c.send([EVENT, sub.id, publication, {}, ...payload(4)]);
        }
        if (o.acknowledge === true) this.send([PUBLISHED, request, publication]);
        return;
      }
      case REGISTER: {
        const [, request, , procedure] = msg;
        if (registrations.has(procedure)) return this.error(REGISTER, request, 'wamp.error.procedure_already_exists');
        const id = nextId++;
        registrations.set(procedure, { id, callee: this });
        return this.send([REGISTERED, request, id]);
      }
      case UNREGISTER: {
        const [, request, id] = msg;
        const entry = [...registrations.entries()].find(([, r]) => r.id === id && r.callee === this);
        if (!entry) return this.error(UNREGISTER, request, 'wamp.error.no_such_registration');
        registrations.delete(entry[0]);
        return this.send([UNREGISTERED, request]);
      }
      case CALL: {
        const [, request, , procedure] = msg;
        const reg = registrations.get(procedure);
        if (!reg) return this.error(CALL, request, 'wamp.error.no_such_procedure');
        const invocation = nextId++;
        invocations.set(invocation, { caller: this, request });
        return reg.callee.send([INVOCATION, invocation, reg.id, {}, ...payload(4)]);
      }
      case YIELD: {
        const inv = invocations.get(msg[1]);
        if (!inv) return;
        invocations.delete(msg[1]);
        return inv.caller.send([RESULT, inv.request, {}, ...payload(3)]);
      }
      case ERROR: {
        const inv = msg[1] === INVOCATION ? invocations.get(msg[2]) : undefined;
        if (!inv) return;
        invocations.delete(msg[2]);
        return inv.caller.send([ERROR, CALL, inv.request, msg[3] || {}, msg[4], ...payload(5)]);
      }
      default:
        return;
    }
  }

  onMessage(data) {
    let msg;
    try {
      msg = msgpack.decode(data);
      if (!Array.isArray(msg) || !Number.isInteger(msg[0])) throw new Error('not a WAMP message');
    } catch (e) {
      return print({ kind: 'bad_message', conn: this.n, error: e.message, hex: Buffer.from(data).toString('hex') });
    }
    if (msg[0] === HELLO) return this.onHello(msg);
    if (msg[0] === AUTHENTICATE) return this.onAuthenticate(msg);
    print({ kind: 'received', conn: this.n, msg: msgpack.toJson(msg) });
    if (msg[0] === GOODBYE) {
      // A reply to our own GOODBYE ends the session; a GOODBYE of the client is answered.
      if (!this.goodbyeSent) this.send([GOODBYE, {}, 'wamp.close.goodbye_and_out']);
      this.leave();
      return;
    }
    if (this.joined && opts.exitOn && opts.exitOn.includes(msg[0])) {
      print({ kind: 'exiting', conn: this.n, type: msg[0] });
      process.exit(0);
    }
    if (this.joined) {
      try {
        this.onJoinedMessage(msg);
      } catch (e) {
        print({ kind: 'bad_message', conn: this.n, error: e.message, hex: Buffer.from(data).toString('hex') });
      }
    }
  }

  leave() {
    this.joined = false;
    for (const sub of subscriptions.values()) sub.subscribers.delete(this);
    for (const [p, r] of registrations) if (r.callee === this) registrations.delete(p);
    for (const [id, inv] of invocations) if (inv.caller === this) invocations.delete(id);
  }
}

const server = new WebSocketServer({
  host: opts.host || '127.0.0.1',
  port: opts.port,
  handleProtocols: (protocols) => (protocols.has('wamp.2.msgpack') ? 'wamp.2.msgpack' : false),
  maxPayload: opts.maxPayload || 100 * 1024 * 1024,
});

server.on('listening', () => print({ kind: 'listening', port: server.address().port }));
server.on('error', (e) => {
  process.stderr.write(`auth_router: ${e.message}\n`);
  process.exit(1);
});
const connections = new Map();  // number -> Conn, while open

server.on('connection', (ws) => {
  const conn = new Conn(ws);
  connections.set(conn.n, conn);
  print({ kind: 'connected', conn: conn.n, protocol: ws.protocol });
  conn.stage('connect');
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      return print({ kind: 'bad_message', conn: conn.n, error: 'text frame', hex: Buffer.from(data).toString('hex') });
    }
    conn.onMessage(data);
  });
  ws.on('close', (code) => {
    connections.delete(conn.n);
    conn.leave();
    print({ kind: 'closed', conn: conn.n, code });
  });
  ws.on('error', () => {});
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  try {
    const command = JSON.parse(line);
    const conn = connections.get(command.conn);
    if (!conn) throw new Error(`no open connection ${command.conn}`);
    if (command.op === 'send') {
      conn.sendScripted(msgpack.fromJson(command.msg));
    } else if (command.op === 'close') {
      conn.ws.terminate();
    } else if (command.op === 'deaf') {
      // Reads nothing more from the connection (its receive window fills and closes); with
      // "msg" and "every", goes on sending that message every so many milliseconds.
      conn.ws._socket.pause();
      print({ kind: 'deaf', conn: conn.n });
      if (command.msg !== undefined) {
        const msg = msgpack.fromJson(command.msg);
        if (command.bytes) msg[msg.length - 1].push('x'.repeat(command.bytes));
        const timer = setInterval(() => conn.send(msg), command.every || 300);
        conn.ws.on('close', () => clearInterval(timer));
      }
    } else {
      throw new Error(`unknown op ${command.op}`);
    }
  } catch (e) {
    print({ kind: 'bad_command', error: e.message, line });
  }
});

for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
