#!/bin/sh
# Installs the build into a temporary prefix and checks what landed there:
# the binary runs and prints its banner and usage, the manual page is the
# repository's page compressed reproducibly, the completion is in place.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR   (CMAKE names the cmake to use)
set -u
build=$1
source=$2

fail() { echo "FAIL: $*"; status=1; }
status=0
prefix=$(mktemp -d) || exit 1
trap 'rm -rf "$prefix"' EXIT

if ! "${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1; then
    cat "$prefix/install.log"
    echo "FAIL: cmake --install"
    exit 1
fi

# The binary: no arguments print the banner and the usage text on standard
# error, nothing on standard output, and exit with status 2 (a usage error).
bin=$prefix/bin/vorcastrine
if [ ! -x "$bin" ]; then
    fail "no executable bin/vorcastrine"
else
    (cd "$prefix" && "$bin" >"$prefix/out" 2>"$prefix/err" </dev/null)
    rc=$?
    [ "$rc" -eq 2 ] || fail "installed binary without arguments exited with $rc"
    [ -s "$prefix/out" ] && fail "installed binary wrote to standard output: $(cat "$prefix/out")"
    printf '\n====================\n=== Vorcastrine ====\n====================\nUsage:   vorcastrine -i <input> -o <output> [Options]\n' >"$prefix/want"
    head -c "$(wc -c <"$prefix/want")" "$prefix/err" | cmp -s - "$prefix/want" ||
        fail "standard error does not begin with the banner and the usage line:
$(head -n 6 "$prefix/err")"
fi

# The mount program: its usage on standard output with --help, status 2 without its operands.
mount_bin=$prefix/bin/vorcastrine-mount
if [ ! -x "$mount_bin" ]; then
    fail "no executable bin/vorcastrine-mount"
else
    "$mount_bin" --help </dev/null | grep -q '^usage: vorcastrine-mount ' || fail "vorcastrine-mount --help prints no usage"
    "$mount_bin" </dev/null >/dev/null 2>&1
    rc=$?
    [ "$rc" -eq 2 ] || fail "vorcastrine-mount without operands exited with $rc"
fi

# The manual page: gzip data that decompress to docs/vorcastrine.1, with no
# file name and no time stamp in the gzip header (flag byte 0, mtime 0).
man=$prefix/share/man/man1/vorcastrine.1.gz
if [ ! -f "$man" ]; then
    fail "no share/man/man1/vorcastrine.1.gz"
else
    gzip -dc "$man" | cmp -s - "$source/docs/vorcastrine.1" ||
        fail "installed manual page differs from docs/vorcastrine.1"
    header=$(od -An -tx1 -N8 "$man" | tr -d ' \n')
    case $header in
        1f8b080000000000) ;;
        *) fail "gzip header of the manual page keeps a name or a time: $header" ;;
    esac
fi

# The completion, under the name bash-completion loads on demand.
comp=$prefix/share/bash-completion/completions/vorcastrine
if [ ! -f "$comp" ]; then
    fail "no share/bash-completion/completions/vorcastrine"
else
    cmp -s "$comp" "$source/completions/vorcastrine.bash" ||
        fail "installed completion differs from completions/vorcastrine.bash"
fi

[ -f "$prefix/share/doc/vorcastrine/copyright" ] || fail "no share/doc/vorcastrine/copyright"

# Nothing but world-readable files and 0755 directories.
odd=$(find "$prefix/bin" "$prefix/share" \( -type d ! -perm 0755 \) -o \( -type f ! -perm -0444 \))
[ -z "$odd" ] || fail "unexpected permissions: $odd"

[ "$status" -eq 0 ] && echo "installed tree is complete"
exit "$status"
