#!/usr/bin/env bash
# Regenerates the seed corpora under fuzz/corpus/ from small valid packfiles made by the
# program itself, and from the codec examples. Usage: fuzz/make_corpus.sh path/to/vorcastrine
# [path/to/vorcastrine_light_seal] (the second, built with the tests, adds sealed packfiles whose
# password is "pw", as fuzz_reading_run answers).
set -euo pipefail
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -E '^[a-z_]+$' "$here/targets.txt" | while read -r target; do mkdir -p "$corpus/$target"; done

# Small trees: empty, one file, a file and an empty directory, nested directories and files.
mkdir -p "$work/t/empty" "$work/t/one" "$work/t/mixed/d" "$work/t/nested/a/b"
printf 'hello' >"$work/t/one/a.txt"
printf 'hello' >"$work/t/mixed/a.txt"
printf 'abcabcabcabcabcabc the cat sat on the mat\n' >"$work/t/nested/a/b/c.txt"
: >"$work/t/nested/a/empty"
printf 'TOBEORNOTTOBEORTOBEORNOT' >"$work/t/nested/top"
cd "$work"
for tree in empty one mixed nested; do
  for algo in ENCODE_LZSS ENCODE_HUFFMAN ENCODE_LZW CRYPT; do
    (cd t && "$bin" -i "$tree" -o "../$tree-$algo.pack" -a "$algo" >/dev/null 2>&1) || true
    [ -s "$tree-$algo.pack" ] || continue
    cp "$tree-$algo.pack" "$corpus/fuzz_header/$tree-$algo"
    cp "$tree-$algo.pack" "$corpus/fuzz_reading_run/$tree-$algo"
    # The same packfile as written before the trailer: the trailer's length is the u32 at the
    # start of its 12-byte tail.
    size=$(stat -c %s "$tree-$algo.pack")
    length=$((16#$(tail -c 12 "$tree-$algo.pack" | head -c 4 | od -An -tx1 | tr -d ' \n')))
    head -c $((size - length)) "$tree-$algo.pack" >"$corpus/fuzz_header/$tree-$algo-no-trailer"
    cp "$corpus/fuzz_header/$tree-$algo-no-trailer" "$corpus/fuzz_reading_run/$tree-$algo-no-trailer"
  done
done

# Sealed: the root's lock of -l -e, and the root's of the user mode with self-destruction.
if [ $# -ge 2 ]; then
  light=$(realpath "$2")
  (cd t && printf 'pw\npw\n' | "$light" -i nested -o ../sealed-root.pack -l -e >/dev/null 2>&1) || true
  (cd t && printf 'y\npw\npw\ny\n1\nENCODE_HUFFMAN\n3\n' | "$light" -i one -o ../sealed-dir.pack -x -e >/dev/null 2>&1) || true
  for name in sealed-root sealed-dir; do
    [ -s "$name.pack" ] && cp "$name.pack" "$corpus/fuzz_reading_run/$name"
  done
fi
# The extension's codings: zstd entries with the dictionary trained on small files (a Z record),
# and a file of random bytes stored (a stored C record), beside one LZSS packfile that stores it.
mkdir -p "$work/t/coded"
for i in $(seq 1 20); do seq "$i" 3 400 >"$work/t/coded/s$i"; done
# Bytes no coder shrinks (a fixed generator, so that the corpus is the same each time).
LC_ALL=C awk 'BEGIN { x = 7; for (i = 0; i < 2000; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "%c", int(x / 8388608) } }' >"$work/t/coded/random"
find "$work/t/coded" -exec touch -h -d '2020-01-02 03:04:05' {} +
for algo in ENCODE_ZSTD ENCODE_LZSS; do
  (cd t && "$bin" -i coded -o "../coded-$algo.pack" -a "$algo" >/dev/null 2>&1) || true
  [ -s "coded-$algo.pack" ] && cp "coded-$algo.pack" "$corpus/fuzz_reading_run/coded-$algo"
done

# What the extension keeps: modes, times, links (inside, dangling, leading out), a long name;
# times fixed so that the corpus is the same each time it is made.
mkdir -p "$work/k/kept/d"
printf 'run me' >"$work/k/kept/script"
printf 'long' >"$work/k/kept/$(printf 'n%.0s' $(seq 80)).txt"
ln -s script "$work/k/kept/to_script"
ln -s d "$work/k/kept/to_d"
ln -s nowhere "$work/k/kept/dangling"
ln -s ../.. "$work/k/kept/d/up"
chmod 0755 "$work/k/kept/script"
chmod 0555 "$work/k/kept/d"
find "$work/k/kept" -exec touch -h -d '2020-01-02 03:04:05.123456789' {} +
for algo in ENCODE_LZSS CRYPT; do
  (cd k && "$bin" -i kept -o "../kept-$algo.pack" -a "$algo" >/dev/null 2>&1) || true
  [ -s "kept-$algo.pack" ] || continue
  cp "kept-$algo.pack" "$corpus/fuzz_reading_run/kept-$algo"
  cp "kept-$algo.pack" "$corpus/fuzz_header/kept-$algo"
done
chmod 0755 "$work/k/kept/d"

# Entries: the unpacked size (u32, big-endian), then the packed data.
entry() { printf "$2" >"$corpus/$1/$3"; }
entry fuzz_decode_lzss '\x00\x00\x00\x09\x18\x61\x62\x63\x30\x03\x30\x03' abcabcabc
entry fuzz_decode_lzss '\x00\x00\x00\x06\x08\x61\x61\x61\x30\x03' aaaaaa
entry fuzz_decode_lzss '\x00\x00\x00\x18\x00\x61\x62\x63\x64\x65\x66\x67\x68\x03\x80\x08\x80\x08' abcdefgh3
entry fuzz_decode_huffman '\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x02\x61\x62\x88' ab
entry fuzz_decode_huffman '\x00\x00\x00\x0b\x00\x00\x00\x02\x00\x00\x00\x05\x61\x63\x64\x62\x72\xb2\x37\x45\x6e' abracadabra
entry fuzz_decode_lzw '\x00\x00\x00\x01\x30\x80' a
entry fuzz_decode_lzw '\x00\x00\x00\x06\x30\x98\xa0\x10\x00' ababab
entry fuzz_decode_lzw '\x00\x00\x00\x04\x30\xc0\x0c\x20' aaaa
entry fuzz_decode_lzw '\x00\x00\x00\x18\x2a\x13\xc8\x44\x52\x79\x48\x9c\x4f\x2a\x40\x20\x50\x48\x4c\x0e\x0b\x07' tobeornot
entry fuzz_decrypt '\x00\x00\x00\x05\x93\x90\x97\x97\x9a' hello
entry fuzz_decrypt '\x00\x00\x00\x00' empty
# zstd frames with their content size and no checksum, as the codec writes them; a frame asking
# for a window of 2 GiB.
entry fuzz_decode_zstd '\x00\x00\x00\x18\x28\xb5\x2f\xfd\x20\x18\x8d\x00\x00\x48\x54\x4f\x42\x45\x4f\x52\x4e\x4f\x54\x02\x00\x32\x0b\xe0\x50\x8e' tobeornot
entry fuzz_decode_zstd '\x00\x00\x00\x29\x28\xb5\x2f\xfd\x20\x29\x45\x00\x00\x10\x61\x61\x01\x00\x4a\x80\x05' run
entry fuzz_decode_zstd '\x00\x00\x00\x01\x28\xb5\x2f\xfd\x00\xa8\x09\x00\x00\x41' huge-window

# Round trips: the first byte picks the codec, in the algorithm table's order (0 Huffman, 1 LZSS,
# 2 LZW, 3 cipher), then the extension's (4 zstd, 5 stored).
for pick in 0 1 2 3 4 5; do
  printf "\\x0$pick" >"$corpus/fuzz_roundtrip/empty-$pick"
  printf "\\x0${pick}TOBEORNOTTOBEORTOBEORNOT" >"$corpus/fuzz_roundtrip/text-$pick"
  printf "\\x0${pick}aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" >"$corpus/fuzz_roundtrip/run-$pick"
  { printf "\\x0$pick"; LC_ALL=C awk 'BEGIN { for (i = 0; i < 300; i++) printf "%c", (i * 37 + i / 7) % 256 }'; } >"$corpus/fuzz_roundtrip/binary-$pick"
done
# Recipes for the shared test data (bit 7 of the pick set): kind, 24-bit size, 32-bit seed.
printf '\x81\x02\x00\x10\x01\x00\x00\x00\x07' >"$corpus/fuzz_roundtrip/gen-lzss-text-4097"
printf '\x80\x03\x00\x08\x01\x00\x00\x00\x03' >"$corpus/fuzz_roundtrip/gen-huffman-skewed-2049"
printf '\x82\x02\x00\x20\x00\x00\x00\x00\x05' >"$corpus/fuzz_roundtrip/gen-lzw-text-8192"
printf '\x83\x01\x00\x10\x00\x00\x00\x00\x02' >"$corpus/fuzz_roundtrip/gen-cipher-random-4096"
# The LZSS rule: a file as it is (even first byte), and recipes of runs (odd first byte, each
# later byte a run: value in bits 5-6, length 1 + bits 0-4).
printf '\x00TOBEORNOTTOBEORTOBEORNOT' >"$corpus/fuzz_lzss_rule/text"
printf '\x01\x1f\x1f\x03\x60\x1f\x04\x61\x3f\x3f\x02\x62\x1f\x1f\x1f\x05\x60\x43\x04\x1f' >"$corpus/fuzz_lzss_rule/runs"
{ printf '\x01'; LC_ALL=C awk 'BEGIN { for (i = 0; i < 900; i++) printf "%c", (i * 37 + i / 5) % 128 }'; } >"$corpus/fuzz_lzss_rule/runs-across-blocks"
echo "corpora written under $corpus"
