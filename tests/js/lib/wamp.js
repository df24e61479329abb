'use strict';
// Opens autobahn connections with the MessagePack serializer ("wamp.2.msgpack").
//
// Node 20 has no global WebSocket, which autobahn's transport expects: the one from
// the ws package stands in. Autobahn's own msgpack serializer encodes and decodes
// every message; each received payload is decoded a second time by lib/msgpack.js so
// that the arguments of EVENT, RESULT, INVOCATION and ERROR can be shown with their
// wire types (typedArgs / typedKwargs). Outgoing values that need an exact wire type
// (Float32, Float64, BigInt, Map, Ext from lib/msgpack.js) are encoded by lib/msgpack.js.

if (typeof globalThis.WebSocket === 'undefined') {
  // Autobahn sets no error handler (a browser's WebSocket follows an error with a close
  // event); ws would throw the unhandled 'error' event instead.
  const WS = require('ws');
  globalThis.WebSocket = class extends WS {
    constructor(...args) {
      super(...args);
      this.on('error', () => {});
    }
  };
}

const autobahn = require('autobahn');
const msgpack = require('./msgpack');

const typed = new WeakMap();  // args array / kwargs object as autobahn sees it -> typed form

// Positions of Arguments and ArgumentsKw in the messages that carry a payload.
const PAYLOAD_AT = { 8: 5, 36: 4, 50: 3, 68: 4 };

function makeSerializer() {
  const inner = new autobahn.serializer.MsgpackSerializer();
  return {
    SERIALIZER_ID: inner.SERIALIZER_ID,
    BINARY: true,
    serialize(msg) {
      return msgpack.needsExactEncoding(msg) ? msgpack.encode(msg) : inner.serialize(msg);
    },
    unserialize(payload) {
      const bytes = Buffer.from(payload instanceof ArrayBuffer ? new Uint8Array(payload) : payload);
      const msg = inner.unserialize(bytes);
      const at = Array.isArray(msg) ? PAYLOAD_AT[msg[0]] : undefined;
      if (at !== undefined) {
        const exact = msgpack.decode(bytes);
        if (Array.isArray(msg[at]) && Array.isArray(exact[at])) typed.set(msg[at], exact[at]);
        if (msg[at + 1] && typeof msg[at + 1] === 'object' && exact[at + 1]) typed.set(msg[at + 1], exact[at + 1]);
      }
      return msg;
    },
  };
}

// The received arguments as lib/msgpack.js decoded them (wire types kept), for sending
// them on unchanged.
function exactArgs(args) {
  return (args && typed.get(args)) || args || [];
}

function exactKwargs(kwargs) {
  return (kwargs && typed.get(kwargs)) || kwargs || {};
}

// The received arguments with their wire types, in the JSON notation of lib/msgpack.js.
function typedArgs(args) {
  return msgpack.toJson(exactArgs(args));
}

function typedKwargs(kwargs) {
  return msgpack.toJson(exactKwargs(kwargs));
}

// Calls a procedure; resolves with { args, kwargs } of the RESULT in the JSON notation of
// lib/msgpack.js (autobahn itself unwraps a single result and drops the wire types).
// Rejects with autobahn's Error, whose args / kwargs typedArgs / typedKwargs can show.
function call(session, procedure, args, kwargs, options) {
  if (!session.__vyrResults) {
    // Keep RESULT's Arguments by the call's promise before autobahn unwraps them.
    session.__vyrResults = new WeakMap();
    const process = session._MESSAGE_MAP[50];
    session._MESSAGE_MAP[50] = (msg) => {
      const pending = session._call_reqs[msg[1]];
      if (pending) {
        const d = pending[0];
        session.__vyrResults.set(d.promise && d.promise.then ? d.promise : d, { args: msg[3], kwargs: msg[4] });
      }
      return process(msg);
    };
  }
  const promise = session.call(procedure, args, kwargs, options);
  return Promise.resolve(promise).then(() => {
    const raw = session.__vyrResults.get(promise) || {};
    return { args: typedArgs(raw.args), kwargs: typedKwargs(raw.kwargs) };
  });
}

// options: authid, authmethods, secret (answers "ticket" with the secret itself and
// "wampcra" with autobahn's WAMP-CRA signature), onclose(reason, details).
// Resolves with { connection, session, details } once joined; rejects when the
// connection closes before that. No reconnection.
function connect(url, realm, options = {}) {
  return new Promise((resolve, reject) => {
    let joined = false;
    const connection = new autobahn.Connection({
      url,
      realm,
      protocols: ['wamp.2.msgpack'],
      serializers: [makeSerializer()],
      max_retries: 0,
      retry_if_unreachable: false,
      authid: options.authid,
      authmethods: options.authmethods,
      onchallenge: (session, method, extra) => {
        if (method === 'ticket') return options.secret;
        if (method === 'wampcra') return autobahn.auth_cra.sign(options.secret, extra.challenge);
        throw new Error(`unexpected challenge method ${method}`);
      },
    });
    connection.onopen = (session, details) => {
      joined = true;
      resolve({ connection, session, details });
    };
    connection.onclose = (reason, details) => {
      if (options.onclose) options.onclose(reason, details);
      if (!joined) reject(Object.assign(new Error(`connection closed: ${reason}`), { reason, details }));
      return true;  // no retry
    };
    connection.open();
  });
}

module.exports = { autobahn, connect, call, exactArgs, exactKwargs, typedArgs, typedKwargs, msgpack };
