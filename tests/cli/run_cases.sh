#!/usr/bin/env bash
# Runs the command-line cases under tests/cli/cases against a vorcastrine binary.
#
#   run_cases.sh [--regenerate] <binary> [group | group/name ...]
#
# Each case runs in a fresh scratch directory; its standard output, standard
# error and exit status are compared byte for byte with the files stdout,
# stderr and exit beside its cmd, and the output of its optional after script
# with the file files. --regenerate writes those files from the binary instead
# (review the result with git diff before committing it).
set -u

here=$(cd "$(dirname "$0")" && pwd)
cases_dir=$here/cases

regenerate=0
if [ "${1:-}" = --regenerate ]; then
  regenerate=1
  shift
fi
if [ $# -lt 1 ]; then
  echo "usage: run_cases.sh [--regenerate] <binary> [group | group/name ...]" >&2
  exit 2
fi
binary=$1
shift
if [ ! -x "$binary" ]; then
  echo "run_cases.sh: not an executable: $binary" >&2
  exit 2
fi
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

# The cases to run, as group/name, in sorted order.
selected=()
if [ $# -eq 0 ]; then
  set -- $(cd "$cases_dir" && ls -d */ | tr -d /)
fi
for want in "$@"; do
  want=${want%/}
  if [ -f "$cases_dir/$want/cmd" ]; then
    selected+=("$want")
  elif [ -d "$cases_dir/$want" ]; then
    for c in "$cases_dir/$want"/*/; do
      c=${c%/}
      [ -f "$c/cmd" ] && selected+=("$want/$(basename "$c")")
    done
  else
    echo "run_cases.sh: no such case or group: $want" >&2
    exit 2
  fi
done

export LC_ALL=C
export VORC=$binary
timeout_s=${VORC_CASE_TIMEOUT:-60}
root=$(mktemp -d "${TMPDIR:-/tmp}/vorc-cli.XXXXXX")
trap 'chmod -R u+rwx "$root" 2>/dev/null; rm -rf "$root"' EXIT

passed=0
failed=0
failed_names=()

# compare <case> <channel> <expected file> <actual file>
compare() {
  local expected=$3
  [ -f "$expected" ] || expected=/dev/null
  if cmp -s "$expected" "$4"; then
    return 0
  fi
  echo "--- $1: $2 differs"
  diff -u --label "expected/$2" --label "actual/$2" "$expected" "$4" | cat -A
  return 1
}

for name in "${selected[@]}"; do
  dir=$cases_dir/$name
  run=$root/$(echo "$name" | tr / _)
  # The case works in run/scratch; run/ itself stays free for the captured
  # channels, so a faulty binary that removes "." or ".." loses nothing else.
  mkdir -p "$run/scratch"
  (cd "$run/scratch" && CASE=$dir timeout "$timeout_s" bash "$dir/cmd" </dev/null >"$run/stdout" 2>"$run/stderr")
  echo $? >"$run/exit"
  : >"$run/files"
  if [ -f "$dir/after" ]; then
    (cd "$run/scratch" 2>/dev/null || cd "$run"; CASE=$dir timeout "$timeout_s" bash "$dir/after" </dev/null >"$run/files" 2>&1)
    status=$?
    [ $status -eq 0 ] || echo "after exited with status $status" >>"$run/files"
  fi

  if [ $regenerate -eq 1 ]; then
    cp "$run/stdout" "$dir/stdout"
    cp "$run/stderr" "$dir/stderr"
    cp "$run/exit" "$dir/exit"
    if [ -f "$dir/after" ]; then
      cp "$run/files" "$dir/files"
    fi
    echo "regenerated $name"
    passed=$((passed + 1))
    continue
  fi

  ok=1
  compare "$name" stdout "$dir/stdout" "$run/stdout" || ok=0
  compare "$name" stderr "$dir/stderr" "$run/stderr" || ok=0
  compare "$name" exit "$dir/exit" "$run/exit" || ok=0
  compare "$name" files "$dir/files" "$run/files" || ok=0
  if [ $ok -eq 1 ]; then
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    failed=$((failed + 1))
    failed_names+=("$name")
  fi
done

if [ $failed -gt 0 ]; then
  printf 'failed: %s\n' "${failed_names[@]}"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
