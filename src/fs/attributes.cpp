#include "fs/attributes.h"

#include <fcntl.h>

#include <cerrno>

namespace vorc {

Attributes attributes_of(const struct stat& st) {
  return {static_cast<std::uint16_t>(st.st_mode & 07777), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

mode_t restored_mode(const Attributes& attributes, const AttributePolicy& policy) {
  const mode_t bits = attributes.mode & 0777u;
  return policy.exact_modes ? bits : bits & ~policy.umask_bits;
}

bool apply_attributes(const AttributeTarget& target, const Attributes& attributes, const AttributePolicy& policy) {
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  times[1].tv_sec = static_cast<time_t>(attributes.mtime_seconds);
  times[1].tv_nsec = static_cast<long>(attributes.mtime_nanoseconds);
  if (target.link_name != nullptr) {
    return ::utimensat(target.fd, target.link_name->c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  }
  const mode_t mode = restored_mode(attributes, policy);
  const bool moded = static_cast<int>(mode) == target.mode_now || ::fchmod(target.fd, mode) == 0;
  const int err = errno;
  const bool timed = ::futimens(target.fd, times) == 0;
  if (!moded) errno = err;
  return moded && timed;
}

}  // namespace vorc
