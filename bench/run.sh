#!/usr/bin/env bash
# By-hand benchmark: vorcastrine against tar piped into gzip, zstd and lz4.
# Not part of the tests. See bench/README.md.
#
#   bench/run.sh [--corpus DIR] [--bin-corpus DIR] [--corpora "text bin"]
#                [--build DIR] [--no-build]
#                [--algos "LZSS HUFFMAN LZW CRYPT"] [--runs N]
#                [--big-size MIB] [--no-big] [--huge-size MIB] [--no-huge]
#                [--threads "1 2 4 8 all"] [--no-scaling] [--timeout SEC]
#                [--work DIR] [--keep] [--ratio-peers]
#
#   --corpus DIR   the text corpus (default: a fresh copy of /usr/include and
#                  /usr/share/doc made by bench/make_corpus.sh)
#   --bin-corpus DIR  the binaries corpus (default: about 200 MB of the
#                  programs and libraries of /usr/lib and /usr/bin, each
#                  under 16 MiB, made by bench/make_corpus.sh --bin)
#   --corpora LIST which corpora to measure, "text", "bin" or both (default)
#   --build DIR    build directory (default: build-bench under the repo);
#                  the program is built there in Release
#   --no-build     use DIR/vorcastrine as it is, without building
#   --algos LIST   algorithms to measure: LZSS HUFFMAN LZW CRYPT, or full
#                  names such as ENCODE_LZSS (default: all four)
#   --runs N       timed rounds, each running every command once; the best
#                  time of each command counts (default 3)
#   --big-size MIB size of the single big file of the memory check (100)
#   --no-big       skip the memory check on one big file
#   --huge-size MIB size of the one file of the default run's memory check
#                  (1024; text corpus only)
#   --no-huge      skip it
#   --threads LIST thread counts of the scaling table, "all" for every CPU
#                  (default "1 2 4 8 all"; text corpus only)
#   --no-scaling   skip the scaling table
#   --timeout SEC  limit for one run of a command (default 900)
#   --work DIR     scratch directory (default: a new one under $TMPDIR)
#   --keep         keep the scratch directory (and a generated corpus)
#   --ratio-peers  also tar piped into zstd -3 -T0, zstd -19 -T0 and xz -T0 -1
#                  (the peers of ENCODE_ZSTD, e.g. --algos "ENCODE_ZSTD:3")
set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)

usage() {
    sed -n '2,37p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

corpus=
bin_corpus=
corpora="text bin"
one=
huge_mib=1024
do_huge=1
ratio_peers=0
thread_list="1 2 4 8 all"
do_scaling=1
build=$repo/build-bench
do_build=1
algos="LZSS HUFFMAN LZW CRYPT"
runs=3
big_mib=100
do_big=1
limit=900
work=
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --corpus) [ $# -ge 2 ] || usage; corpus=$2; shift ;;
        --bin-corpus) [ $# -ge 2 ] || usage; bin_corpus=$2; shift ;;
        --corpora) [ $# -ge 2 ] || usage; corpora=$2; shift ;;
        --one) [ $# -ge 2 ] || usage; one=$2; shift ;;  # internal: measure the one corpus --corpus
        --huge-size) [ $# -ge 2 ] || usage; huge_mib=$2; shift ;;
        --no-huge) do_huge=0 ;;
        --threads) [ $# -ge 2 ] || usage; thread_list=$2; shift ;;
        --no-scaling) do_scaling=0 ;;
        --build) [ $# -ge 2 ] || usage; build=$2; shift ;;
        --no-build) do_build=0 ;;
        --algos) [ $# -ge 2 ] || usage; algos=$2; shift ;;
        --runs) [ $# -ge 2 ] || usage; runs=$2; shift ;;
        --big-size) [ $# -ge 2 ] || usage; big_mib=$2; shift ;;
        --no-big) do_big=0 ;;
        --timeout) [ $# -ge 2 ] || usage; limit=$2; shift ;;
        --work) [ $# -ge 2 ] || usage; work=$2; shift ;;
        --keep) keep=1 ;;
        --ratio-peers) ratio_peers=1 ;;
        -h|--help) usage ;;
        *) echo "run.sh: unknown argument $1" >&2; usage ;;
    esac
    shift
done
for n in "$runs" "$big_mib" "$huge_mib" "$limit"; do
    case "$n" in ''|*[!0-9]*|0) echo "run.sh: --runs, --big-size, --huge-size and --timeout take a positive whole number" >&2; exit 2 ;; esac
done
for n in $thread_list; do
    case "$n" in all) ;; ''|*[!0-9]*|0) echo "run.sh: --threads takes whole numbers and \"all\"" >&2; exit 2 ;; esac
done
for c in $corpora; do
    case "$c" in text|bin) ;; *) echo "run.sh: --corpora takes text and bin" >&2; exit 2 ;; esac
done
# The main table measures the default thread count; the scaling table sets it.
unset VORCASTRINE_THREADS

say() { printf '%s\n' "$*" >&2; }
die() { say "run.sh: $*"; exit 1; }

for tool in tar gzip zstd lz4 diff cmp timeout; do
    command -v "$tool" >/dev/null || die "$tool is needed"
done
[ "$ratio_peers" = 0 ] || command -v xz >/dev/null || die "xz is needed for --ratio-peers (scripts/deps.sh bench)"
[ -x /usr/bin/time ] || die "/usr/bin/time (GNU time) is needed for the peak memory"
TIME=/usr/bin/time

# All paths absolute and reduced: the program restarts a path at a "//".
build=$(realpath -m "$build")
if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/vorc-bench.XXXXXX") || die "no scratch directory"
else
    mkdir -p "$work" || die "cannot make $work"
fi
work=$(realpath "$work")
made_corpus=0
cleanup() {
    if [ "$keep" = 1 ]; then
        say "scratch kept in $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# ---------------------------------------------------------------- build
if [ "$do_build" = 1 ]; then
    say "== building in $build (Release)"
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORC_TESTS=OFF >"$work/build.log" 2>&1 &&
        cmake --build "$build" -j >>"$work/build.log" 2>&1 ||
        { tail -n 30 "$work/build.log" >&2; die "the build failed (log above)"; }
fi
bin=$build/vorcastrine
[ -x "$bin" ] || die "no program at $bin"

# ---------------------------------------------------------------- corpora
# Without --one the script makes the corpora and measures each in a run of
# its own (the same build, the same options), so every table comes from this
# one invocation.
if [ -z "$one" ]; then
    status=0
    for c in $corpora; do
        dir=$corpus
        [ "$c" = text ] || dir=$bin_corpus
        made=0
        if [ -z "$dir" ]; then
            made=1
            dir=$work/corpus-$c
            say "== making the $c corpus in $dir"
            if [ "$c" = text ]; then
                bash "$here/make_corpus.sh" "$dir" || die "make_corpus.sh failed"
            else
                bash "$here/make_corpus.sh" --bin "$dir" || die "make_corpus.sh --bin failed"
            fi
        fi
        extra=()
        [ "$c" = text ] || extra+=(--no-big --no-huge --no-scaling)
        [ "$do_big" = 1 ] || extra+=(--no-big)
        [ "$do_huge" = 1 ] || extra+=(--no-huge)
        [ "$do_scaling" = 1 ] || extra+=(--no-scaling)
        [ "$ratio_peers" = 0 ] || extra+=(--ratio-peers)
        echo
        echo "==== The $c corpus"
        bash "$0" --one "$c" --corpus "$dir" --build "$build" --no-build --algos "$algos" --runs "$runs" \
            --big-size "$big_mib" --huge-size "$huge_mib" --threads "$thread_list" --timeout "$limit" \
            --work "$work/run-$c" "${extra[@]}" || status=1
        [ "$made" = 0 ] || [ "$keep" = 1 ] || rm -rf "$dir"
    done
    exit "$status"
fi

# ---------------------------------------------------------------- corpus
if [ -z "$corpus" ]; then
    corpus=$work/corpus
    say "== making the corpus in $corpus"
    bash "$here/make_corpus.sh" "$corpus" || die "make_corpus.sh failed"
    made_corpus=1
fi
[ -d "$corpus" ] || die "corpus $corpus is not a directory"
corpus=$(realpath "$corpus")
orig_bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}')
orig_files=$(find "$corpus" -type f | wc -l)
[ "$orig_bytes" -gt 0 ] || die "corpus $corpus holds no data"
say "== corpus $corpus: $orig_files files, $orig_bytes bytes"

# ---------------------------------------------------------------- measuring
# now: wall clock in microseconds.
now() { local t=${EPOCHREALTIME/[.,]/}; echo "$((10#$t))"; }

# timed_run RSSPREFIX SNIPPET: runs the shell snippet (in which $T1, $T2...
# stand for "/usr/bin/time -o RSSFILE" of each process of a pipeline) and
# sets run_us (wall clock), run_kib (peak RSS: the sum of the processes of
# the pipeline) and run_rc.
timed_run() {
    local prefix=$1 snippet=$2 t0 t1 f k
    rm -f "$prefix".rss.*
    export T1="$TIME -f %M -o $prefix.rss.1" T2="$TIME -f %M -o $prefix.rss.2"
    t0=$(now)
    timeout "$limit" bash -o pipefail -c "$snippet"
    run_rc=$?
    t1=$(now)
    run_us=$((t1 - t0))
    run_kib=0
    for f in "$prefix".rss.*; do
        [ -f "$f" ] || continue
        # GNU time puts a "Command exited..." line first on failure.
        k=$(tail -n 1 "$f")
        case "$k" in ''|*[!0-9]*) k=0 ;; esac
        run_kib=$((run_kib + k))
    done
}

# Results, one row per tool.
rows=()
declare -A r_size r_pack_us r_unpack_us r_pack_kib r_unpack_kib r_note
failures=0

record() {   # record TOOL SIZE PACK_US UNPACK_US PACK_KIB UNPACK_KIB NOTE
    rows+=("$1")
    r_size[$1]=$2 r_pack_us[$1]=$3 r_unpack_us[$1]=$4
    r_pack_kib[$1]=$5 r_unpack_kib[$1]=$6 r_note[$1]=$7
}

# verify_tree TOOL DIR: diff -r of the corpus and the unpacked tree.
verify_tree() {
    if ! diff -r "$corpus" "$2" >"$work/diff.log" 2>&1; then
        say "!!"
        say "!! $1: THE UNPACKED TREE DIFFERS FROM THE CORPUS"
        head -n 10 "$work/diff.log" | sed 's/^/!!   /' >&2
        say "!!"
        return 1
    fi
}

out=$work/out
export BIN=$bin CORPUS=$corpus OUT=$out

full_name() {
    case "$1" in
        CRYPT|ENCODE_*) echo "$1" ;;
        *) echo "ENCODE_$1" ;;
    esac
}

# The tools, in the order of the table: kind (vorc, tar or copy), its
# arguments (the algorithm, or the compressor and decompressor) and its own
# packed file.
tools=()
declare -A t_kind t_a t_b t_pk t_live t_size t_pack_us t_unpack_us t_pack_kib t_unpack_kib t_note
add_tool() {   # add_tool TOOL KIND [A [B]]
    tools+=("$1")
    t_kind[$1]=$2 t_a[$1]=${3:-} t_b[$1]=${4:-} t_pk[$1]=$work/packed.${#tools[@]}
    t_live[$1]=1 t_size[$1]=- t_pack_us[$1]=0 t_unpack_us[$1]=0 t_pack_kib[$1]=0 t_unpack_kib[$1]=0 t_note[$1]=
}
for a in $algos; do add_tool "vorcastrine $(full_name "$a")" vorc "$(full_name "$a")"; done
add_tool "tar+gzip -1" tar "gzip -1 -c" "gzip -dc"
add_tool "tar+gzip -6" tar "gzip -6 -c" "gzip -dc"
add_tool "tar+zstd -1" tar "zstd -1 -q -c" "zstd -dc -q"
add_tool "tar+zstd -1 -T0" tar "zstd -1 -T0 -q -c" "zstd -dc -q"
add_tool "tar+lz4" tar "lz4 -q -c" "lz4 -dc -q"
if [ "$ratio_peers" = 1 ]; then
    add_tool "tar+zstd -3 -T0" tar "zstd -3 -T0 -q -c" "zstd -dc -q"
    add_tool "tar+zstd -19 -T0" tar "zstd -19 -T0 -q -c" "zstd -dc -q"
    add_tool "tar+xz -1 -T0" tar "xz -1 -T0 -q -c" "xz -dc -q"
fi
add_tool "tar, plain (tar x)" plain
add_tool "cp -r (file copy)" copy

# pack_run TOOL ERRFILE / unpack_run TOOL ERRFILE: one run, its output
# removed first (untimed); vorcastrine's messages go to ERRFILE. Set run_us,
# run_kib and run_rc (a packing run that leaves an empty file fails).
pack_run() {
    export PK=${t_pk[$1]} ALGO=${t_a[$1]} ZC=${t_a[$1]} ERR=$2
    case ${t_kind[$1]} in
        vorc) rm -f "$PK"
              timed_run "$work/m" '$T1 "$BIN" -i "$CORPUS" -o "$PK" -a "$ALGO" >/dev/null 2>"$ERR" && test -s "$PK"' ;;
        tar)  rm -f "$PK"
              timed_run "$work/m" '$T1 tar -C "$CORPUS" -cf - . | $T2 $ZC >"$PK" && test -s "$PK"' ;;
        plain) rm -f "$PK"
              timed_run "$work/m" '$T1 tar -C "$CORPUS" -cf "$PK" . && test -s "$PK"' ;;
        copy) rm -rf "$OUT"
              timed_run "$work/m" '$T1 cp -r "$CORPUS" "$OUT"' ;;
    esac
}
unpack_run() {
    export PK=${t_pk[$1]} ZD=${t_b[$1]} ERR=$2
    rm -rf "$OUT"
    case ${t_kind[$1]} in
        vorc) timed_run "$work/m" '$T1 "$BIN" -i "$PK" -o "$OUT" >/dev/null 2>"$ERR"' ;;
        tar)  mkdir "$OUT"
              timed_run "$work/m" '$T1 $ZD <"$PK" | $T2 tar -C "$OUT" -xf -' ;;
        plain) mkdir "$OUT"
              timed_run "$work/m" '$T1 tar -C "$OUT" -xf "$PK"' ;;
    esac
}
# failed TOOL WHAT: says why, and the tool takes no further part.
failed() {
    if [ "$run_rc" -eq 124 ]; then say "!! $1: $2 timed out after ${limit}s"
    elif [ "$run_rc" -ne 0 ]; then say "!! $1: $2 ended with status $run_rc"; fi
    if [ "${t_kind[$1]}" = vorc ] && [ -s "$work/vorc.err" ]; then
        say "!! last messages:"; tail -n 5 "$work/vorc.err" | sed 's/^/!!   /' >&2
    fi
    t_live[$1]=0 t_note[$1]="FAILED: $2"
    failures=$((failures + 1))
}
# check TOOL: the untimed first round, which also warms the page cache: the
# tool packs, unpacks, and its tree is compared with the corpus.
check() {
    local t=$1
    pack_run "$t" "$work/vorc.err"
    [ "$run_rc" -eq 0 ] || { failed "$t" packing; return; }
    [ "${t_kind[$t]}" = copy ] && t_size[$t]=$orig_bytes || t_size[$t]=$(stat -c %s "${t_pk[$t]}")
    if [ "${t_kind[$t]}" != copy ]; then
        unpack_run "$t" "$work/vorc.err"
        [ "$run_rc" -eq 0 ] || { failed "$t" unpacking; return; }
    fi
    verify_tree "$t" "$out" || { run_rc=0; failed "$t" "unpacked tree differs"; }
}
# best VAR_US VAR_KIB TOOL: keeps the fastest time and the largest peak RSS.
best() {
    local -n us=$1 kib=$2
    if [ "${us[$3]}" -eq 0 ] || [ "$run_us" -lt "${us[$3]}" ]; then us[$3]=$run_us; fi
    [ "$run_kib" -gt "${kib[$3]}" ] && kib[$3]=$run_kib
}

say "== checking round: every tool packs, unpacks and is compared with the corpus"
for t in "${tools[@]}"; do say "   $t"; check "$t"; done
# The timed rounds: every tool in turn, once a round, so that a machine
# that slows down or speeds up over the minutes weighs on every tool alike.
for ((round = 1; round <= runs; round++)); do
    say "== round $round of $runs"
    for t in "${tools[@]}"; do
        [ "${t_live[$t]}" = 1 ] || continue
        pack_run "$t" /dev/null
        [ "$run_rc" -eq 0 ] || { failed "$t" packing; continue; }
        best t_pack_us t_pack_kib "$t"
        [ "${t_kind[$t]}" = copy ] && continue
        unpack_run "$t" /dev/null
        [ "$run_rc" -eq 0 ] || { failed "$t" unpacking; continue; }
        best t_unpack_us t_unpack_kib "$t"
        if [ "$round" -eq "$runs" ]; then
            verify_tree "$t" "$out" || { run_rc=0; failed "$t" "unpacked tree differs"; }
        fi
    done
done
for t in "${tools[@]}"; do
    rm -f "${t_pk[$t]}"
    if [ "${t_live[$t]}" != 1 ]; then
        record "$t" "${t_size[$t]}" - - - - "${t_note[$t]}"
    elif [ "${t_kind[$t]}" = copy ]; then
        record "$t" "${t_size[$t]}" "${t_pack_us[$t]}" - "${t_pack_kib[$t]}" - "copy, no unpacking"
    else
        record "$t" "${t_size[$t]}" "${t_pack_us[$t]}" "${t_unpack_us[$t]}" \
            "${t_pack_kib[$t]}" "${t_unpack_kib[$t]}" ""
    fi
done
rm -rf "$out"

# ---------------------------------------------------------------- memory vs file size
# Each algorithm packs and unpacks a directory holding one file of
# big_mib MiB and one holding a tenth of it; the peak RSS should not grow.
declare -A m_small_p m_small_u m_big_p m_big_u m_note
small_mib=$(( big_mib / 10 > 0 ? big_mib / 10 : 1 ))
mem_one() {   # mem_one ALGO DIR -> mem_p, mem_u (KiB) or "-" ; mem_err
    local algo=$1 dir=$2 name
    name=$(basename "$dir")
    mem_p=- mem_u=- mem_err=
    export ALGO=$algo PKB=$work/$name.pack OUTB=$work/$name.out
    rm -f "$PKB"; rm -rf "$OUTB"
    timed_run "$work/b" '$T1 "$BIN" -i "'"$dir"'" -o "$PKB" -a "$ALGO" >/dev/null 2>&1 && test -s "$PKB"'
    [ "$run_rc" -eq 0 ] || { mem_err="packing failed"; return; }
    mem_p=$run_kib
    timed_run "$work/b" '$T1 "$BIN" -i "$PKB" -o "$OUTB" >/dev/null 2>&1'
    [ "$run_rc" -eq 0 ] || { mem_err="unpacking failed"; rm -f "$PKB"; return; }
    if ! cmp -s "$dir/big.txt" "$OUTB/big.txt"; then
        mem_err="unpacked file differs"
        say "!! vorcastrine $algo: THE UNPACKED ${name} FILE DIFFERS"
    else
        mem_u=$run_kib
    fi
    rm -rf "$PKB" "$OUTB"
}
mem_algos=()
if [ "$do_big" = 1 ]; then
    say "== memory check: one file of $big_mib MiB against one of $small_mib MiB"
    if bash "$here/make_corpus.sh" --big --size "$big_mib" --from "$corpus" "$work/big" &&
        mkdir -p "$work/small" && head -c $((small_mib * 1048576)) "$work/big/big.txt" >"$work/small/big.txt"; then
        for a in $algos; do
            algo=$(full_name "$a")
            mem_algos+=("$algo")
            say "   $algo"
            mem_one "$algo" "$work/small"
            m_small_p[$algo]=$mem_p m_small_u[$algo]=$mem_u m_note[$algo]=$mem_err
            [ -z "$mem_err" ] || { failures=$((failures + 1)); continue; }
            mem_one "$algo" "$work/big"
            m_big_p[$algo]=$mem_p m_big_u[$algo]=$mem_u m_note[$algo]=$mem_err
            [ -z "$mem_err" ] || failures=$((failures + 1))
        done
    else
        say "!! could not make the big file; memory check skipped"
        do_big=0
    fi
    rm -rf "$work/big" "$work/small"
fi

# ---------------------------------------------------------------- the default run on one huge file
# The default algorithm packs and unpacks a directory holding one file of
# huge_mib MiB: its peak RSS stays under the bound of a default run.
huge_p=- huge_u=- huge_note=
if [ "$do_huge" = 1 ] && [[ " $algos " == *" LZSS "* || " $algos " == *" ENCODE_LZSS "* ]]; then
    say "== memory check of the default run: one file of $huge_mib MiB"
    if bash "$here/make_corpus.sh" --big --size "$huge_mib" --from "$corpus" "$work/huge"; then
        export PKB=$work/huge.pack OUTB=$work/huge.out
        timed_run "$work/b" '$T1 "$BIN" -i "'"$work/huge"'" -o "$PKB" >/dev/null 2>&1 && test -s "$PKB"'
        if [ "$run_rc" -eq 0 ]; then
            huge_p=$run_kib
            timed_run "$work/b" '$T1 "$BIN" -i "$PKB" -o "$OUTB" >/dev/null 2>&1'
            if [ "$run_rc" -ne 0 ]; then huge_note="unpacking failed"
            elif ! cmp -s "$work/huge/big.txt" "$OUTB/big.txt"; then huge_note="unpacked file differs"
            else huge_u=$run_kib; fi
        else
            huge_note="packing failed"
        fi
        [ -z "$huge_note" ] || failures=$((failures + 1))
    else
        huge_note="could not make the file"
    fi
    rm -rf "$work/huge" "$PKB" "$OUTB"
else
    do_huge=0
fi

# ---------------------------------------------------------------- scaling
# Every algorithm packs and unpacks the corpus with VORCASTRINE_THREADS set
# to each count of thread_list; the best of the rounds counts, each round
# running every command once, in turn.
declare -A s_pack s_unpack
cpus=$(nproc)
scale_counts=()
for n in $thread_list; do
    [ "$n" = all ] && n=$cpus
    [[ " ${scale_counts[*]} " == *" $n "* ]] || scale_counts+=("$n")
done
scale_algos=()
if [ "$do_scaling" = 1 ]; then
    for a in $algos; do scale_algos+=("$(full_name "$a")"); done
    for ((round = 1; round <= runs; round++)); do
        say "== scaling, round $round of $runs"
        for a in "${scale_algos[@]}"; do
            for n in "${scale_counts[@]}"; do
                export ALGO=$a VORCASTRINE_THREADS=$n PKS=$work/scale.pack
                rm -f "$PKS"; rm -rf "$OUT"
                timed_run "$work/s" '"$BIN" -i "$CORPUS" -o "$PKS" -a "$ALGO" >/dev/null 2>&1 && test -s "$PKS"'
                [ "$run_rc" -eq 0 ] || { say "!! $a with $n threads: packing failed"; failures=$((failures + 1)); continue; }
                k="$a $n"
                [ -z "${s_pack[$k]:-}" ] || [ "$run_us" -lt "${s_pack[$k]}" ] && s_pack[$k]=$run_us
                timed_run "$work/s" '"$BIN" -i "$PKS" -o "$OUT" >/dev/null 2>&1'
                [ "$run_rc" -eq 0 ] || { say "!! $a with $n threads: unpacking failed"; failures=$((failures + 1)); continue; }
                [ -z "${s_unpack[$k]:-}" ] || [ "$run_us" -lt "${s_unpack[$k]}" ] && s_unpack[$k]=$run_us
                if [ "$round" -eq 1 ]; then
                    verify_tree "$a with $n threads" "$out" || failures=$((failures + 1))
                fi
            done
        done
    done
    unset VORCASTRINE_THREADS
    rm -rf "$work/scale.pack" "$out"
fi

# ---------------------------------------------------------------- report
mbps() { [ "$1" = - ] && { echo -; return; }; awk -v b="$orig_bytes" -v u="$1" 'BEGIN {printf "%.1f", b / u}'; }
secs() { [ "$1" = - ] && { echo -; return; }; awk -v u="$1" 'BEGIN {printf "%.2f", u / 1e6}'; }
mib() { [ "$1" = - ] && { echo -; return; }; awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
ratio() { [ "$1" = - ] && { echo -; return; }; awk -v s="$1" -v b="$orig_bytes" 'BEGIN {printf "%.3f", s / b}'; }
# speedup US REF_US: how many times faster than the reference.
speedup() { { [ "$1" = - ] || [ "$2" = - ] || [ -z "$2" ]; } && { echo -; return; }; awk -v u="$1" -v r="$2" 'BEGIN {printf "%.2fx", r / u}'; }

g1="tar+gzip -1"
cp_tool="cp -r (file copy)"
ref_pack=${r_pack_us[$g1]:--}
ref_unpack=${r_unpack_us[$g1]:--}
ref_copy=${r_pack_us[$cp_tool]:--}

echo
echo "Corpus: $orig_files files, $orig_bytes bytes; best of $runs rounds (each runs every command once, in turn)"
echo "after a checking round; $(nproc) cores; $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "tar+X: tar cf - | X to pack, X -dc | tar xf - to unpack. Times in seconds; speeds in MB/s (10^6 bytes)"
echo "of original data; peak RSS in MiB (a pipeline: the sum of its processes). The last two columns: how many"
echo "times faster than tar+gzip -1 packing and than its gzip -dc | tar xf - unpacking."
echo
printf '| %-26s | %11s | %5s | %6s | %8s | %9s | %11s | %8s | %10s | %9s | %11s | %s\n' \
    tool "packed B" ratio "pack s" "unpack s" "pack MB/s" "unpack MB/s" "RSS pack" "RSS unpack" "pack/gz-1" "unpack/gz-1" note
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|---\n' \
    ---------------------------- ------------- ------- -------- ---------- ----------- ------------- ---------- ------------ ----------- -------------
for t in "${rows[@]}"; do
    vs_p=- vs_u=-
    case "$t" in
        vorcastrine*)
            vs_p=$(speedup "${r_pack_us[$t]}" "$ref_pack")
            vs_u=$(speedup "${r_unpack_us[$t]}" "$ref_unpack") ;;
    esac
    printf '| %-26s | %11s | %5s | %6s | %8s | %9s | %11s | %8s | %10s | %9s | %11s | %s\n' \
        "$t" "${r_size[$t]}" "$(ratio "${r_size[$t]}")" \
        "$(secs "${r_pack_us[$t]}")" "$(secs "${r_unpack_us[$t]}")" \
        "$(mbps "${r_pack_us[$t]}")" "$(mbps "${r_unpack_us[$t]}")" \
        "$(mib "${r_pack_kib[$t]}")" "$(mib "${r_unpack_kib[$t]}")" \
        "$vs_p" "$vs_u" "${r_note[$t]}"
done

if [ "$do_big" = 1 ] && [ ${#mem_algos[@]} -gt 0 ]; then
    echo
    echo "Peak RSS (MiB) against file size: one file of $small_mib MiB, then one of $big_mib MiB"
    echo
    printf '| %-26s | %14s | %14s | %16s | %16s | %s\n' tool "pack $small_mib MiB" "pack $big_mib MiB" "unpack $small_mib MiB" "unpack $big_mib MiB" note
    printf '|%s|%s|%s|%s|%s|---\n' ---------------------------- ---------------- ---------------- ------------------ ------------------
    for a in "${mem_algos[@]}"; do
        printf '| %-26s | %14s | %14s | %16s | %16s | %s\n' "vorcastrine $a" \
            "$(mib "${m_small_p[$a]:--}")" "$(mib "${m_big_p[$a]:--}")" \
            "$(mib "${m_small_u[$a]:--}")" "$(mib "${m_big_u[$a]:--}")" "${m_note[$a]}"
    done
fi

if [ "$do_huge" = 1 ]; then
    echo
    echo "The default run on one file of $huge_mib MiB: peak RSS $(mib "$huge_p") MiB packing, $(mib "$huge_u") MiB unpacking ${huge_note}"
fi

if [ "$do_scaling" = 1 ] && [ ${#scale_algos[@]} -gt 0 ]; then
    echo
    echo "Scaling: MB/s of original data with VORCASTRINE_THREADS=N ($cpus CPUs), and in brackets the"
    echo "speed as a multiple of N = 1; best of $runs rounds"
    echo
    header="| $(printf '%-26s' algorithm) | $(printf '%-6s' '')"
    rule="|----------------------------|--------"
    for n in "${scale_counts[@]}"; do header+=" | $(printf '%15s' "N = $n")"; rule+="|-----------------"; done
    echo "$header |"
    echo "$rule|"
    for a in "${scale_algos[@]}"; do
        for dir in pack unpack; do
            line="| $(printf '%-26s' "$a") | $(printf '%-6s' "$dir")"
            for n in "${scale_counts[@]}"; do
                if [ "$dir" = pack ]; then v=${s_pack["$a $n"]:--} one=${s_pack["$a 1"]:--}
                else v=${s_unpack["$a $n"]:--} one=${s_unpack["$a 1"]:--}; fi
                cell="$(mbps "$v") ($(speedup "$v" "$one"))"
                line+=" | $(printf '%15s' "$cell")"
            done
            echo "$line |"
        done
    done
fi

# Targets.
echo
echo "Targets:"
target() {   # target LABEL VALUE_US REF_US FACTOR
    local label=$1 v=$2 ref=$3 f=$4
    if [ "$v" = - ] || [ "$ref" = - ] || [ -z "$v" ]; then
        printf '  %-58s not measured\n' "$label"
        return
    fi
    awk -v u="$v" -v r="$ref" -v f="$f" -v l="$label" \
        'BEGIN {s = r / u; printf "  %-58s %.2fx  %s\n", l, s, (s >= f ? "met" : "NOT MET")}'
}
lz=${r_pack_us["vorcastrine ENCODE_LZSS"]:--}; lzu=${r_unpack_us["vorcastrine ENCODE_LZSS"]:--}
hu=${r_pack_us["vorcastrine ENCODE_HUFFMAN"]:--}; huu=${r_unpack_us["vorcastrine ENCODE_HUFFMAN"]:--}
lw=${r_pack_us["vorcastrine ENCODE_LZW"]:--}; lwu=${r_unpack_us["vorcastrine ENCODE_LZW"]:--}
cr=${r_pack_us["vorcastrine CRYPT"]:--}; cru=${r_unpack_us["vorcastrine CRYPT"]:--}
target "LZSS pack >= 2x tar+gzip -1 pack" "$lz" "$ref_pack" 2
target "LZSS unpack >= 1x gzip -dc|tar x" "$lzu" "$ref_unpack" 1
target "Huffman pack >= 2x tar+gzip -1 pack" "$hu" "$ref_pack" 2
target "Huffman unpack >= 2x tar+gzip -1 pack" "$huu" "$ref_pack" 2
target "LZW pack >= 1x tar+gzip -1 pack" "$lw" "$ref_pack" 1
target "LZW unpack >= 1x tar+gzip -1 pack" "$lwu" "$ref_pack" 1
target "cipher pack >= 0.5x cp -r (close to a copy)" "$cr" "$ref_copy" 0.5
target "cipher unpack >= 0.5x cp -r (close to a copy)" "$cru" "$ref_copy" 0.5
if [ "$do_big" = 1 ]; then
    for a in "${mem_algos[@]}"; do
        if [ -n "${m_note[$a]}" ] || [ "${m_big_u[$a]:--}" = - ]; then
            printf '  %-58s not measured (%s)\n' "$a peak RSS independent of file size" "${m_note[$a]}"
            continue
        fi
        # Independent: the 10x larger file adds at most 4 MiB. The target is
        # LZSS's; the others are shown for information (the LZW dictionary is
        # never reset, so its memory grows with the file by design).
        awk -v sp="${m_small_p[$a]}" -v bp="${m_big_p[$a]}" -v su="${m_small_u[$a]}" -v bu="${m_big_u[$a]}" \
            -v l="$a peak RSS independent of file size" -v t="$([ "$a" = ENCODE_LZSS ] && echo 1 || echo 0)" \
            'BEGIN {d = bp - sp; if (bu - su > d) d = bu - su
                    v = (d <= 4096 ? "yes" : "no")
                    if (t) v = (d <= 4096 ? "met" : "NOT MET"); else v = v " (no target)"
                    printf "  %-58s %+.1f MiB  %s\n", l, d / 1024, v}'
    done
fi

# The targets of running on every CPU.
zt=${r_pack_us["tar+zstd -1 -T0"]:--}
tx=${r_unpack_us["tar, plain (tar x)"]:--}
unpack_factor=2
[ "$one" != bin ] || unpack_factor=1.5
target "default (LZSS) pack >= 1x tar | zstd -1 -T0" "$lz" "$zt" 1
target "default (LZSS) unpack >= ${unpack_factor}x tar x of a plain tar" "$lzu" "$tx" "$unpack_factor"
if [ "$do_scaling" = 1 ]; then
    for a in ENCODE_HUFFMAN ENCODE_LZW CRYPT; do
        [[ " ${scale_algos[*]} " == *" $a "* ]] || continue
        target "$a pack on $cpus threads >= 4x its N = 1" "${s_pack["$a $cpus"]:--}" "${s_pack["$a 1"]:--}" 4
        target "$a unpack on $cpus threads >= 4x its N = 1" "${s_unpack["$a $cpus"]:--}" "${s_unpack["$a 1"]:--}" 4
    done
fi
# Peak memory of a default run: 64 MiB in flight, 16 MiB for each thread.
bound_kib=$(( (64 + 16 * cpus) * 1024 ))
rss_target() {   # rss_target LABEL KIB
    if [ "$2" = - ] || [ -z "$2" ]; then printf '  %-58s not measured\n' "$1"; return; fi
    awk -v k="$2" -v b="$bound_kib" -v l="$1" \
        'BEGIN {printf "  %-58s %.1f MiB of %.0f  %s\n", l, k / 1024, b / 1024, (k <= b ? "met" : "NOT MET")}'
}
rss_target "default pack peak RSS <= 64 + 16 x $cpus MiB" "${r_pack_kib["vorcastrine ENCODE_LZSS"]:--}"
rss_target "default unpack peak RSS <= 64 + 16 x $cpus MiB" "${r_unpack_kib["vorcastrine ENCODE_LZSS"]:--}"
if [ "$do_huge" = 1 ]; then
    rss_target "default pack of $huge_mib MiB, peak RSS" "$huge_p"
    rss_target "default unpack of $huge_mib MiB, peak RSS" "$huge_u"
fi

if [ "$failures" -gt 0 ]; then
    echo
    echo "$failures measure(s) FAILED: see the rows marked FAILED and the messages above."
    exit 1
fi
