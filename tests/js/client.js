#!/usr/bin/env node
'use strict';
// A scripted autobahn WAMP client ("wamp.2.msgpack") that reports on standard output.
//
//   node client.js <url> <realm> <script>
//
// <script> is JSON text, "@<file>" for a file holding it, or "-" to read steps from
// standard input, one JSON step (or array of steps) per line, until end of file.
// It is an array of steps or an object:
//   {"steps": [...], "stdin": false, "timeout_ms": 20000, "authid": "...", "authmethods": ["ticket"], "secret": "..."}
// With "stdin": true, the steps from standard input follow those of "steps".
// With "secret", a "ticket" challenge is answered with the secret and a "wampcra" one with
// autobahn's WAMP-CRA signature. After "timeout_ms" the client prints {"kind":"timeout"}
// and exits 2.
//
// Values (args, kwargs, details) use the JSON notation of lib/msgpack.js: integers as JSON
// numbers, {"$float32": x}, {"$float64": x}, {"$bin": "hex"}, {"$int": "big"}, {"$map": [[k, v]]}.
// Received args and kwargs show the wire types; details are as autobahn decoded them.
//
// Steps, run in order, each waiting for its reply:
//   {"op":"subscribe","topic":T,"options":{}}      -> {"kind":"subscribed","topic":T}
//       then each event -> {"kind":"event","topic":T,"args":[..],"kwargs":{..},"publication":ID}
//   {"op":"unsubscribe","topic":T}                   -> {"kind":"unsubscribed","topic":T}
//   {"op":"publish","topic":T,"args":[..],"kwargs":{..},"options":{"acknowledge":true,"exclude_me":false}}
//       -> {"kind":"published","topic":T,"publication":ID} with acknowledge, else {"kind":"publish_sent","topic":T}
//   {"op":"register","procedure":P,"options":{}, one of:
//        "result":[..], "result_kwargs":{..}   answer with these (default: no arguments)
//        "echo":true                          answer with the received args and kwargs
//        "error":URI, "error_args":[..], "error_kwargs":{..}   answer with ERROR;
//        "hold":N   keep each invocation unanswered until N are waiting, then answer them all}
//       -> {"kind":"registered","procedure":P}
//       then each invocation -> {"kind":"invocation","procedure":P,"args":[..],"kwargs":{..}}
//   {"op":"unregister","procedure":P}                -> {"kind":"unregistered","procedure":P}
//   {"op":"call","procedure":P,"args":[..],"kwargs":{..},"options":{},"nowait":false}
//       -> {"kind":"result","procedure":P,"args":[..],"kwargs":{..}}
//       or {"kind":"call_error","procedure":P,"error":URI,"args":[..],"kwargs":{..}}
//       ("nowait": go on with the next step at once; the line comes when the reply does)
//   {"op":"wait","for":K,"count":N,"match":{...}}   until N lines (default 1) of kind K whose
//                                                     fields equal those of "match" were printed
//   {"op":"sleep","ms":N}
//   {"op":"mark","name":X}                           -> {"kind":"mark","name":X}
//   {"op":"leave","reason":URI}                      send GOODBYE, then exit as at the end
//   {"op":"close"}                                   close the connection, then exit as at the end
// A failing subscribe/unsubscribe/publish/register/unregister prints
// {"kind":"<op>_error","topic"|"procedure":..,"error":URI} and the script goes on.
//
// Always printed: {"kind":"joined","session":ID,"details":{..}} after WELCOME;
// {"kind":"closed","reason":R,"details":{..}} when the connection ends (R from autobahn:
// "closed", "lost", "unreachable", "unsupported"); {"kind":"done"} after the last step.
// Exit status: 0 after "done" (or leave/close), 1 when the connection ended before
// that, 2 on timeout, 3 on a bad script.

const fs = require('fs');
const readline = require('readline');
const wamp = require('./lib/wamp');
const { autobahn, msgpack } = wamp;

// Standard output carries only this script's lines; autobahn's own console output goes
// to standard error.
console.log = console.error;

const printed = [];
const waiters = new Set();

function print(obj) {
  printed.push(obj);
  process.stdout.write(JSON.stringify(obj) + '\n');
  for (const w of [...waiters]) w();
}

function fail(code, line) {
  if (line) print(line);
  process.exit(code);
}

function matches(line, kind, match) {
  if (line.kind !== kind) return false;
  return Object.entries(match || {}).every(([k, v]) => JSON.stringify(line[k]) === JSON.stringify(v));
}

function waitLines(kind, count, match) {
  return new Promise((resolve) => {
    const check = () => {
      if (printed.filter((l) => matches(l, kind, match)).length >= count) {
        waiters.delete(check);
        resolve();
      }
    };
    waiters.add(check);
    check();
  });
}

function errorUri(e) {
  return e instanceof autobahn.Error ? e.error : String(e && e.message ? e.message : e);
}

function loadScript(arg) {
  if (arg === '-') return { stdin: true };
  const text = arg.startsWith('@') ? fs.readFileSync(arg.slice(1), 'utf8') : arg;
  const parsed = JSON.parse(text);
  return Array.isArray(parsed) ? { steps: parsed } : parsed;
}

async function* stdinSteps() {
  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of rl) {
    if (!line.trim()) continue;
    const parsed = JSON.parse(line);
    for (const step of Array.isArray(parsed) ? parsed : [parsed]) yield step;
  }
}

// Runs one request; a failure prints {"kind":"<op>_error", ...what, "error": URI}.
async function attempt(op, what, request) {
  try {
    await request();
  } catch (e) {
    print(Object.assign({ kind: `${op}_error` }, what, { error: errorUri(e) }));
  }
}

async function runStep(session, step, state) {
  const v = (x) => (x === undefined ? undefined : msgpack.fromJson(x));
  switch (step.op) {
    case 'subscribe': {
      const topic = step.topic;
      return attempt('subscribe', { topic }, async () => {
        const sub = await session.subscribe(topic, (args, kwargs, details) => {
          print({
            kind: 'event', topic, args: wamp.typedArgs(args), kwargs: wamp.typedKwargs(kwargs),
            publication: details.publication,
          });
        }, step.options || {});
        state.subscriptions.set(topic, sub);
        print({ kind: 'subscribed', topic });
      });
    }
    case 'unsubscribe': {
      const topic = step.topic;
      return attempt('unsubscribe', { topic }, async () => {
        await session.unsubscribe(state.subscriptions.get(topic));
        state.subscriptions.delete(topic);
        print({ kind: 'unsubscribed', topic });
      });
    }
    case 'publish': {
      const topic = step.topic;
      const options = v(step.options) || {};
      return attempt('publish', { topic }, async () => {
        const p = session.publish(topic, v(step.args) || [], v(step.kwargs) || {}, options);
        if (!options.acknowledge) return print({ kind: 'publish_sent', topic });
        const pub = await p;
        print({ kind: 'published', topic, publication: pub.id });
      });
    }
    case 'register': {
      const procedure = step.procedure;
      const held = [];
      const endpoint = (args, kwargs) => {
        print({ kind: 'invocation', procedure, args: wamp.typedArgs(args), kwargs: wamp.typedKwargs(kwargs) });
        const answer = () => {
          if (step.error !== undefined) {
            throw new autobahn.Error(step.error, v(step.error_args) || [], v(step.error_kwargs) || {});
          }
          if (step.echo) return new autobahn.Result(wamp.exactArgs(args), wamp.exactKwargs(kwargs));
          return new autobahn.Result(v(step.result) || [], v(step.result_kwargs) || {});
        };
        if (!step.hold) return answer();
        return new Promise((resolve, reject) => {
          held.push(() => {
            try {
              resolve(answer());
            } catch (e) {
              reject(e);
            }
          });
          if (held.length >= step.hold) held.splice(0).forEach((release) => release());
        });
      };
      return attempt('register', { procedure }, async () => {
        const reg = await session.register(procedure, endpoint, step.options || {});
        state.registrations.set(procedure, reg);
        print({ kind: 'registered', procedure });
      });
    }
    case 'unregister': {
      const procedure = step.procedure;
      return attempt('unregister', { procedure }, async () => {
        await session.unregister(state.registrations.get(procedure));
        state.registrations.delete(procedure);
        print({ kind: 'unregistered', procedure });
      });
    }
    case 'call': {
      const procedure = step.procedure;
      const done = wamp.call(session, procedure, v(step.args) || [], v(step.kwargs) || {}, step.options || {}).then(
        (r) => print({ kind: 'result', procedure, args: r.args, kwargs: r.kwargs }),
        (e) => print({
          kind: 'call_error', procedure, error: errorUri(e),
          args: wamp.typedArgs(e && e.args), kwargs: wamp.typedKwargs(e && e.kwargs),
        }));
      if (!step.nowait) await done;
      return;
    }
    case 'wait':
      return waitLines(step.for, step.count === undefined ? 1 : step.count, step.match);
    case 'sleep':
      return new Promise((r) => setTimeout(r, step.ms));
    case 'mark':
      return print({ kind: 'mark', name: step.name });
    case 'leave':
      state.ending = true;
      session.leave(step.reason || 'wamp.close.normal', '');
      return 'end';
    case 'close':
      state.ending = true;
      state.connection.close();
      return 'end';
    default:
      throw new Error(`unknown op ${JSON.stringify(step.op)}`);
  }
}

async function main() {
  const [url, realm, scriptArg] = process.argv.slice(2);
  if (!url || !realm || scriptArg === undefined) {
    fail(3, { kind: 'step_error', error: 'usage: client.js <url> <realm> <script>' });
  }
  let script;
  try {
    script = loadScript(scriptArg);
  } catch (e) {
    fail(3, { kind: 'step_error', error: `bad script: ${e.message}` });
  }
  const timeout = setTimeout(() => fail(2, { kind: 'timeout' }), script.timeout_ms || 20000);

  const state = { subscriptions: new Map(), registrations: new Map(), ending: false };
  const closed = new Promise((resolve) => {
    state.onclose = (reason, details) => {
      print({ kind: 'closed', reason, details: msgpack.toJson(details || {}) });
      resolve();
    };
  });

  let joined;
  try {
    joined = await wamp.connect(url, realm, {
      authid: script.authid, authmethods: script.authmethods, secret: script.secret,
      onclose: (reason, details) => state.onclose(reason, details),
    });
  } catch (e) {
    fail(1);
  }
  const { connection, session, details } = joined;
  state.connection = connection;
  print({ kind: 'joined', session: session.id, details: msgpack.toJson(details || {}) });

  // A connection that ends before the script does is a failure.
  closed.then(() => {
    if (!state.ending) fail(1);
  });

  async function* allSteps() {
    yield* script.steps || [];
    if (script.stdin) yield* stdinSteps();
  }
  for await (const step of allSteps()) {
    let r;
    try {
      r = await runStep(session, step, state);
    } catch (e) {
      fail(3, { kind: 'step_error', step, error: e.message });
    }
    if (r === 'end') {
      await closed;
      clearTimeout(timeout);
      process.exit(0);
    }
  }
  state.ending = true;
  print({ kind: 'done' });
  clearTimeout(timeout);
  connection.close();
  await Promise.race([closed, new Promise((r) => setTimeout(r, 1000))]);
  process.exit(0);
}

main().catch((e) => fail(3, { kind: 'step_error', error: e.message }));
