// The attributes of an entry: what its status says of it beyond its content, captured from a
// stat while packing, kept in the entry's records, and given back to what an extraction makes
// by one function, for files, directories and symbolic links alike.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vorc {

struct Attributes {
  std::uint16_t mode = 0;  // the permission bits, st_mode & 07777
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanoseconds = 0;  // below 10^9
  bool operator==(const Attributes&) const = default;
};

// The attributes st records.
Attributes attributes_of(const struct stat& st);

// How recorded attributes are given back: the permission bits less the umask unless asked for
// as recorded, and never the set-user-ID, set-group-ID or sticky bit.
struct AttributePolicy {
  mode_t umask_bits = 022;
  bool exact_modes = false;
};

// The permission bits a recorded mode is given back with.
mode_t restored_mode(const Attributes& attributes, const AttributePolicy& policy);

// What attributes are given to: an open file or directory (fd), or the symbolic link name in
// the directory fd, which is never followed (a link has no permission bits of its own: only
// its time is set).
struct AttributeTarget {
  int fd = -1;
  const std::string* link_name = nullptr;
  // The permission bits the target has now when they are known (a file just created): when
  // they are those to give, they are not set again.
  int mode_now = -1;
};

// Gives target the attributes, under policy (the access time left alone). False when one could
// not be set (errno tells why).
bool apply_attributes(const AttributeTarget& target, const Attributes& attributes, const AttributePolicy& policy);

}  // namespace vorc
