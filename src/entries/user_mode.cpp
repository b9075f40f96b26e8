// Placeholder until the user mode lands: defaults only.
#include "entries/user_mode.h"

namespace vorc {

void directory_question(const HUFF_DIR&, HUFF_DIR&, RUN_STATE&) {}

CODEC& file_menu(const HUFF_FILE&, HUFF_FILE&, const USER& user, RUN_STATE& run) {
  return *run.dico->find(user.packing ? "ENCODE_LZSS" : "DECODE_LZSS");
}

}  // namespace vorc
