#!/usr/bin/env bash
# Checks the include graph of src/ against the layer order of src/layers.txt: a file of one layer
# includes only headers of its own layer and of the layers before it. Names every include against
# the order and fails if there is one. The build refuses such an include too (each layer sees
# only the include roots of the libraries it links); this also catches the ones the compiler
# would find by a relative path ("../entries/view.h").
#
#   scripts/check_layers.sh [source root, default the repository]
set -euo pipefail
root=$(realpath "${1:-$(dirname "$0")/..}")
src=$root/src

mapfile -t layers < <(grep -E '^[a-z_]+$' "$src/layers.txt")
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">]'
status=0
for layer in "${layers[@]}"; do
  while IFS= read -r -d '' file; do
    dir=$(dirname "$file")
    line_no=0
    while IFS= read -r line; do
      line_no=$((line_no + 1))
      [[ $line =~ $include_re ]] || continue
      target=${BASH_REMATCH[1]}
      if [[ $target == *..* || $target != */* ]]; then
        # A path relative to the including file: its layer is the folder it lands in.
        resolved=$(realpath -m "$dir/$target")
        [[ $resolved == "$src"/* ]] || continue
        resolved=${resolved#"$src"/}
        [[ $resolved == */* ]] || continue
        into=${resolved%%/*}
      else
        into=${target%%/*}
      fi
      [[ -n ${rank[$into]+set} ]] || continue
      if ((rank[$into] > rank[$layer])); then
        echo "${file#"$root"/}:$line_no: includes \"$target\": layer $layer may not include $into" \
          "(order: ${layers[*]})"
        status=1
      fi
    done <"$file"
  done < <(find "$src/$layer" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
done
[[ $status -eq 0 ]] && echo "include graph follows the layer order: ${layers[*]}"
exit $status
