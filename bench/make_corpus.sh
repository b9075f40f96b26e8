#!/usr/bin/env bash
# Builds the data set for the by-hand benchmark (bench/run.sh).
#
#   make_corpus.sh [--from DIR]... DEST
#       Copies the trees given with --from (default: /usr/include and
#       /usr/share/doc) into DEST/<basename of each tree>. Only regular files
#       and directories are copied; nothing is dereferenced: symbolic links,
#       devices, pipes and sockets are left out. Any entry whose name is 64
#       bytes or longer (with everything below it) is left out too, since the
#       plain layout (-p) holds names of at most 63 bytes. Files of any size
#       are taken.
#
#   make_corpus.sh --big [--size MIB] [--from DIR]... DEST
#       Makes DEST holding one text-like file, DEST/big.txt, of exactly MIB
#       MiB (default 100): the text files of the --from trees (files without
#       NUL bytes) concatenated, over and over until the size is reached.
#
#   make_corpus.sh --bin [--size MB] [--from DIR]... DEST
#       Copies the programs and libraries (regular files that begin with the
#       ELF magic) of the --from trees (default: /usr/lib and /usr/bin), each
#       under 16 MiB, in name order, into DEST/<basename of each tree>/...,
#       until about MB megabytes (10^6 bytes, default 200) are taken, an
#       equal share from each tree.
#
# DEST must not exist yet, or be an empty directory.
set -euo pipefail
export LC_ALL=C

usage() {
    sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

big=0
bin=0
size_mib=
sources=()
dest=
while [ $# -gt 0 ]; do
    case "$1" in
        --big) big=1 ;;
        --bin) bin=1 ;;
        --size) [ $# -ge 2 ] || usage; size_mib=$2; shift ;;
        --from) [ $# -ge 2 ] || usage; sources+=("$2"); shift ;;
        -h|--help) usage ;;
        -*) echo "make_corpus.sh: unknown option $1" >&2; usage ;;
        *) [ -z "$dest" ] || usage; dest=$1 ;;
    esac
    shift
done
[ -n "$dest" ] || usage
if [ "$bin" = 1 ]; then
    [ ${#sources[@]} -gt 0 ] || sources=(/usr/lib /usr/bin)
    size_mib=${size_mib:-200}
else
    [ ${#sources[@]} -gt 0 ] || sources=(/usr/include /usr/share/doc)
    size_mib=${size_mib:-100}
fi
case "$size_mib" in ''|*[!0-9]*) echo "make_corpus.sh: --size takes a whole number of MiB" >&2; exit 2 ;; esac

if [ -e "$dest" ] && [ -n "$(ls -A "$dest")" ]; then
    echo "make_corpus.sh: $dest exists and is not empty" >&2
    exit 1
fi
mkdir -p "$dest"

# Lists, NUL-separated and relative to the tree DIR (as ./...), the
# directories and regular files to take: names of 64 bytes or more are pruned
# with their subtrees.
# With "files" as second word only the regular files are listed.
list_tree() {
    local dirs=(-type d -print0)
    [ "${2:-}" != files ] || dirs=(-false)
    (cd "$1" && find . -mindepth 1 \
        \( -regextype posix-extended -regex '.*/[^/]{64,}' -prune \) -o \
        \( "${dirs[@]}" \) -o \
        \( -type f -print0 \))
}

if [ "$bin" = 1 ]; then
    # Programs and libraries (files that begin with the ELF magic) under 16
    # MiB (16384 KiB), in name order, until the size is reached; each keeps
    # its path below its tree.
    target=$((size_mib * 1000000))
    trees=${#sources[@]}
    for src in "${sources[@]}"; do
        # Each tree gets an equal share of what is still to take.
        taken=$(find "$dest" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}')
        left=$(((target - taken) / trees))
        trees=$((trees - 1))
        [ -d "$src" ] && [ "$left" -gt 0 ] || continue
        abs=$(realpath "$src")
        name=$(basename "$abs")
        mkdir -p "$dest/$name"
        (cd "$abs" && find . -mindepth 1 \
             \( -regextype posix-extended -regex '.*/[^/]{64,}' -prune \) -o \
             \( -type f -size -16384k -print0 \) | sort -z |
             xargs -0 -r grep -laZ -m 1 $'^\x7fELF' -- 2>/dev/null |
             xargs -0 -r stat -c "%s %n" -- 2>/dev/null |
             awk -v left="$left" '{ if (left <= 0) next; left -= $1; sub(/^[0-9]+ /, ""); printf "%s%c", $0, 0 }') |
            tar -C "$abs" --null --ignore-failed-read -T - -cf - | tar -C "$dest/$name" -xf - || true
    done
    files=$(find "$dest" -type f | wc -l)
    bytes=$(find "$dest" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}')
    echo "binaries corpus: $dest: $files files, $bytes bytes" >&2
    exit 0
fi

if [ "$big" = 0 ]; then
    for src in "${sources[@]}"; do
        if [ ! -d "$src" ]; then
            echo "make_corpus.sh: $src is not a directory, skipped" >&2
            continue
        fi
        name=$(basename "$(realpath "$src")")
        [ "$name" != / ] || name=root
        mkdir -p "$dest/$name"
        # tar with an explicit list and --no-recursion copies exactly the
        # listed entries; unreadable files are reported and skipped.
        list_tree "$src" |
            tar -C "$src" --null --no-recursion --ignore-failed-read -T - -cf - |
            tar -C "$dest/$name" -xf -
    done
    files=$(find "$dest" -type f | wc -l)
    bytes=$(find "$dest" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}')
    echo "corpus: $dest: $files files, $bytes bytes" >&2
    exit 0
fi

# --big: one file of exactly size_mib MiB.
target=$((size_mib * 1024 * 1024))
list=$(mktemp)
trap 'rm -f "$list"' EXIT
for src in "${sources[@]}"; do
    [ -d "$src" ] || continue
    # grep -I skips binary files (a NUL byte in the data read): what is
    # left are the text files.
    abs=$(realpath "$src")
    (cd "$abs" && list_tree . files | xargs -0 -r grep -lIZ -- '' 2>/dev/null) |
        while IFS= read -r -d '' f; do printf '%s/%s\0' "$abs" "${f#./}"; done >>"$list" || true
done
if [ ! -s "$list" ]; then
    echo "make_corpus.sh: no text file found in ${sources[*]}" >&2
    exit 1
fi
out="$dest/big.txt"
: >"$out"
while [ "$(stat -c %s "$out")" -lt "$target" ]; do
    before=$(stat -c %s "$out")
    xargs -0 -r cat -- <"$list" >>"$out"
    if [ "$(stat -c %s "$out")" -eq "$before" ]; then
        echo "make_corpus.sh: the text files are all empty" >&2
        exit 1
    fi
done
truncate -s "$target" "$out"
echo "big file: $out: $target bytes" >&2
