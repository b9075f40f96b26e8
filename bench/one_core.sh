#!/usr/bin/env bash
# By-hand benchmark of the codecs on one core: single large files, each
# packed and unpacked by vorcastrine and by gzip -1, zstd -1 and lz4, pinned
# to one core with taskset, in the same run. Not part of the tests. See
# bench/README.md.
#
#   bench/one_core.sh [--algos "LZSS HUFFMAN LZW CRYPT"] [--core K]
#                     [--runs N] [--files "include.tar bin.cat text.txt"]
#                     [--corpora DIR] [--build DIR] [--no-build] [--work DIR]
#
#   --algos LIST   algorithms to measure: LZSS HUFFMAN LZW CRYPT (or full
#                  names such as ENCODE_LZW); default all four
#   --core K       the core every timed command runs on (default 3)
#   --runs N       timed rounds, each running every command once; the best
#                  time of each counts (default 3)
#   --files LIST   which of the corpora to measure (default all three)
#   --corpora DIR  where the corpora are made, or found when made before
#                  (default $TMPDIR/vorc-one-core); kept between runs
#   --build DIR    build directory (default build-bench under the repo),
#                  built there in Release unless --no-build
#   --work DIR     scratch for the packed and unpacked files (default a new
#                  directory under $TMPDIR, removed at the end)
set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)

usage() {
    sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

algos="LZSS HUFFMAN LZW CRYPT"
core=3
runs=3
files="include.tar bin.cat text.txt"
corpora=${TMPDIR:-/tmp}/vorc-one-core
build=$repo/build-bench
do_build=1
work=
while [ $# -gt 0 ]; do
    case "$1" in
        --algos) [ $# -ge 2 ] || usage; algos=$2; shift ;;
        --core) [ $# -ge 2 ] || usage; core=$2; shift ;;
        --runs) [ $# -ge 2 ] || usage; runs=$2; shift ;;
        --files) [ $# -ge 2 ] || usage; files=$2; shift ;;
        --corpora) [ $# -ge 2 ] || usage; corpora=$2; shift ;;
        --build) [ $# -ge 2 ] || usage; build=$2; shift ;;
        --no-build) do_build=0 ;;
        --work) [ $# -ge 2 ] || usage; work=$2; shift ;;
        -h|--help) usage ;;
        *) echo "one_core.sh: unknown argument $1" >&2; usage ;;
    esac
    shift
done
case "$runs" in ''|*[!0-9]*|0) echo "one_core.sh: --runs takes a positive whole number" >&2; exit 2 ;; esac

say() { printf '%s\n' "$*" >&2; }
die() { say "one_core.sh: $*"; exit 1; }
for tool in tar gzip zstd lz4 cmp taskset; do
    command -v "$tool" >/dev/null || die "$tool is needed (scripts/deps.sh bench)"
done
[ -x /usr/bin/time ] || die "/usr/bin/time (GNU time) is needed for the peak memory"

build=$(realpath -m "$build")
corpora=$(realpath -m "$corpora")
if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/vorc-one-core-run.XXXXXX") || die "no scratch directory"
    trap 'rm -rf "$work"' EXIT
else
    mkdir -p "$work" || die "cannot make $work"
fi
work=$(realpath "$work")

if [ "$do_build" = 1 ]; then
    say "== building in $build (Release)"
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORC_TESTS=OFF >"$work/build.log" 2>&1 &&
        cmake --build "$build" -j8 >>"$work/build.log" 2>&1 ||
        { tail -n 30 "$work/build.log" >&2; die "the build failed (log above)"; }
fi
bin=$build/vorcastrine
[ -x "$bin" ] || die "no program at $bin"

# ---------------------------------------------------------------- corpora
# include.tar: tar of /usr/include. bin.cat: the first 128 MiB of the
# regular files of /usr/bin, concatenated in name order. text.txt: 100 MiB
# of the text files of /usr/include and /usr/share/doc, concatenated
# (make_corpus.sh --big). Each is made once and kept; vorcastrine packs a
# directory, so each also gets tree.NAME/NAME, a hard link to it.
mkdir -p "$corpora" || die "cannot make $corpora"
make_file() {
    local f=$corpora/$1
    [ -s "$f" ] && return 0
    say "== making $f"
    case $1 in
        include.tar) tar -C /usr -cf "$f.part" include 2>/dev/null ;;
        bin.cat) (find /usr/bin -maxdepth 1 -type f -print0 | sort -z | xargs -0 cat 2>/dev/null || true) |
                     head -c $((128 * 1024 * 1024)) >"$f.part" ;;
        text.txt) rm -rf "$f.dir" && bash "$here/make_corpus.sh" --big --size 100 "$f.dir" &&
                      mv "$f.dir/big.txt" "$f.part" && rmdir "$f.dir" ;;
        *) die "unknown corpus $1 (include.tar, bin.cat, text.txt)" ;;
    esac
    [ -s "$f.part" ] || die "could not make $f"
    mv "$f.part" "$f"
}
for f in $files; do
    make_file "$f"
    mkdir -p "$corpora/tree.$f"
    [ "$corpora/tree.$f/$f" -ef "$corpora/$f" ] ||
        { rm -f "$corpora/tree.$f/$f"; ln "$corpora/$f" "$corpora/tree.$f/$f" 2>/dev/null ||
              cp "$corpora/$f" "$corpora/tree.$f/$f"; }
done

# ---------------------------------------------------------------- measuring
now() { local t=${EPOCHREALTIME/[.,]/}; echo "$((10#$t))"; }
# timed CMD...: runs CMD on the core; sets run_us, run_kib (peak RSS), run_rc.
timed() {
    local t0 t1
    rm -f "$work/rss"
    t0=$(now)
    /usr/bin/time -f %M -o "$work/rss" taskset -c "$core" "$@"
    run_rc=$?
    t1=$(now)
    run_us=$((t1 - t0))
    run_kib=$(tail -n 1 "$work/rss" 2>/dev/null)
    case "$run_kib" in ''|*[!0-9]*) run_kib=0 ;; esac
}
full_name() { case "$1" in CRYPT|ENCODE_*) echo "$1" ;; *) echo "ENCODE_$1" ;; esac; }

tools=()
for a in $algos; do tools+=("$(full_name "$a")"); done
tools+=("gzip -1" "zstd -1" "lz4")
# zstd packs on a second thread by default (its reading and writing on the first): pinned to one
# core the two take turns, and zstd -1 packs about 1.3 times slower than it does alone, so it
# runs with --single-thread here.
declare -A zc=([gzip -1]="gzip -1 -c" [zstd -1]="zstd -1 --single-thread -q -c" [lz4]="lz4 -q -c")
declare -A zd=([gzip -1]="gzip -dc" [zstd -1]="zstd -dc -q" [lz4]="lz4 -dc -q")

# pack T FILE / unpack T FILE: one run (outputs removed first, untimed).
pack() {
    local t=$1 f=$2 pk=$work/packed.$i
    rm -f "$pk"
    case $t in
        ENCODE_*|CRYPT) timed "$bin" -i "$corpora/tree.$f" -o "$pk" -a "$t" ;;
        *) timed sh -c "${zc[$t]} <\"\$1\" >\"\$2\"" sh "$corpora/$f" "$pk" ;;
    esac
}
unpack() {
    local t=$1 f=$2 pk=$work/packed.$i
    rm -rf "$work/out"
    case $t in
        ENCODE_*|CRYPT) timed "$bin" -i "$pk" -o "$work/out" ;;
        *) mkdir "$work/out"; timed sh -c "${zd[$t]} <\"\$1\" >\"\$2\"" sh "$pk" "$work/out/$f" ;;
    esac
}
mbs() { awk -v b="$1" -v us="$2" 'BEGIN { if (us > 0) printf "%.1f", b / us; else printf "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2fx", a / b; else printf "-" }'; }

say "== core $core, $runs timed rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| file | tool | packed B | ratio | pack MB/s | unpack MB/s | RSS pack MiB | RSS unpack MiB | pack/gz-1 | unpack/gz-1 | unpack/gz-1-d |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
status=0
for f in $files; do
    bytes=$(stat -c %s "$corpora/$f")
    declare -A size=() p_us=() u_us=() p_kib=() u_kib=() ok=()
    # The checking round, untimed: each tool packs and unpacks, and the
    # unpacked file is compared with the original.
    i=0
    for t in "${tools[@]}"; do
        i=$((i + 1)) ok[$t]=1 p_us[$t]=0 u_us[$t]=0 p_kib[$t]=0 u_kib[$t]=0
        pack "$t" "$f" >/dev/null 2>"$work/err"
        if [ "$run_rc" -ne 0 ] || [ ! -s "$work/packed.$i" ]; then ok[$t]=0; continue; fi
        size[$t]=$(stat -c %s "$work/packed.$i")
        unpack "$t" "$f" >/dev/null 2>>"$work/err"
        [ "$run_rc" -eq 0 ] && cmp -s "$corpora/$f" "$work/out/$f" || ok[$t]=0
    done
    for ((r = 1; r <= runs; r++)); do
        say "== $f: round $r of $runs"
        i=0
        for t in "${tools[@]}"; do
            i=$((i + 1))
            [ "${ok[$t]}" = 1 ] || continue
            pack "$t" "$f" >/dev/null 2>&1
            { [ "${p_us[$t]}" = 0 ] || [ "$run_us" -lt "${p_us[$t]}" ]; } && p_us[$t]=$run_us
            [ "$run_kib" -gt "${p_kib[$t]}" ] && p_kib[$t]=$run_kib
            unpack "$t" "$f" >/dev/null 2>&1
            { [ "${u_us[$t]}" = 0 ] || [ "$run_us" -lt "${u_us[$t]}" ]; } && u_us[$t]=$run_us
            [ "$run_kib" -gt "${u_kib[$t]}" ] && u_kib[$t]=$run_kib
        done
    done
    gz_p=$(mbs "$bytes" "${p_us[gzip -1]}")
    gz_u=$(mbs "$bytes" "${u_us[gzip -1]}")
    for t in "${tools[@]}"; do
        if [ "${ok[$t]}" != 1 ]; then
            printf '| %s | %s | FAILED (packing, unpacking or the comparison) |||||||||\n' "$f" "$t"
            status=1
            continue
        fi
        p=$(mbs "$bytes" "${p_us[$t]}") u=$(mbs "$bytes" "${u_us[$t]}")
        printf '| %s | %s | %s | %s | %s | %s | %.1f | %.1f | %s | %s | %s |\n' "$f" "$t" "${size[$t]}" \
            "$(awk -v a="${size[$t]}" -v b="$bytes" 'BEGIN { printf "%.3f", a / b }')" "$p" "$u" \
            "$(awk -v k="${p_kib[$t]}" 'BEGIN { print k / 1024 }')" \
            "$(awk -v k="${u_kib[$t]}" 'BEGIN { print k / 1024 }')" \
            "$(ratio "$p" "$gz_p")" "$(ratio "$u" "$gz_p")" "$(ratio "$u" "$gz_u")"
    done
    unset size p_us u_us p_kib u_kib ok
done
exit $status
