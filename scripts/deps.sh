#!/usr/bin/env bash
# Installs the Debian packages one or more purposes need, those that are missing, with apt-get
# (through sudo when not run as root). Each purpose includes building.
#
#   scripts/deps.sh PURPOSE...
#
#   build    the compiler, CMake, pkg-config, libxxhash (the checksums), libsodium (sealed
#            entries), libzstd (the zstd codec) and libfuse3 with fuse3 (the mount program and
#            its fusermount3): what scripts/demo.sh needs
#   test     build and package, GoogleTest, clang-format for the format check, and the tools
#            the tests drive (python3 for the terminal tests, strace to interrupt a run at one
#            system call, mandoc and man-db for the manual page, bash-completion, lintian, and
#            python3-argon2 and python3-cryptography to recompute the sealing's golden bytes):
#            what scripts/test.sh needs
#   package  dpkg-dev and file for cpack's Debian package, lintian to check it
#   fuzz     clang and its libFuzzer and sanitizer runtimes: what scripts/fuzz.sh needs
#   bench    the comparison tools of bench/run.sh and Google Benchmark
set -euo pipefail

build=(cmake g++ make gzip pkg-config libxxhash-dev libsodium-dev libzstd-dev libfuse3-dev fuse3)
package=(dpkg-dev file lintian)
test=(libgtest-dev clang-format python3 python3-argon2 python3-cryptography strace mandoc man-db bash-completion
  "${package[@]}")
fuzz=(clang libclang-rt-14-dev)
bench=(zstd lz4 time xz-utils libbenchmark-dev)

if [[ $# -eq 0 ]]; then
  echo "usage: scripts/deps.sh build|test|package|fuzz|bench ..." >&2
  exit 2
fi
packages=("${build[@]}")
for purpose in "$@"; do
  case $purpose in
    build) ;;
    test) packages+=("${test[@]}") ;;
    package) packages+=("${package[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *)
      echo "scripts/deps.sh: unknown purpose '$purpose' (build, test, package, fuzz, bench)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
