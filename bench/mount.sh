#!/usr/bin/env bash
# The mount against extraction, in one sitting: a tree (the text corpus by default) packed once,
# then extracted with -o and read whole through vorcastrine-mount by 8 parallel cat readers
# (each on a fresh mount, so nothing is decoded yet); find over a fresh mount; one 4 KiB file
# opened and read on a fresh mount of a 1 GiB packfile; the mount's peak memory (VmHWM).
# Needs /dev/fuse and fusermount3. Best of 3 each; the figures go to standard output.
#   bench/mount.sh [build directory] [tree: default, a text corpus made by bench/make_corpus.sh]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
build=$(realpath "${1:-build}")
bin=$build/vorcastrine
mount_bin=$build/vorcastrine-mount
work=$(mktemp -d)
pid=
cleanup() {
  mountpoint -q "$work/m" 2>/dev/null && fusermount3 -u -z "$work/m"
  [[ -n $pid ]] && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/m" "$work/big"
if [[ $# -ge 2 ]]; then
  tree=$(realpath "$2")
else
  tree=$work/text
  bash "$here/make_corpus.sh" "$tree" >/dev/null
fi
cd "$work"
now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }

# Mounts $1 in the foreground, in the background of this script; pid is the mount's.
mount_it() {
  "$mount_bin" -f "$1" m &
  pid=$!
  for _ in $(seq 100); do mountpoint -q m && return; sleep 0.02; done
  echo "not mounted" >&2
  exit 1
}
unmount_it() {
  fusermount3 -u m
  wait "$pid"
  pid=
}

"$bin" -q -i "$tree" -o tree.huf >/dev/null 2>&1
extract=() cat8=() find1=() peak=0
for _ in 1 2 3; do
  rm -rf out
  s=$(now); "$bin" -q -i tree.huf -o out >/dev/null 2>&1; e=$(now)
  extract+=("$(echo "$e - $s" | bc)")
  mount_it tree.huf
  s=$(now); find m >/dev/null; e=$(now)
  find1+=("$(echo "$e - $s" | bc)")
  s=$(now); (cd m && find . -type f -print0 | xargs -0 -P8 -n 64 cat >/dev/null); e=$(now)
  cat8+=("$(echo "$e - $s" | bc)")
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  ((hwm > peak)) && peak=$hwm
  unmount_it
done
diff -r out "$tree" >/dev/null

# 1 GiB of incompressible data and one 4 KiB file.
for i in 1 2 3 4 5 6 7 8; do head -c $((128 << 20)) /dev/urandom >"big/r$i"; done
head -c 3072 /dev/urandom | base64 -w 0 >big/small.txt
"$bin" -q -i big -o big.huf >/dev/null 2>&1
cold=()
for _ in 1 2 3; do
  mount_it big.huf
  cold+=("$(python3 -c '
import os, sys, time
t = time.perf_counter()
fd = os.open(sys.argv[1], os.O_RDONLY)
n = len(os.read(fd, 4096))
os.close(fd)
assert n == 4096
print(f"{(time.perf_counter() - t) * 1000:.2f}")' m/small.txt)")
  unmount_it
done

files=$(find "$tree" -type f | wc -l)
echo "| measure ($files files, $(du -sh "$tree" | cut -f1)) | time |"
echo "|---|---|"
echo "| extracting with -o | $(best "${extract[@]}") s |"
echo "| reading every file through the mount, 8 cat readers | $(best "${cat8[@]}") s |"
echo "| find over a fresh mount | $(best "${find1[@]}") s |"
echo "| opening and reading 4 KiB of a 1 GiB packfile, fresh mount | $(best "${cold[@]}") ms |"
echo "| the mount's peak memory while reading the tree | $((peak / 1024)) MiB |"
