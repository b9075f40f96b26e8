// Aliases of long names: each fits the header (at most 63 bytes), keeps a readable prefix cut
// between characters and the name's extension, differs from every sibling's name and alias,
// and is never a name the format or the program gives a meaning to.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "packfile/alias.h"
#include "support/utf8.h"

namespace vorc {
namespace {

// What every alias must be; empty when it is, otherwise what is wrong.
std::string alias_fault(const std::string& name, const std::string& alias) {
  if (alias.empty() || alias.size() > 63) return "length " + std::to_string(alias.size());
  if (alias == "." || alias == ".." || alias == "[destroyed]") return "a reserved name";
  if (alias.find('/') != std::string::npos || alias.find('\0') != std::string::npos) return "a / or a zero byte";
  const std::size_t tilde = alias.rfind('~');
  if (tilde == std::string::npos || tilde + 9 > alias.size()) return "no ~ and hash";
  for (std::size_t i = tilde + 1; i < tilde + 9; ++i) {
    if (std::string("0123456789abcdef").find(alias[i]) == std::string::npos) return "a hash that is not hex";
  }
  if (name.compare(0, tilde, alias, 0, tilde) != 0) return "a prefix that is not the name's";
  const std::string extension = alias.substr(tilde + 9);
  if (name.size() < extension.size() ||
      name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
    return "an extension that is not the name's";
  }
  return {};
}

std::string repeat(const std::string& unit, std::size_t bytes) {
  std::string s;
  while (s.size() + unit.size() <= bytes) s += unit;
  return s;
}

TEST(Alias, OnlyNamesOf64To255BytesNeedOne) {
  EXPECT_FALSE(needs_alias(std::string(63, 'a')));
  EXPECT_TRUE(needs_alias(std::string(64, 'a')));
  EXPECT_TRUE(needs_alias(std::string(255, 'a')));
  EXPECT_FALSE(needs_alias(std::string(256, 'a')));
}

TEST(Alias, EachNameGetsAValidAlias) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    const char* what;
    std::string name;
    std::string extension;  // what the alias ends with
  };
  const Case cases[] = {
      {"64 bytes", std::string(60, 'a') + ".txt", ".txt"},
      {"100 bytes", std::string(96, 'b') + ".pdf", ".pdf"},
      {"255 bytes", std::string(251, 'c') + ".tgz", ".tgz"},
      {"no extension", std::string(100, 'd'), ""},
      {"the last extension only", std::string(90, 'e') + ".tar.gz", ".gz"},
      {"an extension of 10 bytes", std::string(90, 'f') + ".abcdefghij", ".abcdefghij"},
      {"an extension of 11 bytes is none", std::string(90, 'g') + ".abcdefghijk", ""},
      {"a dot name has no extension", std::string(1, '.').append(90, 'h'), ""},
      {"two-byte characters cut at the limit", repeat(e_acute, 100), ""},
      {"three-byte characters cut at the limit", repeat(euro, 100) + ".md", ".md"},
      {"four-byte characters cut at the limit", std::string(1, 'x').append(repeat(emoji, 120)), ""},
      {"invalid UTF-8 cut at a byte", std::string(100, '\xFF') + ".bin", ".bin"},
      {"a character cut by the limit before invalid bytes", std::string(52, 'i') + euro + std::string(20, '\x80'), ""},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> names = header_names({c.name});
    ASSERT_EQ(names.size(), 1u);
    const std::string& alias = names[0];
    EXPECT_EQ(alias_fault(c.name, alias), "") << c.what << ": " << alias;
    EXPECT_TRUE(alias.ends_with(c.extension)) << c.what << ": " << alias;
    if (!c.extension.empty()) {
      EXPECT_EQ(alias.size() - c.extension.size() - 9, alias.rfind('~')) << c.what;
    } else {
      EXPECT_EQ(alias.rfind('~'), alias.size() - 9) << c.what << ": the hash ends it";
    }
    // The prefix is whole characters where the name is UTF-8, and as long as fits: one more
    // character (or byte) would pass 63.
    const std::string prefix = alias.substr(0, alias.rfind('~'));
    for (std::size_t at = 0; at < prefix.size();) {
      const std::size_t n = utf8_length(std::string_view(prefix).substr(at));
      const std::size_t in_name = utf8_length(std::string_view(c.name).substr(at));
      EXPECT_EQ(n, in_name) << c.what << ": a character cut at " << at;
      at += std::max<std::size_t>(n, 1);
    }
    const std::size_t next = std::max<std::size_t>(1, utf8_length(std::string_view(c.name).substr(prefix.size())));
    EXPECT_GT(alias.size() + next, 63u) << c.what << ": the prefix could be longer";
    EXPECT_EQ(header_names({c.name}), names) << c.what << ": the same name gives the same alias";
  }
}

TEST(Alias, ShortNamesStayAndSiblingsGetDistinctAliases) {
  const std::string shared = std::string(80, 's');
  const std::vector<std::string> names = {"a.txt", shared + "1.txt", std::string(63, 'm'), shared + "2.txt",
                                          shared + "3.txt"};
  const std::vector<std::string> header = header_names(names);
  ASSERT_EQ(header.size(), names.size());
  EXPECT_EQ(header[0], "a.txt");
  EXPECT_EQ(header[2], std::string(63, 'm'));
  const std::set<std::string> distinct(header.begin(), header.end());
  EXPECT_EQ(distinct.size(), names.size());
  for (const std::size_t i : {1u, 3u, 4u}) EXPECT_EQ(alias_fault(names[i], header[i]), "") << header[i];
}

TEST(Alias, ASiblingNamedLikeAnAliasKeepsItsName) {
  const std::string long_name = std::string(120, 'q') + ".log";
  // The aliases the long name gets when the earlier ones are taken by siblings: the hash's low
  // bits, its high bits, then a counter.
  std::vector<std::string> taken;
  std::vector<std::string> aliases;
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> names = taken;
    names.push_back(long_name);
    const std::vector<std::string> header = header_names(names);
    for (std::size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(header[k], taken[k]) << "a real name changed";
    const std::string& alias = header.back();
    EXPECT_EQ(alias_fault(long_name, alias), "") << alias;
    for (const std::string& t : taken) EXPECT_NE(alias, t);
    aliases.push_back(alias);
    taken.push_back(alias);
  }
  // The order of the siblings does not matter: a real name is never given up for an alias.
  const std::vector<std::string> after = header_names({long_name, aliases[0]});
  EXPECT_EQ(after[1], aliases[0]);
  EXPECT_EQ(after[0], aliases[1]);
}

}  // namespace
}  // namespace vorc
