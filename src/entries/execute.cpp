// Entry execution: the walk of the action's direction (packing_walk.cpp, reading_walk.cpp).
#include "entries/execute.h"

#include "entries/packing_walk.h"
#include "entries/reading_walk.h"

namespace vorc {

void set_first_algo(HUFF_ENTRY& node, const ALGO& algo) {
  // Bits merge with a code already there: 001 then 010 leaves 011, a third code, so the code bits
  // must be zero beforehand.
  node.flags = static_cast<std::uint8_t>(node.flags | (flag_bits(algo.algo_code()) & kCodeMask));
}

// When reading, run borrows both trees: new_root points into the returned tree, so it and root
// must outlive later uses such as rewrite_section.
std::unique_ptr<HUFF_DIR> execute_output(const HUFF_DIR& root, ALGO& action, const DIRECTORY* output, RunState& run) {
  if (action.is_packing()) return pack_tree(root, action, run);
  std::unique_ptr<HUFF_DIR> copy(static_cast<HUFF_DIR*>(root.clone().release()));
  run.reading.new_root = copy.get();
  run.reading.source_root = &root;
  read_tree(root, *copy, action, output, run);
  return copy;
}

}  // namespace vorc
