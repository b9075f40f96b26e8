#!/bin/bash
# Drives the bash completion of vorcastrine with prepared command lines and
# compares what it offers. Runs once with the plain completion file and once
# more on top of the bash-completion library when that is installed.
# The algorithm names expected are those of the algorithm table, and the
# options those the program's --help lists beside the format's own, so a codec
# or an option added to the program and not to the completion fails here.
# Usage: completion_test.sh COMPLETION_FILE ALGORITHM_TABLE PROGRAM [BASH_COMPLETION_LIBRARY]
set -u
completion=$(realpath "$1") || exit 1
table=$2
program=$3
library=${4:-}

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sub/inner" "$work/sub/with space"
: > "$work/sub/file.txt"
: > "$work/other.pack"

# The first string of each row of the table: {"ENCODE_LZSS", "title", ...}.
all_algos=$(sed -n 's/^ *{"\([A-Z_]*\)",.*/\1/p' "$table" | LC_ALL=C sort -u | paste -sd' ' -)
[[ $(wc -w <<<"$all_algos") -ge 8 ]] || { echo "no algorithm names read from $table"; exit 1; }
# The names of the table that begin with $1.
algos_from() { tr ' ' '\n' <<<"$all_algos" | grep "^$1" | paste -sd' ' -; }
# The options: the format's own (-g, reserved, is in no help text), and those
# of the "Added options" section of --help, each named at the start of its line
# (-h with it), with the long words --help and --version.
added=$("$program" --help 2>/dev/null | sed -n '/^Added options:/,/^$/p')
all_opts=$({ printf '%s\n' -i -o -a -x -v -l -g
             sed -n 's/^      \(-[A-Za-z]\)[ ,].*/\1/p' <<<"$added"
             grep -o -- '--[a-z][a-z]*' <<<"$added"; } | LC_ALL=C sort -u | paste -sd' ' -)
[[ $(wc -w <<<"$all_opts") -ge 15 ]] || { echo "no added options read from $program --help"; exit 1; }
# The encoders' short names, offered beside the table's.
short_names="huffman lzss lzw zstd"
# Each case: the words typed so far ("|" separates words, the last one is the
# word being completed) and the offers expected, sorted and blank-separated,
# or "(none)".
cases=(
    "-|$all_opts"
    "|$all_opts"
    "--|--help --version"
    "--v|--version"
    "-i|d|--help|-v|-v"
    "-t|-i|x|-|$all_opts"
    "-e||$all_opts"
    "-|-t|-t"
    "-a||$(tr ' ' '\n' <<<"$all_algos $short_names" | LC_ALL=C sort | paste -sd' ' -)"
    "-a|LZ|lzss lzw"
    "-a|CRYPT|+|z|zstd"
    "-A|sub/f|sub/file.txt"
    "-i|x|-T|oth|other.pack"
    "-a|enc|$(algos_from ENCODE_)"
    "-algo|Decode_L|$(algos_from DECODE_L)"
    "-a|CRYPT|+|de|$(algos_from DE)"
    "-a|CRYPT|+|ENCODE_LZW|+|cr|$(algos_from CR)"
    "-i|d|+||$all_opts"
    "-i|-a||$all_opts"
    "-i|sub/|sub/file.txt sub/inner sub/with space"
    "-output|sub/f|sub/file.txt"
    "-i|x|-o|oth|other.pack"
    "-g||(none)"
    "-n||(none)"
    "-i|x|-s|@sub/f|@sub/file.txt"
)

run_cases() {
    local mode=$1 failures=0 case_line expected line got
    for case_line in "${cases[@]}"; do
        IFS='|' read -r -a line <<<"$case_line"
        expected=${line[${#line[@]}-1]}
        unset 'line[${#line[@]}-1]'
        COMP_WORDS=(vorcastrine "${line[@]}")
        COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
        COMP_LINE="${COMP_WORDS[*]}"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        _vorcastrine vorcastrine "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort -u | paste -sd' ' -)
        [[ -n $got ]] || got="(none)"
        if [[ $got != "$expected" ]]; then
            echo "FAIL [$mode] vorcastrine ${line[*]}<TAB>: expected '$expected', got '$got'"
            failures=$(( failures + 1 ))
        fi
    done
    return "$failures"
}

cd "$work" || exit 1
status=0
( source "$completion" && run_cases plain ) || status=1
if [[ -n $library && -r $library ]]; then
    ( source "$library" && source "$completion" && run_cases bash-completion ) || status=1
else
    echo "bash-completion library not installed: checked the plain completion only"
fi
exit "$status"
