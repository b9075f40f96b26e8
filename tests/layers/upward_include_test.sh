#!/bin/sh
# Proves the layer order is enforced: on a scratch copy of the sources, a file of codecs that
# includes a header of packfile (the layer just above) no longer compiles, and the include-graph
# check names it; a relative include ("../entries/...") that the compiler would find is named by
# the check too. The untouched copy builds and passes the check first.
# Usage: upward_include_test.sh SOURCE_DIR   (CMAKE and CXX name the tools to use)
set -u
source=$1

fail() { echo "FAIL: $*"; status=1; }
status=0
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
mkdir -p "$tree/scripts"
cp -R "$source/CMakeLists.txt" "$source/src" "$tree/" || exit 1
cp "$source/scripts/check_layers.sh" "$tree/scripts/" || exit 1
cmake=${CMAKE:-cmake}

build_codecs() {
    "$cmake" --build "$scratch/build" --target vorc_codecs -j4 >"$scratch/build.log" 2>&1
}

if ! "$cmake" -S "$tree" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Debug -DVORC_TESTS=OFF \
    ${CXX:+-DCMAKE_CXX_COMPILER="$CXX"} >"$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"
    echo "FAIL: configuring the scratch copy"
    exit 1
fi
if ! build_codecs; then
    tail -n 40 "$scratch/build.log"
    echo "FAIL: the untouched scratch copy does not build vorc_codecs"
    exit 1
fi
"$tree/scripts/check_layers.sh" "$tree" >"$scratch/check.log" 2>&1 ||
    fail "the check rejects the untouched tree: $(cat "$scratch/check.log")"

# An include of the layer above, by the path every other include uses.
unit=$(find "$tree/src/codecs" -name '*.cpp' | sort | head -n 1)
upper=$(cd "$tree/src" && find packfile -name '*.h' | sort | head -n 1)
unit_path=${unit#"$tree"/}
{ printf '#include "%s"\n' "$upper"; cat "$unit"; } >"$scratch/unit" && cp "$scratch/unit" "$unit"
if build_codecs; then
    fail "vorc_codecs builds although $unit_path includes \"$upper\""
else
    grep -Eq "$upper.*(No such file|not found)" "$scratch/build.log" ||
        fail "the build fails, but not on \"$upper\": $(tail -n 20 "$scratch/build.log")"
fi
"$tree/scripts/check_layers.sh" "$tree" >"$scratch/check.log" 2>&1 &&
    fail "the check accepts $unit_path including \"$upper\""
grep -q "^$unit_path:1: includes \"$upper\": layer codecs may not include packfile" "$scratch/check.log" ||
    fail "the check does not name $unit_path:1 \"$upper\": $(cat "$scratch/check.log")"

# The same by a relative path, which the compiler resolves next to the including file.
entries=$(cd "$tree/src/entries" && find . -name '*.h' | sort | head -n 1)
relative=../entries/${entries#./}
{ printf '#include "%s"\n' "$relative"; tail -n +2 "$scratch/unit"; } >"$unit"
"$tree/scripts/check_layers.sh" "$tree" >"$scratch/check.log" 2>&1 &&
    fail "the check accepts $unit_path including \"$relative\""
grep -q "^$unit_path:1: includes \"$relative\": layer codecs may not include entries" "$scratch/check.log" ||
    fail "the check does not name $unit_path:1 \"$relative\": $(cat "$scratch/check.log")"

[ "$status" -eq 0 ] && echo "an upward include fails the build and the include-graph check"
exit "$status"
