#!/usr/bin/env bash
# Checks the formatting, then builds and runs every test: the plain build, then the sanitizer
# (ASan + UBSan) build; then the ThreadSanitizer build runs the tests that drive the program's
# threads (end-to-end, faults, interactive, and the pipeline's unit tests). Installs what the
# tests need first (scripts/deps.sh test).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)
scripts/check_format.sh

# The tests are asked for by name: scripts/demo.sh configures build/ without them.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORC_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORC_SANITIZE=ON -DVORC_TESTS=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# The program codes on every CPU by default, and the mount serves readers on several threads;
# these runs are checked for data races.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORC_SANITIZE=thread -DVORC_TESTS=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target vorcastrine vorcastrine-mount unit_tests e2e_tests fault_tests interactive_tests mount_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L 'e2e|faults|interactive|mount'
TSAN_OPTIONS="halt_on_error=1" build-tsan/tests/unit_tests --gtest_filter='OrderedWork*:ThreadSetting*' >/dev/null
