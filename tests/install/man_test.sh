#!/bin/sh
# Checks the manual page docs/vorcastrine.1.
#   man_test.sh lint PAGE    mandoc -Tlint reports nothing, not even style
#   man_test.sh render PAGE  man -l renders it without a warning, with its
#                            sections, every option and every algorithm
# Exits 77 (skipped) when the tool is not installed.
set -u
mode=$1
page=$2

case $mode in
lint)
    command -v mandoc >/dev/null 2>&1 || { echo "mandoc not installed"; exit 77; }
    report=$(mandoc -Tlint -W style "$page" 2>&1)
    rc=$?
    if [ "$rc" -ne 0 ] || [ -n "$report" ]; then
        printf '%s\n' "$report"
        echo "FAIL: mandoc -Tlint exited with $rc"
        exit 1
    fi
    ;;
render)
    command -v man >/dev/null 2>&1 || { echo "man not installed"; exit 77; }
    out=$(mktemp) || exit 1
    trap 'rm -f "$out" "$out.err"' EXIT
    MANWIDTH=80 MAN_KEEP_FORMATTING= LC_ALL=C.UTF-8 man --warnings -l "$page" >"$out" 2>"$out.err" </dev/null
    rc=$?
    if [ "$rc" -ne 0 ] || [ -s "$out.err" ]; then
        cat "$out.err"
        echo "FAIL: man -l exited with $rc or warned"
        exit 1
    fi
    status=0
    # Backspace overstriking, if any, is removed before searching.
    text=$(sed 's/.\x08//g' "$out")
    for want in NAME SYNOPSIS DESCRIPTION OPTIONS ALGORITHMS "EXIT STATUS" FILES WARNINGS EXAMPLES \
                "--help" "--version" "-i path" "-o path" "-a algorithm" "-x " "-v " "-t " "-l " "-g word" \
                "-n pattern" "-s pattern" "-f " "-q " "-k " "-K " "-h, --help" \
                ENCODE_HUFFMAN DECODE_HUFFMAN ENCODE_LZSS DECODE_LZSS ENCODE_LZW DECODE_LZW CRYPT DECRYPT; do
        printf '%s\n' "$text" | grep -q -F -e "$want" || { echo "FAIL: rendered page lacks '$want'"; status=1; }
    done
    exit "$status"
    ;;
*)
    echo "unknown mode $mode"
    exit 2
    ;;
esac
