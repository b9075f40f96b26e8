// A packfile as a read-only tree of the mount: its entries by path, their status as recorded,
// and their contents decoded on demand through a bounded cache (mount/content_cache.h), each
// checked against its checksum. Made before the mount, on one thread; then read by every
// thread of the mount's loop at once.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/registry.h"
#include "entries/console.h"
#include "entries/run_state.h"
#include "entries/sealing.h"
#include "mount/content_cache.h"
#include "packfile/entry_tree.h"
#include "streams/stream.h"

namespace vorc {

struct MountSettings {
  std::optional<std::string> password;     // opens the locked entries it fits; none: all denied
  std::uint64_t memory_bound = 64u << 20;  // decoded contents kept in memory
  std::uint64_t spool_bound = 1u << 30;    // decoded contents kept in temporary files
  std::uint64_t memory_file = 4u << 20;    // larger contents are decoded into a temporary file
};

class MountedPackfile {
  struct Token {  // made by open alone
    explicit Token() = default;
  };

 public:
  // Opens and checks the packfile at path (resolved); none, with problem set, when it cannot be
  // read or is not a sound packfile.
  static std::unique_ptr<MountedPackfile> open(const std::string& path, const MountSettings& settings,
                                               std::string& problem);
  MountedPackfile(Token, int fd, const MountSettings& settings);
  ~MountedPackfile();
  MountedPackfile(const MountedPackfile&) = delete;
  MountedPackfile& operator=(const MountedPackfile&) = delete;

  using Index = std::uint32_t;
  static constexpr Index kRoot = 0;

  // The entry at path ("/", "/a/b"); -ENOENT, -ENOTDIR, or -EACCES below a denied directory.
  long find(std::string_view path, Index& found) const;
  // The status as recorded (mode, times, size, links); the mounting user owns everything.
  const struct stat& status(Index i) const { return nodes_[i].status; }
  // Whether a lock no password given opens keeps the entry closed.
  bool denied(Index i) const { return nodes_[i].denied; }
  // A directory's entries, in the packfile's order.
  const std::vector<Index>& children(Index i) const { return nodes_[i].children; }
  const std::string& name(Index i) const { return nodes_[i].name; }
  const std::string* link_target(Index i) const;

  // Whether the packfile is still the one mounted; once it is not, it never is again (every
  // open and read then fails with ESTALE).
  bool unchanged() const;
  // Up to n bytes of the file i from offset; the count, or -errno (EIO for damaged data).
  long read(Index i, char* buf, std::size_t n, std::uint64_t offset);
  const ContentCache& cache() const { return cache_; }
  // What the trailer gave: with none, or one not read, files are read unchecked.
  Integrity integrity() const { return run_.reading.integrity; }

 private:
  struct Node {
    const HUFF_ENTRY* entry = nullptr;
    std::string name;
    struct stat status {};
    bool denied = false;
    std::vector<Index> children;  // sorted by name in by_name
    std::vector<Index> by_name;
    Codec* decoder = nullptr;               // files not sealed: the decoder of the stored code
    std::shared_ptr<const KeyChain> chain;  // sealed files: the keys above
    std::string sealed_path;                // sealed files: the path their seal binds
  };
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {
    }, ctime{};
    std::array<std::uint8_t, 8> prologue{};
  };

  void build(const HUFF_DIR& dir, Index at, SealScope& scope);
  void fill_status(Index i, const Metadata* metadata);
  void join_hard_links();
  bool opens(const HUFF_ENTRY& entry);
  Codec* take_codec(Codec& model);
  void give_codec(Codec* codec);
  std::shared_ptr<const Content> decode(Index i);
  std::optional<Identity> identity_now() const;

  MountSettings settings_;
  Registry registry_;
  Console console_;
  Sealing sealing_;
  RunState run_;
  STREAM_RW packfile_;
  HUFF_DIR root_{"root"};
  std::vector<Node> nodes_;
  Identity identity_;
  mutable std::atomic<bool> stale_{false};
  ContentCache cache_;
  std::mutex codecs_mutex_;
  // Decoders made from the models, one per decoding at a time: idle ones are taken again.
  std::vector<std::pair<Codec*, std::unique_ptr<Codec>>> idle_codecs_, in_use_;
};

}  // namespace vorc
