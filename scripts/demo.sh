#!/usr/bin/env bash
# Builds the program, then packs the sample tree, lists the packfile, unpacks it and compares.
# Installs only what the build needs (scripts/deps.sh build). The output of apt and of the
# build goes to build/demo.log, which is named when that step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p build
log=build/demo.log
echo "== build (apt and compiler output in $log)"
if ! {
  scripts/deps.sh build &&
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORC_TESTS=OFF &&
    cmake --build build -j"$(nproc)" --target vorcastrine
} >"$log" 2>&1 </dev/null; then
  tail -n 20 "$log" >&2
  echo "demo: the build failed; its whole output is in $log" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a samples/tree "$work/tree"
mkdir -p "$work/tree/empty-dir"   # git keeps no empty directory; the tree has one

bin=build/vorcastrine
echo "== pack"   && "$bin" -i "$work/tree" -o "$work/tree.pack"
echo "== list"   && "$bin" -v -i "$work/tree.pack"
echo "== unpack" && "$bin" -i "$work/tree.pack" -o "$work/out"
echo "== compare"
diff -r "$work/tree" "$work/out"
echo "The unpacked tree is identical to the sample tree ($(stat -c %s "$work/tree.pack") bytes packed)."
