#!/usr/bin/env node
'use strict';
// A WAMP publisher ("wamp.2.msgpack", on the ws package alone) that publishes numbered
// events at a steady rate, or as fast as its connection takes them, until it is stopped.
//
//   node publisher.js <url> <realm> <topic> [--rate N] [--size B]
//
//   --rate N   publications a second (default 50); 0: as fast as the connection takes
//              them (at most 1 MiB waits in the socket's buffer)
//   --size B   a text of B bytes as second argument (default 0: the number alone)
//
// Publication n (from 0) has the arguments [n] or [n, text]. Standard output, one JSON
// object per line: {"kind":"joined","session":ID}, {"kind":"sent","count":N} every
// second, {"kind":"closed","code":C,"count":N} when the connection ends (exit status 1).

const WebSocket = require('ws');
const msgpack = require('./lib/msgpack');

const HELLO = 1, WELCOME = 2, ABORT = 3, PUBLISH = 16;

const [url, realm, topic, ...rest] = process.argv.slice(2);
const opts = { rate: 50, size: 0 };
for (let i = 0; i < rest.length; i += 2) {
  if (rest[i] === '--rate') opts.rate = Number(rest[i + 1]);
  else if (rest[i] === '--size') opts.size = Number(rest[i + 1]);
  else {
    process.stderr.write(`publisher: unknown option ${rest[i]}\n`);
    process.exit(2);
  }
}
if (!url || !realm || !topic || !(opts.rate >= 0) || !(opts.size >= 0)) {
  process.stderr.write('usage: publisher.js <url> <realm> <topic> [--rate N] [--size B]\n');
  process.exit(2);
}

function print(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const text = 'x'.repeat(opts.size);
const highWater = 1024 * 1024;
let count = 0;
let request = 1;

const ws = new WebSocket(url, ['wamp.2.msgpack']);
ws.on('error', () => {});

function publish() {
  const args = opts.size ? [count, text] : [count];
  ws.send(msgpack.encode([PUBLISH, request++, {}, topic, args]));
  ++count;
}

// At most highWater bytes a turn, so that what arrives (pings among it) is still read when
// the connection takes all that is written at once.
function flood() {
  if (ws.readyState !== WebSocket.OPEN) return;
  for (let queued = 0; queued < highWater && ws.bufferedAmount < highWater; queued += opts.size + 16) publish();
  setTimeout(flood, 1);
}

function paced() {
  const start = Date.now();
  setInterval(() => {
    if (ws.readyState !== WebSocket.OPEN) return;
    while (count < ((Date.now() - start) * opts.rate) / 1000) publish();
  }, Math.max(1, Math.floor(1000 / opts.rate / 2)));
}

ws.on('open', () => ws.send(msgpack.encode([HELLO, realm, { roles: { publisher: {} } }])));
ws.on('message', (data) => {
  let msg;
  try {
    msg = msgpack.decode(data);
  } catch (e) {
    return;
  }
  if (!Array.isArray(msg)) return;
  if (msg[0] === WELCOME) {
    print({ kind: 'joined', session: msgpack.toJson(msg[1]) });
    setInterval(() => print({ kind: 'sent', count }), 1000);
    if (opts.rate === 0) flood();
    else paced();
  } else if (msg[0] === ABORT) {
    print({ kind: 'abort', reason: msg[2] });
  }
});
ws.on('close', (code) => {
  print({ kind: 'closed', code, count });
  process.exit(1);
});

for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
