#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
#   scripts/deps.sh            build and test dependencies
#   scripts/deps.sh --bench    also the comparison tools of the benchmark
set -euo pipefail

packages=(cmake g++ make libgtest-dev python3 clang libclang-rt-14-dev clang-format mandoc man-db lintian bash-completion dpkg-dev file gzip)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(zstd lz4 time libbenchmark-dev)
fi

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
