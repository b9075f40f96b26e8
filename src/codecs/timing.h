// The timing suffix that ends a progress line: " => ", then for more than 119 seconds the
// minutes and " minutes, ", then the seconds and " second(s).\n".
#pragma once

#include <cstdint>
#include <string>

namespace vorc {

std::string timing_suffix(std::int64_t elapsed_seconds);

}  // namespace vorc
