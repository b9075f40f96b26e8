#!/usr/bin/env bash
# By-hand benchmark of an update in place: the time of -u adding and
# replacing 1 % of a tree's files, against packing the whole tree again, in
# pairs (pack, update, pack, update ...), on every core and on one. Not part
# of the tests. See bench/README.md.
#
#   bench/update.sh [--corpus DIR] [--share PERCENT] [--runs N]
#                   [--build DIR] [--no-build] [--work DIR]
#
#   --corpus DIR     the tree (default a new copy made by make_corpus.sh);
#                    it is copied into the scratch directory, never written
#   --share PERCENT  of its files replaced (one line appended, a new time)
#                    and as many added (default 1)
#   --runs N         pairs timed; the median of each counts (default 7)
#   --build DIR      build directory (default build-bench under the repo),
#                    built there in Release unless --no-build
#   --work DIR       scratch (default a new directory under $TMPDIR, removed
#                    at the end); about three times the corpus
set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)

usage() {
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

corpus=
share=1
runs=7
build=$repo/build-bench
do_build=1
work=
while [ $# -gt 0 ]; do
    case "$1" in
        --corpus) [ $# -ge 2 ] || usage; corpus=$2; shift ;;
        --share) [ $# -ge 2 ] || usage; share=$2; shift ;;
        --runs) [ $# -ge 2 ] || usage; runs=$2; shift ;;
        --build) [ $# -ge 2 ] || usage; build=$2; shift ;;
        --no-build) do_build=0 ;;
        --work) [ $# -ge 2 ] || usage; work=$2; shift ;;
        -h|--help) usage ;;
        *) echo "update.sh: unknown argument $1" >&2; usage ;;
    esac
    shift
done
case "$runs" in ''|*[!0-9]*|0) echo "update.sh: --runs takes a positive whole number" >&2; exit 2 ;; esac
case "$share" in ''|*[!0-9]*|0) echo "update.sh: --share takes a whole percentage from 1 to 100" >&2; exit 2 ;; esac
[ "$share" -le 100 ] || { echo "update.sh: --share takes a whole percentage from 1 to 100" >&2; exit 2; }

say() { printf '%s\n' "$*" >&2; }
die() { say "update.sh: $*"; exit 1; }

if [ "$do_build" = 1 ]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build "$build" -j"$(nproc)" >/dev/null ||
        die "the build failed"
fi
vorc=$build/vorcastrine
[ -x "$vorc" ] || die "no program at $vorc"

made_work=0
if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/vorc-update.XXXXXX") || die "can't make a scratch directory"
    made_work=1
fi
cleanup() { [ "$made_work" = 1 ] && rm -rf "$work"; }
trap cleanup EXIT

if [ -z "$corpus" ]; then
    "$here/make_corpus.sh" "$work/corpus" >/dev/null || die "make_corpus.sh failed"
    corpus=$work/corpus
fi
tree=$work/tree
cp -a "$corpus" "$tree" || die "can't copy $corpus"
"$vorc" -q -i "$tree" -o "$work/old.pack" >/dev/null 2>&1 || die "the first pack failed"

# Every hundredth file (for 1 %) is replaced, and as many are added beside them.
total=$(find "$tree" -type f | wc -l)
step=$((100 / share))
n=0
while IFS= read -r file; do
    printf 'one more line\n' >>"$file"
    touch -d '2030-01-01 00:00:00' "$file"
    cp "$file" "$file.added"
    n=$((n + 1))
done < <(find "$tree" -type f | sort | awk -v s="$step" 'NR % s == 0')
say "$total files; $n replaced and $n added"

# The update appends and then writes bytes 4 to 7: cutting the packfile back to its old length
# and writing its first 8 bytes again gives the old packfile for the next run.
old_size=$(stat -c %s "$work/old.pack")
# Wall, user and system seconds of one run, to the millisecond.
seconds() {
    local TIMEFORMAT='%3R %3U %3S'
    { time "$@" >/dev/null 2>&1; } 2>&1
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for threads in all 1; do
    env_threads=()
    [ "$threads" = 1 ] && env_threads=(env VORCASTRINE_THREADS=1)
    : >"$work/pack.t"
    : >"$work/update.t"
    for ((i = 0; i < runs; i++)); do
        seconds "${env_threads[@]}" "$vorc" -q -i "$tree" -o "$work/full.pack" >>"$work/pack.t"
        cp "$work/old.pack" "$work/u.pack"
        truncate -s "$old_size" "$work/u.pack"
        seconds "${env_threads[@]}" "$vorc" -q -u -i "$tree" -o "$work/u.pack" >>"$work/update.t"
    done
    pack_wall=$(awk '{ print $1 }' "$work/pack.t" | median)
    update_wall=$(awk '{ print $1 }' "$work/update.t" | median)
    pack_cpu=$(awk '{ print $2 + $3 }' "$work/pack.t" | median)
    update_cpu=$(awk '{ print $2 + $3 }' "$work/update.t" | median)
    awk -v t="$threads" -v pw="$pack_wall" -v uw="$update_wall" -v pc="$pack_cpu" -v uc="$update_cpu" 'BEGIN {
        printf "threads %-3s  pack %.3f s (cpu %.3f)  update %.3f s (cpu %.3f)  update/pack wall %.3fx, cpu %.3fx\n",
               t, pw, pc, uw, uc, (pw > 0 ? uw / pw : 0), (pc > 0 ? uc / pc : 0) }'
done
"$vorc" -t -i "$work/u.pack" >/dev/null 2>&1 || die "the updated packfile does not verify"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $(date -u '+%Y-%m-%d %H:%M UTC')"
