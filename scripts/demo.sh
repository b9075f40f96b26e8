#!/usr/bin/env bash
# Builds the program, then packs the sample tree, lists the packfile, unpacks it and compares.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target vorcastrine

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
