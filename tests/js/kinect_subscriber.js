// Subscribes to Kinect body frames with autobahn (msgpack) and prints each one.
//
//   node kinect_subscriber.js <url> <realm> <topic> [json|text] [label] [max-frames] [every]
//
// json: one line per frame, {"frame": <the decoded argument>}, for any kind of frame.
// text: a readable summary of each frame (bodies, joints, positions), prefixed by label.
// Prints "subscribed" once the subscription stands; exits after max-frames frames (0: never).
// With every > 1 only one frame in that many is printed. SIGINT or SIGTERM ends it with a
// count of the frames received.
'use strict';

// lib/wamp puts a WebSocket where autobahn looks for one.
const { autobahn } = require('./lib/wamp');

const [url, realm, topic, mode = 'json', label = '', maxArg = '0', everyArg = '1'] = process.argv.slice(2);
if (!url || !realm || !topic) {
  console.error('usage: kinect_subscriber.js <url> <realm> <topic> [json|text] [label] [max-frames]');
  process.exit(2);
}
const maxFrames = parseInt(maxArg, 10) || 0;
const every = Math.max(1, parseInt(everyArg, 10) || 1);
let frames = 0;

function fmt(v) { return (typeof v === 'number' ? v : NaN).toFixed(3); }

function describe(frame) {
  if (!Array.isArray(frame) || frame.length !== 2 || !Array.isArray(frame[1])) {
    return `${label}malformed frame ${JSON.stringify(frame)}`;
  }
  const [id, bodies] = frame;
  const lines = [`${label}frame ${id}: ${bodies.length} ${bodies.length === 1 ? 'body' : 'bodies'}`];
  for (const body of bodies) {
    const [bodyId, joints] = body;
    const first = joints[0];
    let where = '';
    if (first) {
      const [, jointId, pose, confidence] = first;
      where = `, joint ${jointId} at (${fmt(pose[4])}, ${fmt(pose[5])}, ${fmt(pose[6])}) m` +
        `, orientation (${fmt(pose[0])}, ${fmt(pose[1])}, ${fmt(pose[2])}, ${fmt(pose[3])})` +
        `, confidence ${confidence}`;
    }
    lines.push(`${label}  body ${bodyId}: ${joints.length} joints${where}`);
  }
  return lines.join('\n');
}

const connection = new autobahn.Connection({
  url,
  realm,
  protocols: ['wamp.2.msgpack'],
  serializers: [new autobahn.serializer.MsgpackSerializer()],
  max_retries: 0,
  retry_if_unreachable: false,
});

connection.onopen = (session) => {
  session.subscribe(topic, (args) => {
    if (maxFrames > 0 && frames >= maxFrames) return;  // closing
    frames += 1;
    const frame = args[0];
    if ((frames - 1) % every !== 0) return;
    if (mode === 'text') console.log(describe(frame));
    else console.log(JSON.stringify({ frame }));
    if (maxFrames > 0 && frames >= maxFrames) {
      connection.close();
    }
  }).then(() => console.log('subscribed'), (err) => {
    console.error('subscribe failed', err);
    process.exit(1);
  });
};

connection.onclose = (reason) => {
  const code = maxFrames > 0 && frames >= maxFrames ? 0 : 1;
  if (code !== 0) console.error('connection closed:', reason);
  process.exit(code);
};

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    console.log(`${label}received ${frames} frames`);
    process.exit(frames > 0 ? 0 : 1);
  });
}

connection.open();
