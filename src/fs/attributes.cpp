/*
 * Turns a stat result into the attributes recorded for an entry, and puts recorded attributes back
 * on files, directories, links and nodes. Packing goes through OwnerNames, which asks the system
 * for the names behind an owner's ids; extraction goes the other way through LocalOwners, which
 * must be filled before apply_attributes reads it through the policy. Owner, mode and time are set
 * in that order, because the mode depends on whether the owner could be set.
 */
#include "fs/attributes.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vorc {
namespace {

// A name kept for an owner: one of at most 255 bytes without "/" (any other is left out, and
// the id alone is kept).
std::string kept_name(std::string name) {
  if (name.size() > 255 || name.find('/') != std::string::npos) name.clear();
  return name;
}

// Buffers for the reentrant lookups: what the system suggests, grown while it asks for more.
std::size_t lookup_buffer_size() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(lookup_buffer_size());
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the record did not fit, so the buffer doubles: from 1024 bytes, ten doublings
  // reach 1 MiB, where the last try is made. A lookup that fails and an id without an entry both
  // leave found null and give an empty name.
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  return found != nullptr ? kept_name(found->pw_name) : std::string();
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(lookup_buffer_size());
  group entry{};
  group* found = nullptr;
  while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  return found != nullptr ? kept_name(found->gr_name) : std::string();
}

std::optional<uid_t> user_id(const std::string& name) {
  // An empty name stands for an owner recorded without one; giving none here makes
  // LocalOwners::add fall back to the recorded id.
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(lookup_buffer_size());
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  return found != nullptr ? std::optional<uid_t>(found->pw_uid) : std::nullopt;
}

std::optional<gid_t> group_id(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(lookup_buffer_size());
  group entry{};
  group* found = nullptr;
  while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  return found != nullptr ? std::optional<gid_t>(found->gr_gid) : std::nullopt;
}

}  // namespace

Attributes attributes_of(const struct stat& st) {
  Attributes a;
  // st_mode also carries the file type, which the mask drops: 0100644 becomes 0644.
  a.mode = static_cast<std::uint16_t>(st.st_mode & 07777);
  a.mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  a.mtime_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  a.owner = Owner{static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid), {}, {}};
  return a;
}

Owner OwnerNames::of(const struct stat& st) {
  Owner owner{static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid), {}, {}};
  auto user = users_.find(owner.uid);
  // An empty name is stored as well, so an id without a name is not looked up again for the next
  // entry.
  if (user == users_.end()) user = users_.emplace(owner.uid, user_name(st.st_uid)).first;
  auto group = groups_.find(owner.gid);
  if (group == groups_.end()) group = groups_.emplace(owner.gid, group_name(st.st_gid)).first;
  owner.user = user->second;
  owner.group = group->second;
  return owner;
}

void LocalOwners::add(const Owner& owner) {
  if (ids_.count(owner) != 0) return;
  // User and group are settled separately: if only the user's name exists here, its local id is
  // paired with the recorded gid. The key is the whole owner, so equal ids under different names
  // keep separate results.
  ids_.emplace(owner, std::pair<uid_t, gid_t>(user_id(owner.user).value_or(owner.uid),
                                              group_id(owner.group).value_or(owner.gid)));
}

std::pair<uid_t, gid_t> LocalOwners::ids_of(const Owner& owner) const {
  const auto it = ids_.find(owner);
  return it != ids_.end() ? it->second : std::pair<uid_t, gid_t>(owner.uid, owner.gid);
}

mode_t restored_mode(const Attributes& attributes, const AttributePolicy& policy, bool owner_set) {
  // With umask 022, a recorded 04775 comes back as 04775 when modes are exact and the owner was
  // set, as 0775 when exact without the owner, and as 0755 otherwise. Without its owner, a
  // set-user-ID bit would act for whoever owns the new file.
  if (owner_set && policy.exact_modes) return attributes.mode & 07777u;
  const mode_t bits = attributes.mode & 0777u;
  return policy.exact_modes ? bits : bits & ~policy.umask_bits;
}

bool apply_attributes(const AttributeTarget& target, const Attributes& attributes, const AttributePolicy& policy) {
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  times[1].tv_sec = static_cast<time_t>(attributes.mtime_seconds);
  times[1].tv_nsec = static_cast<long>(attributes.mtime_nanoseconds);
  // Holds the first failure only. The later steps still run, so a refused change of owner does not
  // cost the entry its mode and time.
  int err = 0;
  bool owned = false;
  const std::string* name = target.link_name != nullptr ? target.link_name : target.node_name;
  if (policy.owners != nullptr && attributes.owner) {
    const auto [uid, gid] = policy.owners->ids_of(*attributes.owner);
    owned = name != nullptr ? ::fchownat(target.fd, name->c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0
                            : ::fchown(target.fd, uid, gid) == 0;
    if (!owned) err = errno;
  }
  if (name != nullptr) {
    // A node is named in a directory the run made, and chmod never applies to a link.
    if (target.node_name != nullptr &&
        ::fchmodat(target.fd, name->c_str(), restored_mode(attributes, policy, owned), 0) != 0 && err == 0) {
      err = errno;
    }
    // Called before err is looked at, so the time is set even after an earlier failure.
    const bool timed = ::utimensat(target.fd, name->c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    if (err == 0 && !timed) err = errno;
    errno = err;
    return err == 0;
  }
  // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
  const mode_t mode = restored_mode(attributes, policy, owned);
  // An unknown mode_now is -1, which equals no mode, so the bits are then set.
  if (static_cast<int>(mode) != target.mode_now && ::fchmod(target.fd, mode) != 0 && err == 0) err = errno;
  if (::futimens(target.fd, times) != 0 && err == 0) err = errno;
  errno = err;
  return err == 0;
}

}  // namespace vorc
