'use strict';
// Scenarios against a running router, with autobahn clients (msgpack) and raw WebSocket
// peers that send hand-made messages.
//
//   node router_scenarios.js <url> <scenario> [router-pid] [memory-limit-mib]
//
// memory-limit-mib: how much the router's resident memory may grow in the scenarios that
// measure it (0: not checked, for sanitizer builds whose allocator keeps freed memory).
// The router must accept the realms "realm1" (added first) and "realm2". Prints "ok" and
// exits 0 when every check of the scenario holds; prints the failure and exits 1 otherwise.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const crypto = require('node:crypto');
const WebSocket = require('ws');
const { autobahn, connect, typedArgs, typedKwargs, msgpack } = require('./lib/wamp');

const [url, scenario, routerPid, memoryLimit = '96'] = process.argv.slice(2);

const HELLO = 1, WELCOME = 2, ABORT = 3, GOODBYE = 6, ERROR = 8, PUBLISH = 16, SUBSCRIBE = 32,
  SUBSCRIBED = 33, UNSUBSCRIBE = 34, UNSUBSCRIBED = 35, EVENT = 36, CALL = 48, RESULT = 50, REGISTER = 64,
  REGISTERED = 65, INVOCATION = 68, YIELD = 70;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The router's resident memory in bytes (`key` VmHWM: its peak so far), and the growth
// that the memory scenarios allow.
function routerRss(key = 'VmRSS') {
  assert.ok(routerPid, 'the router pid is needed');
  const status = fs.readFileSync(`/proc/${routerPid}/status`, 'utf8');
  return Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status)[1]) * 1024;
}
const memoryLimitBytes = Number(memoryLimit) * 1048576;
function checkGrowth(what, grown, limit = memoryLimitBytes) {
  console.log(`router memory grew by ${Math.round(grown / 1048576)} MiB ${what}`);
  if (limit > 0) assert.ok(grown < limit, `router memory grew by ${grown} bytes ${what}`);
}

// `what`: a text, or a function giving it when the wait fails.
async function until(what, check, ms = 30000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(5);
  }
}

// A WebSocket peer that speaks WAMP by hand. A message longer than `digestAbove` bytes
// is not decoded: it arrives as {length, sha256}.
async function rawPeer({ digestAbove = Infinity } = {}) {
  const ws = new WebSocket(url, ['wamp.2.msgpack']);
  const inbox = [];
  let closed = false;
  // In the JSON notation of lib/msgpack.js: plain objects, ids beyond 2^53 - 1 as {$int}.
  ws.on('message', (data) => inbox.push(data.length > digestAbove
    ? { length: data.length, sha256: crypto.createHash('sha256').update(data).digest('hex') }
    : msgpack.toJson(msgpack.decode(data))));
  ws.on('close', () => { closed = true; });
  ws.on('error', () => {});
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const peer = {
    ws,
    inbox,
    closed: () => closed,
    send: (msg) => ws.send(msgpack.encode(msg)),
    sendBytes: (bytes) => ws.send(Buffer.from(bytes)),
    async next(what = 'a message', ms = 30000) {
      await until(what, () => inbox.length > 0, ms);
      return inbox.shift();
    },
    async hello(realm = 'realm1') {
      peer.send([HELLO, realm, { roles: { publisher: {}, subscriber: {}, caller: {}, callee: {} } }]);
      const m = await peer.next('WELCOME');
      assert.equal(m[0], WELCOME, `expected WELCOME, got ${JSON.stringify(m)}`);
      return m[1];
    },
    // A request whose reply must be the very next message: everything sent before it
    // has been handled and answered by then.
    async roundTrip(ms = 30000) {
      const request = 1 + Math.floor(Math.random() * 1e9);
      peer.send([CALL, request, {}, 'wamp.session.count']);
      const m = await peer.next('RESULT of the sync call', ms);
      assert.deepEqual([m[0], m[1]], [RESULT, request], `unexpected ${JSON.stringify(m)}`);
      return m[3][0];
    },
    close: () => new Promise((resolve) => { if (closed) resolve(); else { ws.once('close', resolve); ws.close(); } }),
  };
  return peer;
}

async function join(realm = 'realm1') {
  const { connection, session } = await connect(url, realm);
  return { connection, session };
}

// Answered after everything that this session sent before it.
const sync = (s) => s.session.call('wamp.session.count');

function collect(s, topic, options) {
  const got = [];
  return s.session.subscribe(topic, (args, kwargs, details) => got.push({ args, kwargs, details }), options)
    .then((sub) => ({ got, sub }));
}

async function rejectsWith(promise, uri) {
  try {
    await promise;
  } catch (e) {
    assert.equal(e.error, uri, `expected ${uri}, got ${JSON.stringify(e)}`);
    return e;
  }
  throw new Error(`expected the error ${uri}`);
}

// The service that every other client still gets: publish/subscribe and a call round trip.
async function checkService(tag) {
  const a = await join();
  const b = await join();
  const { got } = await collect(b, `com.check.${tag}`);
  await b.session.register(`com.check.${tag}.echo`, (args) => args[0]);
  a.session.publish(`com.check.${tag}`, ['x']);
  assert.equal(await a.session.call(`com.check.${tag}.echo`, [41]), 41);
  await until('the check event', () => got.length === 1);
  a.connection.close();
  b.connection.close();
}

const scenarios = {
  async join() {
    const a = await join();
    assert.ok(Number.isInteger(a.session.id) && a.session.id > 0);

    // Another realm: ABORT, then the same connection joins.
    const r = await rawPeer();
    r.send([HELLO, 'nope', { roles: { subscriber: {} } }]);
    const abort = await r.next('ABORT');
    assert.deepEqual(abort, [ABORT, {}, 'wamp.error.no_such_realm']);
    r.send([HELLO, 'realm1', { roles: { subscriber: {} } }]);
    const welcome = await r.next('WELCOME');
    assert.equal(welcome[0], WELCOME);
    assert.deepEqual(welcome[2], { roles: { broker: {}, dealer: {} } });

    // Autobahn sees the refusal as a closed connection with that reason.
    let closeDetails;
    await assert.rejects(connect(url, 'nope', { onclose: (reason, details) => { closeDetails = details; } }));
    assert.equal(closeDetails.reason, 'wamp.error.no_such_realm');

    // Two HELLOs on one connection: two sessions announced, one counted.
    const { got: joins } = await collect(a, 'wamp.session.on_join');
    const twice = await rawPeer();
    const first = await twice.hello();
    const second = await twice.hello();
    assert.notEqual(first, second);
    await until('two on_join events', () => joins.length === 2);
    assert.deepEqual(joins.map((e) => e.args), [[first], [second]]);
    assert.equal(await sync(a), 3);  // a, r and the twice-joined connection

    // A connection that closes without joining is not announced; a joined one once.
    const { got: leaves } = await collect(a, 'wamp.session.on_leave');
    const silent = await rawPeer();
    await silent.close();
    const joined = await rawPeer();
    const id = await joined.hello();
    await joined.close();
    await until('one on_leave event', () => leaves.length >= 1);
    await sleep(200);
    assert.deepEqual(leaves.map((e) => e.args), [[id]]);
  },

  async pubsub() {
    const s1 = await join();
    const s2 = await join();
    const p = await join();
    const other = await join('realm2');
    const c1 = await collect(s1, 'com.topic');
    const c2 = await collect(s2, 'com.topic');
    const cp = await collect(p, 'com.topic');
    const co = await collect(other, 'com.topic');
    assert.equal(c1.sub.id, c2.sub.id);
    assert.equal(c1.sub.id, cp.sub.id);

    p.session.publish('com.topic', ['plain']);
    p.session.publish('com.topic', ['excluded'], {}, { exclude_me: true });
    p.session.publish('com.topic', ['included'], {}, { exclude_me: false });
    await until('the publisher\'s own event', () => cp.got.length === 1);
    await until('three events at each subscriber', () => c1.got.length === 3 && c2.got.length === 3);
    for (const c of [c1, c2]) assert.deepEqual(c.got.map((e) => e.args[0]), ['plain', 'excluded', 'included']);
    assert.deepEqual(cp.got.map((e) => e.args[0]), ['included']);
    await sync(other);
    assert.equal(co.got.length, 0);

    // Values of every wire type arrive as they were sent; keyword arguments are not relayed.
    const M = msgpack;
    const values = [
      0, 127, 200, 60000, 4000000000, 2 ** 40, -1, -32, -100, -30000, -2000000000, -(2 ** 40),
      2n ** 64n - 1n, -(2n ** 63n),
      new M.Float32(1.5), new M.Float32(-0.25), new M.Float64(Math.PI), new M.Float64(1e300),
      '', 'text', 'ü€'.repeat(20), 'x'.repeat(70000),
      [], [1, [2, [3, []]]], { k: 'v', n: { m: [1, 2] } }, new Map([[1, 'one']]),
      Buffer.from([0, 1, 255]), Buffer.alloc(300, 7), true, false, null,
    ];
    p.session.publish('com.topic', values, { kw: 1 });
    await until('the typed event at both subscribers', () => c1.got.length === 4 && c2.got.length === 4);
    for (const typed of [c1.got[3], c2.got[3]]) {
      assert.deepEqual(typedArgs(typed.args), M.toJson(values));
      assert.deepEqual(typedKwargs(typed.kwargs), {});
    }

    // Unsubscribe. Autobahn itself drops the events of a subscription that it leaves, so a
    // raw peer shows what the router sends after UNSUBSCRIBED.
    await s2.session.unsubscribe(c2.sub);
    const raw = await rawPeer();
    await raw.hello();
    raw.send([SUBSCRIBE, 1, {}, 'com.topic']);
    const subscribed = await raw.next('SUBSCRIBED');
    assert.deepEqual([subscribed[0], subscribed[1], subscribed[2]], [SUBSCRIBED, 1, c1.sub.id]);
    raw.send([UNSUBSCRIBE, 2, subscribed[2]]);
    assert.deepEqual(await raw.next('UNSUBSCRIBED'), [UNSUBSCRIBED, 2]);
    p.session.publish('com.topic', ['after'], {}, { exclude_me: false });
    await until('the event after unsubscribing', () => c1.got.length === 5 && cp.got.length === 2);
    await raw.roundTrip();  // the very next message: no EVENT came before it
    await sync(s2);
    assert.equal(c2.got.length, 4);
  },

  async rpc() {
    const callee = await join();
    const caller = await join();
    await callee.session.register('com.add', (args) => args[0] + args[1]);
    await callee.session.register('com.fail', () => {
      throw new autobahn.Error('com.error.bad', [1, 'x']);
    });
    assert.equal(await caller.session.call('com.add', [2, 3]), 5);

    const e = await rejectsWith(caller.session.call('com.fail', []), 'com.error.bad');
    assert.deepEqual(e.args, [1, 'x']);

    await rejectsWith(caller.session.register('com.add', () => 0), 'wamp.error.procedure_already_exists');
    await rejectsWith(caller.session.call('com.unknown', []), 'wamp.error.no_such_procedure');

    // A callee that goes away while a call waits for it.
    const raw = await rawPeer();
    await raw.hello();
    raw.send([REGISTER, 1, {}, 'com.hold']);
    assert.equal((await raw.next('REGISTERED'))[0], REGISTERED);
    const pending = caller.session.call('com.hold', [1]);
    const inv = await raw.next('INVOCATION');
    assert.equal(inv[0], INVOCATION);
    raw.ws.terminate();
    await rejectsWith(pending, 'wamp.error.canceled');
    await rejectsWith(caller.session.call('com.hold', []), 'wamp.error.no_such_procedure');
  },

  async meta() {
    const m = await join();
    assert.equal(await m.session.call('wamp.session.count'), 1);
    assert.deepEqual(await m.session.call('wamp.registration.list'), { exact: [2, 1, 3], prefix: [], wildcard: [] });
    const details = await m.session.call('wamp.registration.get', [1]);
    assert.match(details.created, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}$/);
    assert.deepEqual({ ...details, created: '' },
      { created: '', id: 1, invoke: 'single', match: 'exact', uri: 'wamp.registration.list' });
    assert.deepEqual(await m.session.call('wamp.registration.get', [999]), {});
    const bad = await m.session.call('wamp.registration.get', []).catch((err) => err);
    assert.equal(bad.error, 'wamp.error.invalid_argument');
    assert.deepEqual(bad.args,
      ['IncomingMessage::fillArgsNS : wrong number of arguments. 0 in message, 1 in tuple']);

    const onJoin = await collect(m, 'wamp.session.on_join');
    const onLeave = await collect(m, 'wamp.session.on_leave');
    const onCreate = await collect(m, 'wamp.registration.on_create');
    const onDelete = await collect(m, 'wamp.registration.on_delete');

    const x = await join();
    await until('on_join', () => onJoin.got.length === 1);
    assert.deepEqual(onJoin.got[0].args, [x.session.id]);
    assert.equal(await m.session.call('wamp.session.count'), 2);

    const reg = await x.session.register('com.meta.proc', () => 0);
    await until('on_create', () => onCreate.got.length === 1);
    const [who, created] = onCreate.got[0].args;
    assert.equal(who, x.session.id);
    assert.equal(created.uri, 'com.meta.proc');
    assert.equal(created.id, reg.id);
    assert.equal(created.match, 'exact');
    assert.deepEqual((await m.session.call('wamp.registration.list')).exact, [reg.id, 2, 1, 3]);
    assert.equal((await m.session.call('wamp.registration.get', [reg.id])).uri, 'com.meta.proc');

    await x.session.unregister(reg);
    await until('on_delete', () => onDelete.got.length === 1);
    assert.deepEqual(onDelete.got[0].args, [x.session.id, reg.id]);

    // A callee that drops its connection: on_leave, but no on_delete for its registration.
    const y = await rawPeer();
    const yId = await y.hello();
    y.send([REGISTER, 5, {}, 'com.meta.gone']);
    await y.next('REGISTERED');
    y.ws.terminate();
    await until('on_leave', () => onLeave.got.length === 1);
    assert.deepEqual(onLeave.got[0].args, [yId]);
    await sync(m);
    assert.equal(onDelete.got.length, 1);
    assert.equal(onCreate.got.length, 2);
    assert.deepEqual((await m.session.call('wamp.registration.list')).exact, [2, 1, 3]);

    // Below "wamp." only the router publishes and registers: an acknowledged PUBLISH and a
    // REGISTER are refused, an unacknowledged PUBLISH is dropped, and the session goes on.
    const events = [onJoin.got.length, onLeave.got.length];
    await rejectsWith(x.session.publish('wamp.session.on_join', [666], {}, { acknowledge: true }),
      'wamp.error.invalid_uri');
    x.session.publish('wamp.session.on_leave', [666]);
    await rejectsWith(x.session.register('wamp.session.count', () => 0), 'wamp.error.invalid_uri');
    await rejectsWith(x.session.register('com.meta.mine', () => 0).then(() => x.session.register('wamp.mine', () => 0)),
      'wamp.error.invalid_uri');
    assert.equal(await x.session.call('wamp.session.count'), 2);
    await sync(m);
    assert.deepEqual([onJoin.got.length, onLeave.got.length], events);
  },

  async departures() {
    const w = await join();
    const hold = [];
    await w.session.register('com.dep.hold', () => new Promise((resolve) => hold.push(resolve)));
    const onLeave = await collect(w, 'wamp.session.on_leave');

    for (const kind of ['goodbye', 'abort', 'drop']) {
      const r = await rawPeer();
      const id = await r.hello();
      r.send([SUBSCRIBE, 1, {}, 'com.dep']);
      assert.equal((await r.next('SUBSCRIBED'))[0], SUBSCRIBED);
      r.send([REGISTER, 2, {}, `com.dep.${kind}`]);
      assert.equal((await r.next('REGISTERED'))[0], REGISTERED);
      r.send([CALL, 3, {}, 'com.dep.hold', [kind]]);
      await until('the held invocation', () => hold.length === 1);

      if (kind === 'goodbye') {
        r.send([GOODBYE, {}, 'wamp.close.close_realm']);
        assert.deepEqual(await r.next('GOODBYE'), [GOODBYE, {}, 'bye']);
      } else if (kind === 'abort') {
        r.send([ABORT, {}, 'wamp.error.whatever']);
      } else {
        r.ws.terminate();
      }
      // Every way out of a session is announced once.
      await until(`on_leave after ${kind}`, () => onLeave.got.length === 1);
      assert.deepEqual(onLeave.got.shift().args, [id]);
      let again;
      if (kind !== 'drop') {
        // Still connected, without a session: the next message it gets is the WELCOME.
        again = await r.hello();
        assert.notEqual(again, id);
      }
      // The held call is answered after its caller left: the YIELD goes nowhere.
      hold.shift()('late');
      w.session.publish('com.dep', ['after'], {}, { exclude_me: false });
      await rejectsWith(w.session.call(`com.dep.${kind}`, []), 'wamp.error.no_such_procedure');
      if (kind !== 'drop') {
        await sync(w);
        // The very next message: no event of the old subscription came before it.
        await r.roundTrip();
        r.send([GOODBYE, {}, 'wamp.close.normal']);
        await r.next('GOODBYE');
        await r.close();
        await until('on_leave of the second session', () => onLeave.got.length === 1);
        assert.deepEqual(onLeave.got.shift().args, [again]);
        await sync(w);
        assert.equal(onLeave.got.length, 0, 'no second on_leave when the connection closes');
      }
    }
    assert.equal(await sync(w), 1);
  },

  // ---- bad input: each class, then the other clients' service

  async bad_garbage() {
    const r = await rawPeer();
    const watcher = await join();
    const samples = [
      Buffer.alloc(0), Buffer.from([0xc1]), Buffer.from([0x91]), Buffer.from([0xdd, 0xff, 0xff, 0xff, 0xff]),
      Buffer.from([0x93, 0x01, 0xdb, 0xff, 0xff, 0xff, 0xf0]), Buffer.from('{"not":"msgpack"}'),
      Buffer.from([0x92, 0xcf, 0, 0, 0, 0, 0, 0, 0, 1, 0x80]), Buffer.from([0x93, HELLO, 0x05, 0x80]),
    ];
    for (let i = 0; i < 200; i++) samples.push(crypto.randomBytes(1 + (i % 64)));
    // Random bytes behind a valid type code, so that the parser gets further. Not behind
    // HELLO: now and then they make a valid HELLO for an unknown realm, rightly answered.
    for (let i = 0; i < 200; i++) {
      const type = [PUBLISH, SUBSCRIBE, CALL, REGISTER, YIELD, ERROR][i % 6];
      samples.push(Buffer.concat([Buffer.from([0x90 + 2 + (i % 5), type]), crypto.randomBytes(i % 40)]));
    }
    for (const s of samples) r.sendBytes(s);
    r.ws.send('text frame');
    await r.hello();
    assert.equal(await r.roundTrip(), 2);
    assert.deepEqual((await watcher.session.call('wamp.registration.list')).exact, [2, 1, 3]);
    await checkService('garbage');
  },

  async bad_state() {
    const r = await rawPeer();
    await r.hello();
    const wrong = [
      [WELCOME, 5, {}], [2, 'x'], [4, 'ticket', {}], [5, 'sig', {}], [17, 1, 2], [SUBSCRIBED, 1, 2],
      [35, 1], [EVENT, 1, 2, {}, [1]], [RESULT, 1, {}, [1]], [65, 1, 2], [67, 1], [INVOCATION, 1, 2, {}],
      [YIELD, 12345, {}, [1]], [ERROR, INVOCATION, 12345, {}, 'x.y'], [ERROR, CALL, 1, {}, 'x.y'],
      [34, 999, 999], [66, 999, 1], [GOODBYE, {}], [99, 1, 2, 3],
    ];
    for (const m of wrong) r.send(m);
    // Only the two refusals of the unknown ids answer.
    const answers = [await r.next(), await r.next()];
    assert.deepEqual(answers.map((a) => [a[0], a[1], a[4]]),
      [[ERROR, 34, 'wamp.error.no_such_subscription'], [ERROR, 66, 'wamp.error.no_such_registration']]);
    assert.equal(await r.roundTrip(), 1);
    await checkService('state');
  },

  async bad_before_hello() {
    const owner = await join();
    const { got } = await collect(owner, 'com.early');
    await owner.session.register('com.early.proc', () => 1);
    const r = await rawPeer();
    for (const m of [
      [SUBSCRIBE, 1, {}, 'com.early'], [PUBLISH, 2, {}, 'com.early', [1]], [REGISTER, 3, {}, 'com.early.other'],
      [CALL, 4, {}, 'com.early.proc', []], [CALL, 5, {}, 'wamp.session.count'], [34, 6, 1], [66, 7, 4],
      [GOODBYE, {}, 'wamp.close.normal'], [ABORT, {}, 'x'],
    ]) r.send(m);
    await r.hello();  // the very next message: nothing answered the requests
    assert.equal(await r.roundTrip(), 2);
    await sync(owner);
    assert.equal(got.length, 0);
    // realm2's meta procedures hold the ids 4 to 6.
    assert.deepEqual((await owner.session.call('wamp.registration.list')).exact, [7, 2, 1, 3]);
    await checkService('before_hello');
  },

  async bad_big_ids() {
    const r = await rawPeer();
    await r.hello();
    const big = [2n ** 53n + 1n, 2n ** 64n - 1n];
    for (const id of big) {
      r.send([SUBSCRIBE, id, {}, 'com.big']);
      r.send([REGISTER, id, {}, 'com.big']);
      r.send([CALL, id, {}, 'wamp.session.count']);
      r.send([34, 1, id]);
      r.send([66, 1, id]);
      r.send([YIELD, id, {}]);
      r.send([CALL, 1, {}, 'wamp.registration.get', [id]]);
    }
    // 2^53 itself is a valid id.
    r.send([CALL, 2n ** 53n, {}, 'wamp.session.count']);
    // Only the registration.get calls (valid request id, too big argument) are answered, with a refusal.
    for (let i = 0; i < big.length; i++) {
      const refusal = await r.next();
      assert.deepEqual([refusal[0], refusal[1], refusal[2]], [ERROR, CALL, 1]);
      assert.equal(refusal[4], 'wamp.error.invalid_argument');
      assert.match(refusal[5][0], /^IncomingMessage::fillArgsNS : error during argument parsing 'WAMP id too big'$/);
    }
    const reply = await r.next();
    assert.equal(reply[0], RESULT);
    assert.deepEqual(reply[1], { $int: String(2n ** 53n) });
    assert.equal(await r.roundTrip(), 1);
    const w = await join();
    assert.deepEqual((await w.session.call('wamp.registration.list')).exact, [2, 1, 3]);
    await checkService('big_ids');
  },

  async flood() {
    const sub = await join();
    const { got } = await collect(sub, 'com.flood');
    const callee = await join();
    await callee.session.register('com.flood.echo', (args) => args[0]);
    const caller = await join();

    const r = await rawPeer();
    await r.hello();
    const message = msgpack.encode([PUBLISH, 1, {}, 'com.flood', ['x'.repeat(100)]]);
    // The flood goes on (at least `least` publications) until the caller has had `wanted`
    // calls answered while it ran: how soon that happens depends on the scheduling of the
    // processes, whether it happens at all on the router. It gives up after `limitMs`.
    const least = 30000;
    const wanted = 5;
    const limitMs = 90000;
    const begin = Date.now();
    const overtime = () => Date.now() - begin > limitMs;
    let sent = 0;
    let flooding = true;
    let callsDuringFlood = 0;
    const flood = (async () => {
      while ((sent < least || callsDuringFlood < wanted) && !overtime()) {
        for (let i = 0; i < 1000; i++, sent++) r.ws.send(message);
        // Back-pressure: what waits for the router to read, and what the subscriber has
        // yet to take, stay bounded (far below what makes the router drop a slow reader).
        while ((r.ws.bufferedAmount > 4 * 1024 * 1024 || sent - got.length > 50000) && !overtime()) await sleep(1);
        await sleep(0);
      }
      flooding = false;
      // Its own call is answered once the router has worked through everything before it.
      assert.equal(await r.roundTrip(120000), 4);
    })();
    // Calls keep being answered while the flood runs, and after it.
    let calls = 0;
    while (flooding || calls < 20) {
      assert.equal(await caller.session.call('com.flood.echo', [calls]), calls);
      calls += 1;
      if (flooding) callsDuringFlood += 1;
    }
    await flood;
    console.log(`flood: ${sent} publications, ${callsDuringFlood} calls answered meanwhile`);
    assert.ok(callsDuringFlood >= wanted,
      `${callsDuringFlood} calls answered during a flood of ${sent} publications in ${Date.now() - begin} ms`);
    await until(() => `every flooded event (${got.length} of ${sent})`, () => got.length === sent, 120000);
    await checkService('flood');
  },

  // One client sends thousands of messages that the router has no handler for, and as many
  // that it cannot read. The router's log is checked by the test that runs this scenario:
  // a few lines of each kind a second, then how many were left out.
  async log_flood() {
    const r = await rawPeer();
    await r.hello();
    const unhandled = [[WELCOME, 1, {}], [5, 'signature', {}], [EVENT, 1, 2, {}]];
    const count = 20000;
    for (let i = 0; i < count; i++) {
      r.send(unhandled[i % unhandled.length]);
      r.sendBytes(Buffer.from([0xc1]));
    }
    assert.equal(await r.roundTrip(120000), 1);
    console.log(`log_flood: sent ${count} of each kind`);
    await checkService('log_flood');
    await r.close();
  },

  // A subscriber that never reads while big events pile up for it.
  async slow_subscriber() {
    const rss = routerRss;

    // A hand-made WebSocket client whose socket is paused after it subscribed.
    const { port, hostname } = new URL(url);
    const sock = net.connect(Number(port), hostname);
    await new Promise((resolve) => sock.once('connect', resolve));
    const key = crypto.randomBytes(16).toString('base64');
    sock.write(`GET /ws HTTP/1.1\r\nHost: ${hostname}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: wamp.2.msgpack\r\n\r\n`);
    let buffered = Buffer.alloc(0);
    sock.on('data', (d) => { buffered = Buffer.concat([buffered, d]); });
    await until('the handshake', () => buffered.includes('\r\n\r\n'));
    const handshake = buffered.length;
    const frame = (payload) => {
      const mask = crypto.randomBytes(4);
      const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
      const len = payload.length;
      const head = len < 126 ? Buffer.from([0x82, 0x80 | len])
        : Buffer.from([0x82, 0x80 | 126, len >> 8, len & 0xff]);
      return Buffer.concat([head, mask, body]);
    };
    sock.write(frame(msgpack.encode([HELLO, 'realm1', { roles: { subscriber: {} } }])));
    sock.write(frame(msgpack.encode([SUBSCRIBE, 1, {}, 'com.slow'])));
    await until('WELCOME and SUBSCRIBED', () => buffered.length - handshake >= 40);
    sock.pause();

    const p = await join();
    const leaves = await collect(p, 'wamp.session.on_leave');
    await sync(p);
    const before = rss();
    const payload = 'y'.repeat(64 * 1024);
    const count = 3000;  // 192 MiB for the one subscriber that never reads
    for (let i = 0; i < count; i++) {
      p.session.publish('com.slow', [payload]);
      if (i % 100 === 99) await sync(p);
    }
    await sync(p);
    // The router gave up on it: its session is gone.
    await until('the slow subscriber\'s departure', () => leaves.got.length === 1);
    await checkService('slow');
    checkGrowth('with a subscriber that does not read', rss() - before);
    sock.destroy();
    await sleep(100);
    assert.equal(await sync(p), 1);
  },

  // Clients subscribe to topics with long names and leave, one after the other: the
  // router forgets the topics with their last subscriber, so that the memory they took
  // serves the next client. What the allocator gives back to the system at once varies,
  // so the measure is taken while a client's topics are in use: once the next client has
  // come and gone, the router holds no more than that.
  async big_topics() {
    const w = await join();
    const leaves = await collect(w, 'wamp.session.on_leave');
    const round = async (n, subscribed = () => {}) => {
      const r = await rawPeer();
      await r.hello();
      for (let i = 0; i < 100; i++) {
        r.send([SUBSCRIBE, i + 1, {}, `com.big.${n}.${i}.${'x'.repeat(1024 * 1024)}`]);
        assert.equal((await r.next('SUBSCRIBED'))[0], SUBSCRIBED);
      }
      subscribed();
      await r.close();
      await until('the departure', () => leaves.got.length === n);
    };
    await round(1);
    let inUse = 0;
    await round(2, () => { inUse = routerRss(); });
    await round(3);
    // Topics kept after their last subscriber would add the last client's 100 MiB.
    checkGrowth('over a client with 100 topics of 1 MiB each, beyond those of the client before it in use',
      routerRss() - inUse, memoryLimitBytes / 2);
    await checkService('big_topics');
  },

  // One big publication to many subscribers that read it: each gets the same EVENT, and
  // the router holds about one copy of it at a time, not one per subscriber (240 MiB).
  async big_fanout() {
    const count = 40;
    const payload = 'f'.repeat(6 * 1024 * 1024);
    const subscribers = [];
    for (let i = 0; i < count - 1; i++) {
      const r = await rawPeer({ digestAbove: 1024 });
      await r.hello();
      r.send([SUBSCRIBE, 1, {}, 'com.fanout']);
      assert.equal((await r.next('SUBSCRIBED'))[0], SUBSCRIBED);
      subscribers.push(r);
    }
    const reader = await join();
    const { got } = await collect(reader, 'com.fanout');
    const p = await rawPeer();
    await p.hello();
    await p.roundTrip();
    const before = routerRss('VmHWM');

    p.send([PUBLISH, 1, {}, 'com.fanout', [payload]]);
    await until(() => `the event at every subscriber (${subscribers.filter((r) => r.inbox.length).length} raw)`,
      () => got.length === 1 && subscribers.every((r) => r.inbox.length === 1), 120000);
    checkGrowth(`at its peak, with one 6 MiB event to ${count} subscribers`, routerRss('VmHWM') - before);

    assert.equal(got[0].args.length, 1);
    assert.ok(got[0].args[0] === payload, 'the event carries the published argument');
    const first = subscribers[0].inbox[0];
    assert.ok(first.length > payload.length, `an event of ${first.length} bytes`);
    for (const r of subscribers) assert.deepEqual(r.inbox[0], first, 'every subscriber gets the same bytes');
    await checkService('big_fanout');
    for (const r of [...subscribers, p]) await r.close();
    reader.connection.close();
  },

  // Clients that each sent one large message and then stay idle hold no receive buffer.
  async big_messages() {
    const w = await join();
    await sync(w);
    const before = routerRss();
    const peers = [];
    const count = 10;
    const payload = 'z'.repeat(15 * 1024 * 1024);
    for (let i = 0; i < count; i++) {
      const r = await rawPeer();
      await r.hello();
      r.send([PUBLISH, 1, {}, 'com.big.nobody', [payload]]);
      assert.equal(await r.roundTrip(), i + 2);
      peers.push(r);
    }
    checkGrowth(`with ${count} idle clients after one 15 MiB message each`, routerRss() - before);
    await checkService('big_messages');
    for (const r of peers) await r.close();
  },
};

(async () => {
  const run = scenarios[scenario];
  if (!url || !run) {
    console.error(`usage: router_scenarios.js <url> <${Object.keys(scenarios).join('|')}> [router-pid]`);
    process.exit(2);
  }
  try {
    await run();
    console.log('ok');
    process.exit(0);
  } catch (e) {
    console.error(e && e.stack ? e.stack : e);
    process.exit(1);
  }
})();
