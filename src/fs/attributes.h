// The attributes of an entry: what its status says of it beyond its content, captured from a
// stat while packing, kept in the entry's records, and given back to what an extraction makes
// by one function, for files, directories and symbolic links alike.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vorc {

// Who owns an entry: its ids and the names they had where it was packed (empty for an id that
// had no name there).
struct Owner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string user;
  std::string group;
  auto operator<=>(const Owner&) const = default;
};

struct Attributes {
  std::uint16_t mode = 0;  // the permission bits, st_mode & 07777
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanoseconds = 0;  // below 10^9
  std::optional<Owner> owner;           // none when not recorded
  bool operator==(const Attributes&) const = default;
};

// The attributes st records, its owner without names.
Attributes attributes_of(const struct stat& st);

// The names of the owners' ids on this system, each id looked up once: the packing walk's.
class OwnerNames {
 public:
  // The owner st records, with the names of its ids.
  Owner of(const struct stat& st);

 private:
  std::map<std::uint32_t, std::string> users_;
  std::map<std::uint32_t, std::string> groups_;
};

// The ids on this system of recorded owners: a name that exists here gives its id here, else
// the recorded id is taken. Filled on one thread before an extraction, read from any.
class LocalOwners {
 public:
  void add(const Owner& owner);
  // The ids for owner (added before): user and group.
  std::pair<uid_t, gid_t> ids_of(const Owner& owner) const;

 private:
  std::map<Owner, std::pair<uid_t, gid_t>> ids_;
};

// How recorded attributes are given back: the permission bits less the umask unless asked for
// as recorded; the owner only with owners given (a run as root that restores them), and the
// set-user-ID, set-group-ID and sticky bits only then, as recorded, once the owner is set.
struct AttributePolicy {
  mode_t umask_bits = 022;
  bool exact_modes = false;
  const LocalOwners* owners = nullptr;
};

// The permission bits a recorded mode is given back with, when its owner was (owner_set) or
// was not given back.
mode_t restored_mode(const Attributes& attributes, const AttributePolicy& policy, bool owner_set = false);

// What attributes are given to: an open file or directory (fd), the symbolic link name in the
// directory fd, which is never followed (a link has no permission bits of its own: only its
// owner and time are set), or the FIFO or device node_name there, never opened.
struct AttributeTarget {
  int fd = -1;
  const std::string* link_name = nullptr;
  const std::string* node_name = nullptr;
  // The permission bits the target has now when they are known (a file just created): when
  // they are those to give, they are not set again.
  int mode_now = -1;
};

// Gives target the attributes, under policy (the access time left alone): the owner first,
// then the mode, then the time. False when one could not be set (errno tells why).
bool apply_attributes(const AttributeTarget& target, const Attributes& attributes, const AttributePolicy& policy);

}  // namespace vorc
