#!/usr/bin/env bash
# The main job in one command: a central WAMP router, fake_kinect_server publishing to it
# and to its own router, and one subscriber on each router that prints what arrives.
# Everything runs on 127.0.0.1 and is stopped at the end. VYR_DEMO_SECONDS sets how long
# the frames are shown (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${VYR_DEMO_SECONDS:-5}

bash scripts/setup-deps.sh
if [ ! -d tests/js/node_modules/autobahn ]; then
  (cd tests/js && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target test_router fake_kinect_server

work=$(mktemp -d)
pids=()

running() {  # pid: not ended yet (an ended child stays a zombie until it is waited for)
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Stops a child: SIGINT, then SIGTERM and SIGKILL when it is still running 5 s after the
# signal before. Returns the child's exit status.
stop() {  # pid
  local sig
  for sig in INT TERM KILL; do
    kill -s "$sig" "$1" 2>/dev/null || break
    for _ in $(seq 1 50); do
      running "$1" || break 2
      sleep 0.1
    done
    echo "demo: process $1 still running 5 s after SIG$sig" >&2
  done
  wait "$1"
}

forget() {  # pid: stopped already, not to be stopped again by cleanup
  local rest=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || rest+=("$pid"); done
  pids=("${rest[@]}")
}

cleanup() {
  for pid in "${pids[@]}"; do stop "$pid" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

wait_for() {  # file text
  for _ in $(seq 1 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

router_port=$(free_port)
device_port=$(free_port)

echo "== central router on ws://127.0.0.1:$router_port/ws, realm vyr"
build/tests/router_app/test_router --port "$router_port" --realm vyr >"$work/router.log" 2>&1 &
pids+=($!)
wait_for "$work/router.log" "listening on"

echo "== fake_kinect_server: own router on ws://127.0.0.1:$device_port/ws, realm kinect_frame_0.realm"
build/programs/fake_kinect_server -s "vyr@ws://127.0.0.1:$router_port/ws" -p "$device_port" \
  --local_ip 127.0.0.1 -l demo >"$work/device.log" 2>&1 &
device_pid=$!
pids+=("$device_pid")
wait_for "$work/device.log" "running..."
sed -e 's/^/   device | /' "$work/device.log"

echo "== frames for ${seconds}s (one in 25 shown, i.e. two a second from each router)"
node tests/js/kinect_subscriber.js "ws://127.0.0.1:$router_port/ws" vyr kinect_frame_0 text "[central router] " 0 25 &
central_pid=$!
node tests/js/kinect_subscriber.js "ws://127.0.0.1:$device_port/ws" kinect_frame_0.realm kinect_frame_0 text "[device router]  " 0 25 &
local_pid=$!
pids=("$central_pid" "$local_pid" "${pids[@]}")
sleep "$seconds"

status=0
for pid in "$central_pid" "$local_pid" "$device_pid"; do
  stop "$pid" || status=1
  forget "$pid"
done
echo "== fake_kinect_server stopped (status $([ $status -eq 0 ] && echo 0 || echo 'not 0'))"
[ $status -eq 0 ] && echo "demo: frames arrived from both routers" || echo "demo: FAILED" >&2
exit $status
