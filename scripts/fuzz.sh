#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and fuzzes each for a bounded time,
# starting from its kept corpus and regression inputs. Fails when any target finds a crash,
# a hang or a failed check; the input that did it is left in the artifacts directory.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# Installs what it needs first (scripts/deps.sh fuzz: clang and its runtimes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz
seconds=${1:-60}
shift || true
# Absolute paths throughout: the whole-run target changes its working directory.
build=$(realpath -m "${VORC_FUZZ_BUILD:-build-fuzz}")
kept=$PWD/fuzz
jobs=$(nproc)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORC_FUZZ=ON -DVORC_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(grep -E '^[a-z_]+$' "$kept/targets.txt")
fi

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
for target in "${targets[@]}"; do
  work="$build/fuzz-corpus/$target"  # new inputs go here; the kept corpus is only read
  mkdir -p "$work"
  log="$build/fuzz-$target.log"
  echo "== $target: ${seconds}s"
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
    "$work" "$kept/corpus/$target" $([ -d "$kept/regressions/$target" ] && echo "$kept/regressions/$target") \
    >"$log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$log" | sed "s/^/   /"
  else
    echo "!! $target failed; see $log and $artifacts/"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
