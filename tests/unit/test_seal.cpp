// Sealing: golden bytes against the fixture that tests/seal/golden.py recomputes on its own,
// round trips whole and in pieces of any size, every changed byte caught and the chunk named,
// wrong passwords and keys, data moved between entries, and lock records asking too much.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "codecs/algorithms.h"
#include "streams/checksum.h"
#include "streams/seal.h"
#include "support/test_data.h"

namespace vorc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The small parameters of the fixture: one pass over 8 MiB.
constexpr KdfParams kSmall{1, 8192};

// Hands out the given byte strings in order, one for each request.
RandomBytes fixed_random(std::vector<Bytes> draws) {
  // The returned function may be copied by whoever keeps it. The shared pointer makes those copies
  // take from one queue, so a draw used through one copy is gone for the others.
  auto queue = std::make_shared<std::deque<Bytes>>(draws.begin(), draws.end());
  return [queue](std::span<std::uint8_t> out) {
    // The ASSERT macros return from the lambda only, which is why it returns nothing. A request
    // too many, or one of another length, fails the test, leaves out unfilled and keeps the queue
    // as it was. Sealing that starts to draw more or other random bytes is therefore noticed here.
    ASSERT_FALSE(queue->empty());
    ASSERT_EQ(queue->front().size(), out.size());
    std::copy(queue->front().begin(), queue->front().end(), out.begin());
    queue->pop_front();
  };
}

// The values wrap at 256. counting(0x70, 16) gives 0x70 to 0x7F, a salt or nonce that is easy to
// repeat on the fixture's side.
Bytes counting(std::uint8_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (const std::uint8_t b : bytes) {
    // The high half comes first, so 0xA3 becomes "a3", as the fixture writes it.
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// A file that cannot be opened gives an empty map and no error here. The golden test counts the
// entries before it looks any of them up.
std::map<std::string, std::string> read_fixture() {
  std::ifstream in(VORC_SEAL_GOLDEN);
  std::map<std::string, std::string> values;
  std::string name, value;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first space separates, so a value may hold further spaces. In a line without one,
    // find gives npos and npos + 1 wraps to 0, which makes the whole line both name and value.
    const std::size_t space = line.find(' ');
    values[line.substr(0, space)] = line.substr(space + 1);
  }
  return values;
}

// The salt is the 16 bytes counting up from salt_from. The same password and salt_from give the
// same key again, so a test can rebuild a lock instead of copying it.
LockKey make_lock(std::string_view password, std::uint8_t salt_from, bool self_destructs = false) {
  std::optional<LockKey> key =
      LockKey::create(password, kSmall, self_destructs, fixed_random({counting(salt_from, 16)}));
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// One lock and its chain, shared by the tests that need a key but no particular one.
struct Keys {
  // Members are initialized in the order they are declared, and the chain is built from the lock,
  // so the lock has to stay first.
  LockKey lock = make_lock("pw1", 0x40);
  KeyChain chain{lock};
};
// The lock is made at the first call and kept for the rest of the process, so its key derivation
// runs once however many tests use it. It is handed out const: a test that wants to change a lock
// makes its own.
const Keys& keys() {
  static const Keys k;
  return k;
}

// The entry's size is taken to be the packed length, and open() must be given the same number,
// since the size is bound into the sealed data. The fixed nonce makes two calls with equal
// arguments give equal bytes.
Bytes seal(const KeyChain& chain, std::string_view path, std::span<const std::uint8_t> packed,
           std::uint8_t nonce_from = 0x70) {
  const FileSealer sealer(chain, {path, static_cast<std::uint32_t>(packed.size())}, 2,
                          fixed_random({counting(nonce_from, 16)}));
  return sealer.seal_all(packed);
}

SealFault open(const KeyChain& chain, std::string_view path, std::uint32_t size, std::span<const std::uint8_t> stored,
               Bytes& out) {
  // Taking the first kPrefix bytes of a shorter span is undefined, so this length check has to
  // come before the opener is built. It reports the same kind of fault as other impossible
  // lengths.
  if (stored.size() < kPrefix) return {SealFault::Kind::layout};
  // Whether the opener accepted the prefix is not asked here. The tests take a bad prefix, like a
  // bad chunk, from the fault that open_all returns.
  const FileOpener opener(chain, {path, size}, stored.first<kPrefix>());
  return opener.open_all(stored, out);
}

TEST(Seal, GoldenBytesMatchTheIndependentFixture) {
  const auto fixture = read_fixture();
  // This one is an ASSERT because at() throws for a missing name. With no fixture the test ends
  // here with the message instead of an exception.
  ASSERT_EQ(fixture.size(), 9u) << "fixture not found or incomplete";
  const LockKey outer = make_lock("correct horse battery staple", 0x00, /*self_destructs=*/true);
  const LockKey inner = make_lock("inner", 0x10);
  EXPECT_EQ(hex(serialize(outer.record())), fixture.at("outer_record"));
  EXPECT_EQ(std::to_string(outer.header_value()), fixture.at("outer_header_value"));
  EXPECT_EQ(hex(serialize(inner.record())), fixture.at("inner_record"));
  EXPECT_EQ(std::to_string(inner.header_value()), fixture.at("inner_header_value"));

  const KeyChain outer_chain(outer);
  // The small entry is sealed under both locks and the big one under the outer lock alone, so the
  // fixture covers a chain of one key and a chain of two.
  const KeyChain inner_chain = outer_chain.below(inner);
  const std::string_view hello = "hello";
  const FileSealer small(inner_chain, {"docs/a.txt", 5}, 2, fixed_random({counting(0xA0, 16)}));
  EXPECT_EQ(hex(small.seal_all({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()})),
            fixture.at("small_stored"));

  Bytes packed(70000);
  // 70000 bytes fill one chunk and part of a second, so there are two tags to compare. The pattern
  // is simple enough for the fixture's script to compute by itself.
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const FileSealer big_sealer(outer_chain, {"big.bin", 70000}, 3, fixed_random({counting(0xB0, 16)}));
  const Bytes big = big_sealer.seal_all(packed);
  ASSERT_EQ(std::to_string(big.size()), fixture.at("big_length"));
  // The fixture holds only the length, the head and both tags of the big entry. The first tag sits
  // right after the prefix and one full chunk, the second at the very end. As a tag depends on the
  // bytes of its chunk, the middle need not be listed.
  EXPECT_EQ(hex(std::span(big).first(40)), fixture.at("big_head"));
  EXPECT_EQ(hex(std::span(big).subspan(kPrefix + kChunk, kTag)), fixture.at("big_tag_0"));
  EXPECT_EQ(hex(std::span(big).last(kTag)), fixture.at("big_tag_1"));
}

TEST(Seal, RoundTripsWholeInPiecesAndChunkByChunk) {
  const KeyChain& chain = keys().chain;
  // The sizes are nothing at all, a single byte, one below, at and above 64 KiB, and 1 MiB with a
  // tail of 3 bytes. Borders between chunks and the choice of the last chunk go wrong there first.
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, (1u << 20) + 3}) {
    SCOPED_TRACE(size);
    const Bytes packed = testdata::make_data(testdata::Kind::kRandom, size, 7);
    // Three times the packed size, so that mixing up the two sizes shows. Only for the empty entry
    // are they equal. The largest, 3145737, still fits 32 bits.
    const std::uint32_t plain_size = static_cast<std::uint32_t>(size * 3);  // what the header says
    // The single draw has to serve the sealer for its whole life. seal_all and the streams below
    // use the same nonce, which is why their bytes can be compared.
    const FileSealer sealer(chain, {"d/f", plain_size}, 2, fixed_random({counting(0x70, 16)}));
    const Bytes whole = sealer.seal_all(packed);
    ASSERT_EQ(whole.size(), sealed_size(size));
    // The layout comes from the stored length alone, so the number of chunks and the packed size
    // must be recoverable without any other record.
    const std::optional<SealedLayout> layout = SealedLayout::of(whole.size());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->chunks, chunks_for(size));
    EXPECT_EQ(layout->packed, size);

    // Pushed in pieces of odd sizes, and the last piece alone, the bytes are the same.
    for (const std::size_t step : {std::size_t{1000}, kChunk, kChunk + 1}) {
      SealingStream stream(sealer);
      Bytes pieces;
      // With size 0 the loop pushes nothing, and finish alone must produce the prefix and the one
      // empty chunk that seal_all gives.
      for (std::size_t at = 0; at < size; at += step) {
        stream.push(std::span(packed).subspan(at, std::min(step, size - at)), pieces);
      }
      // A push cannot know whether more data follow, even when it ends exactly on a chunk border.
      // Only finish settles which chunk is sealed as the last.
      stream.finish(pieces);
      EXPECT_EQ(pieces, whole) << "pieces of " << step;
    }

    const FileOpener opener(chain, {"d/f", plain_size}, std::span(whole).first<kPrefix>());
    ASSERT_TRUE(opener.ok());
    EXPECT_EQ(opener.codec(), 2);
    Bytes out;
    ASSERT_TRUE(opener.open_all(whole, out).ok());
    EXPECT_EQ(out, packed);

    // The opener has already taken the prefix, so the stream is fed from the first chunk on.
    // Pieces of 777 bytes do not line up with the chunks, so tags and data get split between
    // pushes.
    OpeningStream stream(opener, *layout);
    Bytes streamed;
    for (std::size_t at = kPrefix; at < whole.size(); at += 777) {
      ASSERT_TRUE(stream.push(std::span(whole).subspan(at, std::min<std::size_t>(777, whole.size() - at)), streamed));
    }
    EXPECT_TRUE(stream.finish().ok());
    EXPECT_EQ(streamed, packed);
  }
}

TEST(Seal, ChunksSealedAndOpenedOnSeveralThreadsGiveTheSameBytes) {
  // Nine full chunks and one of 5 bytes, ten in all, more than the four threads can take in one
  // round.
  const Bytes packed = testdata::make_data(testdata::Kind::kText, 9 * kChunk + 5, 3);
  const FileSealer sealer(keys().chain, {"x", 1}, 1, fixed_random({counting(0x70, 16)}));
  const Bytes whole = sealer.seal_all(packed);
  const SealedLayout layout = *SealedLayout::of(whole.size());
  // Both vectors have their full length before a thread starts. Each thread writes only the
  // elements of its own chunks, so no lock is needed. Growing them inside the threads would break
  // that.
  std::vector<Bytes> sealed(layout.chunks), opened(layout.chunks);
  const FileOpener opener(keys().chain, {"x", 1}, std::span(whole).first<kPrefix>());
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes chunks t, t + 4, t + 8 and so on. Of ten chunks, thread 0 gets 0, 4 and 8,
      // thread 1 gets 1, 5 and 9, and threads 2 and 3 get two each.
      for (std::uint64_t i = t; i < layout.chunks; i += 4) {
        const std::size_t at = static_cast<std::size_t>(i * kChunk);
        const std::size_t n = std::min(kChunk, packed.size() - at);
        // Position and the last mark are passed in, so a chunk can be sealed without the ones
        // before it. One sealer and one opener are used by all four threads at once.
        sealer.seal_chunk(i, layout.last(i), std::span(packed).subspan(at, n), sealed[i]);
        const auto stored = std::span(whole).subspan(layout.stored_offset(i), layout.stored_length(i));
        EXPECT_TRUE(opener.open_chunk(i, layout.last(i), stored, opened[i]));
      }
    });
  }
  for (auto& t : threads) t.join();
  // The prefix belongs to no chunk and has to be put in front by hand. The chunks then follow by
  // index, whatever order the threads finished them in.
  Bytes joined(sealer.prefix().begin(), sealer.prefix().end()), plain;
  for (std::uint64_t i = 0; i < layout.chunks; ++i) {
    joined.insert(joined.end(), sealed[i].begin(), sealed[i].end());
    plain.insert(plain.end(), opened[i].begin(), opened[i].end());
  }
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(plain, packed);
}

// Every byte of small sealed data, and of the prefix, each tag and both ends of every chunk of
// three-chunk data: any change fails, naming the chunk it lies in (a prefix change fails the
// first chunk, or the prefix itself when it names no known kind), and never opens.
TEST(Seal, EveryChangedByteIsCaughtInItsOwnChunk) {
  const KeyChain& chain = keys().chain;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5}, 2 * kChunk + 100}) {
    SCOPED_TRACE(size);
    const Bytes packed = testdata::make_data(testdata::Kind::kRandom, size, 9);
    const Bytes stored = seal(chain, "p", packed);
    std::vector<std::size_t> where;
    for (std::size_t at = 0; at < stored.size(); ++at) {
      const std::size_t in_chunk = at < kPrefix ? 0 : (at - kPrefix) % kSealedChunk;
      // Small data are tried at every byte. For the large one that would mean opening it again for
      // each of its bytes, so the middle of the chunks is sampled at multiples of 4093. The last
      // chunk is short and does not end at kSealedChunk, so its tail needs the test against the
      // stored size.
      if (size < kChunk || at < kPrefix || in_chunk < 64 || in_chunk + 64 >= kSealedChunk || at + 64 >= stored.size() ||
          at % 4093 == 0) {
        where.push_back(at);
      }
    }
    for (const std::size_t at : where) {
      // The lowest and the highest bit, each changed alone.
      for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
        Bytes changed = stored;
        changed[at] ^= flip;
        Bytes out;
        const SealFault fault = open(chain, "p", static_cast<std::uint32_t>(size), changed, out);
        ASSERT_FALSE(fault.ok()) << "byte " << at;
        if (fault.kind == SealFault::Kind::prefix) {
          // Bytes 0 to 3 can be recognized as wrong by themselves. The 16 nonce bytes after them
          // may hold any value, so a change there is noticed only when chunk 0 fails.
          EXPECT_LT(at, 4u) << "only the fixed fields of the prefix name no known kind";
        } else {
          ASSERT_EQ(fault.kind, SealFault::Kind::chunk) << "byte " << at;
          // A change 5 bytes into the second stored chunk, for example, must name chunk 1 and
          // leave exactly kChunk bytes in out: the chunk before it, and nothing of the damaged
          // one.
          EXPECT_EQ(fault.chunk, at < kPrefix ? 0 : (at - kPrefix) / kSealedChunk) << "byte " << at;
          EXPECT_EQ(fault.chunks, chunks_for(size));
          EXPECT_EQ(out.size(), fault.chunk * kChunk) << "the chunks before it open";
        }
      }
    }
  }
}

TEST(Seal, CutMovedOrSwappedDataFail) {
  const KeyChain& chain = keys().chain;
  const Bytes packed = testdata::make_data(testdata::Kind::kRandom, 3 * kChunk, 4);
  const Bytes stored = seal(chain, "a/b", packed);
  Bytes out;
  ASSERT_TRUE(open(chain, "a/b", 3 * kChunk, stored, out).ok());

  // The defaults describe an entry opened as it was sealed, with a chunk expected to fail. A case
  // spells out only what differs from that.
  struct Case {
    const char* what;
    Bytes stored;
    std::string path = "a/b";
    std::uint32_t size = 3 * kChunk;
    SealFault::Kind kind = SealFault::Kind::chunk;
  };
  Bytes swapped = stored;
  // Both chunks are full, so the layout stays valid, and both are genuine. Only their positions
  // are wrong.
  std::swap_ranges(swapped.begin() + kPrefix, swapped.begin() + kPrefix + kSealedChunk,
                   swapped.begin() + kPrefix + kSealedChunk);
  // What remains is two full chunks, a layout that is possible. It has to fail because the chunk
  // now at the end was not sealed as the last one.
  Bytes last_dropped(stored.begin(), stored.end() - kSealedChunk);
  Bytes cut(stored.begin(), stored.end() - 1);
  Bytes tail_added = stored;
  // A tag and one byte is the smallest addition that still makes a possible layout, a fourth chunk
  // with one packed byte. A tag alone would be an empty final chunk, which is refused as a layout.
  tail_added.resize(stored.size() + kTag + 1);
  const Bytes other_file = seal(chain, "a/c", packed, 0x71);
  Bytes chunk_from_other = stored;
  // The chunk comes from the same position of data with the same content and size. Only path and
  // nonce differ.
  std::copy_n(other_file.begin() + kPrefix, kSealedChunk, chunk_from_other.begin() + kPrefix);
  Bytes other_nonce = stored;
  // The nonce lies at bytes 4 to 19. The four bytes before it are left as they are, so the prefix
  // is still accepted and the fault must come from a chunk.
  std::copy_n(other_file.begin() + 4, 16, other_nonce.begin() + 4);
  const Case cases[] = {
      {"chunks 1 and 2 swapped", swapped},
      {"the last chunk dropped", last_dropped},
      {"the last byte cut", cut},
      {"bytes added after the last chunk", tail_added},
      {"a chunk of another file at the same place", chunk_from_other},
      {"the prefix of another file", other_nonce},
      {"moved to another path", stored, "a/c"},
      {"given another size", stored, "a/b", 3 * kChunk + 1},
      {"shorter than a prefix and a tag", Bytes(stored.begin(), stored.begin() + kPrefix + kTag - 1), "a/b", 3 * kChunk,
       SealFault::Kind::layout},
      {"an empty final chunk after full ones",
       [&] {
         // An empty chunk is valid only as the single chunk of an empty entry. After a full chunk
         // the length alone rules it out, so the fault is layout and no key is needed to find it.
         Bytes b(stored.begin(), stored.begin() + kPrefix + kSealedChunk);
         b.resize(b.size() + kTag);
         return b;
       }(),
       "a/b", 3 * kChunk, SealFault::Kind::layout},
  };
  for (const Case& c : cases) {
    Bytes got;
    const SealFault fault = open(chain, c.path, c.size, c.stored, got);
    EXPECT_FALSE(fault.ok()) << c.what;
    if (!fault.ok()) {
      EXPECT_EQ(fault.kind, c.kind) << c.what << ": " << fault.message();
    }
  }
  // Data sealed below two locks do not open with the outer one alone, nor with another inner one.
  const LockKey inner = make_lock("pw2", 0x50);
  // below() gives a new chain and leaves the outer one unchanged, so chain can still be tried
  // alone further down.
  const KeyChain both = chain.below(inner);
  const Bytes nested = seal(both, "a/b", packed);
  Bytes got;
  EXPECT_TRUE(open(both, "a/b", 3 * kChunk, nested, got).ok());
  EXPECT_EQ(open(chain, "a/b", 3 * kChunk, nested, got).kind, SealFault::Kind::chunk);
  EXPECT_EQ(open(KeyChain(inner), "a/b", 3 * kChunk, nested, got).kind, SealFault::Kind::chunk);
}

TEST(Seal, FaultMessagesNameTheChunkFromOne) {
  // The index counts from zero and the message from one, so chunk 2 is shown as chunk 3.
  EXPECT_EQ((SealFault{SealFault::Kind::chunk, 2, 17}).message(), "Authentication failed (chunk 3 of 17)");
  EXPECT_EQ((SealFault{SealFault::Kind::truncated, 0, 4}).message(), "Sealed data truncated: no final chunk");
  // A stream that stops before its last chunk says so.
  const Bytes stored = seal(keys().chain, "t", Bytes(kChunk + 1, 7));
  const FileOpener opener(keys().chain, {"t", kChunk + 1}, std::span(stored).first<kPrefix>());
  OpeningStream stream(opener, *SealedLayout::of(stored.size()));
  Bytes out;
  // Chunk 0 is genuine, so the push succeeds and its data are handed out. That the second chunk is
  // missing can only be known at finish, so a caller must not take the data as complete before
  // that.
  EXPECT_TRUE(stream.push(std::span(stored).subspan(kPrefix, kSealedChunk), out));
  EXPECT_EQ(stream.finish().kind, SealFault::Kind::truncated);
}

TEST(Seal, OnlyTheRightPasswordOpensALock) {
  const LockKey& lock = keys().lock;
  EXPECT_TRUE(lock.record().params.opslimit == kSmall.opslimit && !lock.record().self_destructs());
  EXPECT_LT(lock.header_value(), 65535);
  LockKey::Opened right = LockKey::open("pw1", lock.record());
  ASSERT_EQ(right.outcome, LockKey::Outcome::granted);
  // The key opened from the record is the key the lock was made with.
  const Bytes stored = seal(keys().chain, "f", Bytes{1, 2, 3});
  Bytes out;
  // The two keys are not compared directly. That data sealed with the one open with the other
  // shows they are equal.
  EXPECT_TRUE(open(KeyChain(*right.key), "f", 3, stored, out).ok());
  // The near misses pin that a password is taken exactly: no trailing space is dropped and case
  // counts. The empty password is an ordinary wrong one.
  for (const std::string_view wrong : {"pw2", "", "pw1 ", "PW1", "mxw"}) {
    const LockKey::Opened denied = LockKey::open(wrong, lock.record());
    EXPECT_EQ(denied.outcome, LockKey::Outcome::wrong_password) << wrong;
    EXPECT_FALSE(denied.key.has_value());
  }
  // The flag of self-destruction is outside the key: setting it changes no check.
  LockKey flagged = make_lock("pw1", 0x40);
  flagged.set_self_destructs(true);
  EXPECT_TRUE(flagged.record().self_destructs());
  EXPECT_EQ(flagged.record().check, lock.record().check);
  EXPECT_EQ(LockKey::open("pw1", flagged.record()).outcome, LockKey::Outcome::granted);
  // A changed check value or salt makes the right password look wrong: nothing else is opened.
  LockRecord changed = lock.record();
  changed.check[15] ^= 1;
  EXPECT_EQ(LockKey::open("pw1", changed).outcome, LockKey::Outcome::wrong_password);
  // Starting again from the good record undoes the change of the check value, so the salt is
  // tested by itself. Another salt derives another key, which no longer matches the stored check.
  changed = lock.record();
  changed.salt[0] ^= 1;
  EXPECT_EQ(LockKey::open("pw1", changed).outcome, LockKey::Outcome::wrong_password);
}

TEST(Seal, LockRecordsAreCheckedFieldByField) {
  const auto good = serialize(keys().lock.record());
  ASSERT_TRUE(parse_lock_record(good).ok());
  EXPECT_EQ(parse_lock_record(good).record, keys().lock.record());
  // Overwrites bytes of a good record and leaves the rest valid, so a fault comes from the field
  // under test. The cases use offset 0 for the kdf, 1 for the passes, 5 for the memory and 41 for
  // the flags.
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes b(good.begin(), good.end());
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    RecordFault fault;
  };
  // Numbers are big-endian and memory is in KiB: 00 10 00 00 is 1048576 KiB, exactly 1 GiB and the
  // most that is accepted. One more is refused. A zeroed record has no passes and no memory
  // either, yet must be reported as kdf, so that field is judged first.
  const Case cases[] = {
      {"4 GiB of memory", with(5, {0x00, 0x40, 0x00, 0x00}), RecordFault::memlimit},
      {"1 GiB and 1 KiB", with(5, {0x00, 0x10, 0x00, 0x01}), RecordFault::memlimit},
      {"the most memory a u32 holds", with(5, {0xFF, 0xFF, 0xFF, 0xFF}), RecordFault::memlimit},
      {"7 KiB", with(5, {0, 0, 0, 7}), RecordFault::memlimit},
      {"1 GiB", with(5, {0x00, 0x10, 0x00, 0x00}), RecordFault::none},
      {"no pass", with(1, {0, 0, 0, 0}), RecordFault::opslimit},
      {"17 passes", with(1, {0, 0, 0, 17}), RecordFault::opslimit},
      {"16 passes", with(1, {0, 0, 0, 16}), RecordFault::none},
      {"kdf 0", with(0, {0}), RecordFault::kdf},
      {"kdf 2", with(0, {2}), RecordFault::kdf},
      {"lock flag bit 1", with(41, {2}), RecordFault::flags},
      {"zeroed by a destruction", Bytes(LockRecord::kSize, 0), RecordFault::kdf},
      {"one byte short", Bytes(good.begin(), good.end() - 1), RecordFault::length},
      {"one byte long",
       [&] {
         Bytes b(good.begin(), good.end());
         b.push_back(0);
         return b;
       }(),
       RecordFault::length},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_lock_record(c.bytes).fault, c.fault) << c.what;
    if (c.fault != RecordFault::none) {
      EXPECT_FALSE(describe(c.fault).empty());
    }
  }
}

// A record asking for 4 GiB is refused before anything is allocated: the peak memory of a child
// that tries to open it grows by less than 16 MiB.
TEST(Seal, AHostileRecordCostsNoMemory) {
  // keys() is called before the fork, so the memory for making the shared lock is spent in the
  // parent and not counted in the child. 4 << 20 KiB is 4 GiB.
  LockRecord hostile = keys().lock.record();
  hostile.params.memlimit_kib = 4u << 20;
  // A process's peak memory never goes down, so it is measured in a child of its own. Should the
  // child be killed for its memory, the parent sees a failed status and the other tests go on.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const LockKey::Outcome outcome = LockKey::open("pw1", hostile).outcome;
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Both the refusal and the small growth must hold for status 0. _exit leaves without running
    // the exit handlers or flushing the output buffers inherited from the parent.
    const bool small = after.ru_maxrss - before.ru_maxrss < 16 * 1024;  // KiB
    ::_exit(outcome == LockKey::Outcome::refused && small ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A codec writes through a SealingSink and a decoder reads through an OpenedSource, as the walks
// do: the bytes are those of sealing the packed data whole, and a damaged chunk ends what the
// decoder gets there, the source naming the chunk.
TEST(Seal, CodecsWriteAndReadSealedDataAsStreams) {
  const KeyChain& chain = keys().chain;
  for (const AlgoCode code : {AlgoCode::huffman, AlgoCode::lzss, AlgoCode::cipher, AlgoCode::lzw}) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 3 * kChunk + 11}) {
      SCOPED_TRACE(std::to_string(flag_bits(code)) + " " + std::to_string(size));
      const Bytes content = testdata::make_data(testdata::Kind::kText, size, 5);
      const std::uint32_t plain_size = static_cast<std::uint32_t>(size);
      // The reference: the same content packed without sealing. The inner block ends the writer,
      // which flushes, before packed is used.
      Bytes packed;
      {
        STREAM_READ in(content);
        STREAM_WRITE out(packed);
        ASSERT_TRUE(make_codec(code, Direction::packing)->run_on(in, out, plain_size).ok());
      }
      const FileSealer sealer(chain, {"s/f", plain_size}, flag_bits(code), fixed_random({counting(0x70, 16)}));
      Bytes stored;
      Checksum stored_sum;
      {
        STREAM_WRITE file(stored);
        // Order matters here. The codec's writer must be gone, its buffer flushed into the sink,
        // before finish seals the last chunk, and the file writer must outlive the sink to take
        // those bytes.
        SealingSink sink(sealer, file, &stored_sum);
        {
          STREAM_READ in(content);
          STREAM_WRITE out(sink);
          ASSERT_TRUE(make_codec(code, Direction::packing)->run_on(in, out, plain_size).ok());
        }
        sink.finish();
      }
      ASSERT_EQ(stored, sealer.seal_all(packed));
      // The sum is taken over the bytes as stored, prefix and tags included, not over the packed
      // data.
      EXPECT_EQ(stored_sum.value(), Checksum::of(stored));

      const FileOpener opener(chain, {"s/f", plain_size}, std::span(stored).first<kPrefix>());
      const SealedLayout layout = *SealedLayout::of(stored.size());
      auto decode = [&](const Bytes& data, Bytes& out) {
        STREAM_READ raw(std::span<const std::uint8_t>(data).subspan(kPrefix));
        OpenedSource source(opener, layout, raw);
        // The decoder is given the packed length from the layout, so it sees neither prefix nor
        // tags and stops where the packed data end.
        STREAM_READ in(source, layout.packed);
        STREAM_WRITE sink(out);
        const CodecResult result = make_codec(code, Direction::unpacking)->run_on(in, sink, plain_size);
        sink.flush();
        // Asked after the decoder is done. It also has to report damage in a chunk the decoder
        // never needed, so a good decoding result alone does not prove the entry intact.
        const SealFault fault = source.finish();
        return std::make_pair(result.ok(), fault);
      };
      Bytes out;
      const auto [decoded, fault] = decode(stored, out);
      EXPECT_TRUE(decoded);
      EXPECT_TRUE(fault.ok()) << fault.message();
      EXPECT_EQ(out, content);

      // The last chunk damaged: named, whether or not the decoder got far enough to notice.
      Bytes damaged = stored;
      // The last stored byte is part of the last chunk's tag, so this works for the empty entry
      // too, where that chunk is number 0.
      damaged.back() ^= 1;
      Bytes partial;
      const auto [_, damage] = decode(damaged, partial);
      EXPECT_EQ(damage.kind, SealFault::Kind::chunk);
      EXPECT_EQ(damage.chunk, layout.chunks - 1);
    }
  }
}

}  // namespace
}  // namespace vorc
