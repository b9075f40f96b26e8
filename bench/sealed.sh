#!/usr/bin/env bash
# Sealed against plain: packs and unpacks one file (1 GiB of base64 text by default) with LZSS,
# once plain and once under a sealed root lock (-l -e), and times an empty tree sealed, which
# is the derivation alone. One run each; the figures go to standard output.
#   bench/sealed.sh [path/to/vorcastrine] [MiB]
set -euo pipefail
bin=$(realpath "${1:-build/vorcastrine}")
mib=${2:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p in empty/e
# base64 of 3/4 as much random data, cut: base64 ends on a broken pipe.
(head -c $((mib * 3 / 4 * 1048576)) /dev/urandom | base64 -w 100 | head -c $((mib * 1048576)) >in/big.txt) || true
printf 'pw\npw\n' >pw
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
rate() { echo "scale=0; $mib / $1" | bc; }
plain_pack=$(seconds "$bin" -i in -o plain.pack)
sealed_pack=$(seconds sh -c "'$bin' -i in -o sealed.pack -l -e <pw")
plain_unpack=$(seconds "$bin" -i plain.pack -o out1)
sealed_unpack=$(seconds sh -c "'$bin' -i sealed.pack -o out2 <pw")
cmp in/big.txt out2/big.txt
derive_pack=$(seconds sh -c "'$bin' -i empty -o e.pack -l -e <pw")
derive_unpack=$(seconds sh -c "'$bin' -i e.pack -o eo <pw")
echo "| run | plain | sealed |"
echo "|---|---|---|"
echo "| packing ${mib} MiB | ${plain_pack} s ($(rate "$plain_pack") MiB/s) | ${sealed_pack} s ($(rate "$sealed_pack") MiB/s) |"
echo "| unpacking | ${plain_unpack} s ($(rate "$plain_unpack") MiB/s) | ${sealed_unpack} s ($(rate "$sealed_unpack") MiB/s) |"
echo "| an empty tree (the derivation) | | packing ${derive_pack} s, unpacking ${derive_unpack} s |"
