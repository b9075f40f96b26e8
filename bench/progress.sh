#!/usr/bin/env bash
# What the terminal's channels and the live progress line cost, by hand: a packing run of DIR
# through pipes and on a pseudo-terminal (under script(1)), with this build and with a
# baseline build (one from before the live line), each pair run in turn, the medians printed.
#
#   bench/progress.sh NEW_BINARY BASELINE_BINARY DIR [RUNS]
#
# Both binaries pack DIR into a scratch directory; RUNS (default 11) rounds of each of the four
# commands. The figures are the median wall seconds and the ratio new/baseline.
set -eu
new=$(realpath "$1")
old=$(realpath "$2")
dir=$(realpath "$3")
runs=${4:-11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() {  # the wall time of one command, in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

for where in pipe terminal; do
  : >new.times
  : >old.times
  for ((i = 0; i < runs; i++)); do
    for which in new old; do
      bin=$new
      [ "$which" = old ] && bin=$old
      if [ "$where" = pipe ]; then
        seconds sh -c "'$bin' -i '$dir' -o p.pack 2>&1 | cat" >>"$which.times"
      else
        seconds script -qfec "'$bin' -i '$dir' -o p.pack" /dev/null >>"$which.times"
      fi
    done
  done
  n=$(median <new.times)
  o=$(median <old.times)
  printf '%-8s new %6.3f s  baseline %6.3f s  ratio %.3f\n' "$where" "$n" "$o" "$(echo "$n / $o" | bc -l)"
done
