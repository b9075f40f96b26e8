# Sourced by the after scripts of cases that show a packfile's bytes.
#
#   packfile_bytes FILE
#
# Prints the bytes of FILE as `od -An -tx1 -v` does, the trailer apart: the bytes before the
# trailer (the prologue, the data and the header, the same as without a trailer), then a line
# "trailer:" and the trailer's bytes. The trailer is found from its tail, as docs/format.md
# says: the last 12 bytes are its length (u32) and the magic 48 55 46 2e 73 75 6d 01.
packfile_bytes() {
  local size length
  size=$(stat -c %s "$1")
  if [ "$size" -ge 12 ] && [ "$(tail -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 4855462e73756d01 ]; then
    length=$((16#$(tail -c 12 "$1" | head -c 4 | od -An -tx1 | tr -d ' \n')))
    head -c $((size - length)) "$1" | od -An -tx1 -v
    echo "trailer:"
    tail -c "$length" "$1" | od -An -tx1 -v
  else
    od -An -tx1 -v "$1"
  fi
}
