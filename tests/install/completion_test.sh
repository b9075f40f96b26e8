#!/bin/bash
# Drives the bash completion of vorcastrine with prepared command lines and
# compares what it offers. Runs once with the plain completion file and once
# more on top of the bash-completion library when that is installed.
# Usage: completion_test.sh COMPLETION_FILE [BASH_COMPLETION_LIBRARY]
set -u
completion=$(realpath "$1") || exit 1
library=${2:-}

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sub/inner" "$work/sub/with space"
: > "$work/sub/file.txt"
: > "$work/other.pack"

# Each case: the words typed so far ("|" separates words, the last one is the
# word being completed) and the offers expected, sorted and blank-separated,
# or "(none)".
all_algos="CRYPT DECODE_HUFFMAN DECODE_LZSS DECODE_LZW DECRYPT ENCODE_HUFFMAN ENCODE_LZSS ENCODE_LZW"
cases=(
    "-|--help --version -a -g -i -l -o -t -v -x"
    "|--help --version -a -g -i -l -o -t -v -x"
    "--|--help --version"
    "--v|--version"
    "-i|d|--help|-v|-v"
    "-t|-i|x|-|--help --version -a -g -i -l -o -t -v -x"
    "-|-t|-t"
    "-a||$all_algos"
    "-a|enc|ENCODE_HUFFMAN ENCODE_LZSS ENCODE_LZW"
    "-algo|Decode_L|DECODE_LZSS DECODE_LZW"
    "-a|CRYPT|+|de|DECODE_HUFFMAN DECODE_LZSS DECODE_LZW DECRYPT"
    "-a|CRYPT|+|ENCODE_LZW|+|cr|CRYPT"
    "-i|d|+||--help --version -a -g -i -l -o -t -v -x"
    "-i|-a||--help --version -a -g -i -l -o -t -v -x"
    "-i|sub/|sub/file.txt sub/inner sub/with space"
    "-output|sub/f|sub/file.txt"
    "-i|x|-o|oth|other.pack"
    "-g||(none)"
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
