#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs the unit and end-to-end
# tests, the same tests under AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=$(nproc)
fuzz_seconds=${VYR_FUZZ_SECONDS:-60}

bash scripts/setup-deps.sh
if [ -f tests/js/package-lock.json ]; then
  (cd tests/js && npm ci --no-audit --no-fund --loglevel=error)
fi

status=0
summary=()

run_suite() {  # name build-dir cmake-args...
  local name=$1 dir=$2; shift 2
  echo "=== $name: configure and build ($dir)"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: tests"
  if ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 | tee "$dir/ctest.log"; then
    summary+=("$name: $(grep -E 'tests passed' "$dir/ctest.log" | tail -n 1)")
  else
    summary+=("$name: FAILED ($(grep -E 'tests passed' "$dir/ctest.log" | tail -n 1))")
    status=1
  fi
}

run_suite "tests" build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "sanitizer tests" build-asan -DCMAKE_BUILD_TYPE=Debug -DVYR_SANITIZE=ON -DVYR_BUILD_BENCH=OFF

echo "=== fuzz: build"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j "$jobs"
for target in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "=== fuzz: $name for ${fuzz_seconds}s"
  if "$target" "$corpus" "$root/tests/fuzz/seeds/${name#fuzz_}" -max_total_time="$fuzz_seconds" \
       -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="build-fuzz/$name-" > "build-fuzz/$name.log" 2>&1; then
    summary+=("fuzz $name: $(grep -E 'stat::number_of_executed_units' "build-fuzz/$name.log" | awk '{print $2}') runs, no crash")
  else
    tail -n 60 "build-fuzz/$name.log"
    summary+=("fuzz $name: FAILED")
    status=1
  fi
done

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
passed=0; failed=0
for log in build/ctest.log build-asan/ctest.log; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" 2>/dev/null | tail -n 1) || true
  [ -n "$line" ] || { failed=$((failed + 1)); continue; }
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + t - f)); failed=$((failed + f))
done
[ $status -eq 0 ] || [ $failed -gt 0 ] || failed=1
echo "$passed passed, $failed failed"
exit $status
