#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ file differs from what the checked-in .clang-format
# gives. The style file keeps to options clang-format 14 (Debian 12's) understands; a newer
# clang-format formats a few constructs differently, so only version 14 is held to it exactly.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${CLANG_FORMAT:-clang-format}
if ! command -v "$tool" >/dev/null; then
  echo "check_format: $tool not found (scripts/deps.sh test installs it)" >&2
  exit 1
fi
major=$("$tool" --version | sed -n 's/.*version \([0-9][0-9]*\).*/\1/p')
mapfile -t files < <(git ls-files '*.cpp' '*.h')
bad=()
for f in "${files[@]}"; do
  "$tool" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -eq 0 ]; then
  exit 0
fi
if [ "$major" != 14 ]; then
  echo "check_format: clang-format $major (not 14) differs on ${#bad[@]} files; not held against the tree" >&2
  exit 0
fi
echo "check_format: not formatted with .clang-format (run clang-format -i on them):" >&2
printf '  %s\n' "${bad[@]}" >&2
exit 1
