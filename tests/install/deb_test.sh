#!/bin/sh
# Builds the Debian package twice with the same SOURCE_DATE_EPOCH and checks
# that both are the same bytes, that its control fields and contents are
# right, and that lintian finds no error in it.
# Usage: deb_test.sh BUILD_DIR   (CPACK names the cpack to use)
# Exits 77 (skipped) when cpack, dpkg-deb or dpkg-shlibdeps is missing.
set -u
build=$1

cpack=${CPACK:-cpack}
for tool in "$cpack" dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool not installed"; exit 77; }
done

fail() { echo "FAIL: $*"; status=1; }
status=0
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000}
export SOURCE_DATE_EPOCH
for run in 1 2; do
    if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/$run" >"$work/cpack$run.log" 2>&1; then
        cat "$work/cpack$run.log"
        echo "FAIL: cpack run $run"
        exit 1
    fi
done

set -- "$work"/1/*.deb
deb=$1
[ -f "$deb" ] || { echo "FAIL: cpack made no .deb"; exit 1; }
name=$(basename "$deb")
cmp -s "$deb" "$work/2/$name" || fail "two packages built with SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH differ"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vorcastrine ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
case $(field Depends) in
    *libc6*) ;;
    *) fail "Depends lacks libc6 (shared library dependencies not computed): '$(field Depends)'" ;;
esac
case $(field Depends) in
    *libxxhash0*) ;;
    *) fail "Depends lacks libxxhash0 (the checksums' library): '$(field Depends)'" ;;
esac
case $(field Depends) in
    *libsodium23*) ;;
    *) fail "Depends lacks libsodium23 (the sealing's library): '$(field Depends)'" ;;
esac
case $(field Depends) in
    *libzstd1*) ;;
    *) fail "Depends lacks libzstd1 (the zstd codec's library): '$(field Depends)'" ;;
esac
case $(field Depends) in
    *libfuse3-3*fuse3* | *fuse3*libfuse3-3*) ;;
    *) fail "Depends lacks libfuse3-3 or fuse3 (the mount program's): '$(field Depends)'" ;;
esac

TZ=UTC dpkg-deb -c "$deb" >"$work/listing"
awk '{print $1, $2, $6}' "$work/listing" >"$work/contents"
stamp=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M')
grep -v -F " $stamp " "$work/listing" | grep . && fail "entries not dated at SOURCE_DATE_EPOCH ($stamp)"
for path in ./usr/bin/vorcastrine ./usr/share/man/man1/vorcastrine.1.gz \
            ./usr/bin/vorcastrine-mount ./usr/share/man/man1/vorcastrine-mount.1.gz \
            ./usr/share/bash-completion/completions/vorcastrine \
            ./usr/share/doc/vorcastrine/copyright ./usr/share/doc/vorcastrine/changelog.Debian.gz; do
    grep -q " $path\$" "$work/contents" || fail "package lacks $path"
done
grep -v ' root/root ' "$work/contents" | grep . && fail "package holds files not owned by root"

# The packaged program names the version the package carries (without its
# Debian release).
dpkg-deb -x "$deb" "$work/root"
version=$(field Version)
got=$("$work/root/usr/bin/vorcastrine" --version 2>/dev/null </dev/null)
[ "$got" = "vorcastrine ${version%-*}" ] || fail "--version prints '$got', the package is $version"

if command -v lintian >/dev/null 2>&1; then
    lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || {
        cat "$work/lintian.log"
        fail "lintian reports errors"
    }
    grep -E '^[EW]: ' "$work/lintian.log"
else
    echo "lintian not installed: package not linted"
fi

[ "$status" -eq 0 ] && echo "$name is reproducible and complete"
exit "$status"
