/*
 * Checks the parsers and path rules for text that comes from outside, mostly with tables of
 * accepted and refused inputs. The decoders give an empty optional for bad input, while
 * CheckDirPath and CheckFileName give an empty string for a good path and a message for a bad one,
 * so a "not equal to empty" check there means refused.
 */
#include <gtest/gtest.h>

#include "store_paths.h"
#include "wire_text.h"

namespace rfsd {
namespace {

TEST(WireText, PercentDecode) {
  // nullopt marks malformed input: an escape needs two hex digits after its percent sign. A plus
  // stays a plus.
  const struct {
    const char* pszIn;
    std::optional<std::string> expected;
  } cases[] = {
      {"abc", "abc"},
      {"%2Fa%20b%26", "/a b&"},
      {"a+b", "a+b"},
      {"%e4%b8%ad", "\xe4\xb8\xad"},
      {"%00", std::string(1, '\0')},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%G0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.pszIn), c.expected) << c.pszIn;
}

TEST(WireText, ParseQuery) {
  auto query = ParseQuery("uin=7&dir_path=%2Fa%2F&name=&flag&&option=x%26y");
  ASSERT_TRUE(query);
  EXPECT_EQ((*query)["uin"], "7");
  EXPECT_EQ((*query)["dir_path"], "/a/");
  EXPECT_EQ((*query)["name"], "");
  EXPECT_EQ((*query)["flag"], "");
  EXPECT_EQ((*query)["option"], "x&y");
  // The empty part between the two & adds no entry, and "flag" without = counts as an empty value.
  EXPECT_EQ(query->size(), 5u);
  // A repeated key refuses the whole query, so neither value can win silently.
  EXPECT_FALSE(ParseQuery("uin=7&uin=8"));
  EXPECT_FALSE(ParseQuery("name=%zz"));
  EXPECT_TRUE(ParseQuery("")->empty());
}

TEST(WireText, ParseUin) {
  EXPECT_EQ(ParseUin("7"), 7u);
  EXPECT_EQ(ParseUin("4294967295"), 4294967295u);
  // 4294967296 is 2^32, one more than 32 bits hold. Leading zeros, signs and blanks are refused,
  // which leaves one spelling per number.
  for (const char* psz : {"", "0", "007", "4294967296", "-1", "+1", "1x", " 1", "99999999999"}) {
    EXPECT_FALSE(ParseUin(psz)) << psz;
  }
}

TEST(WireText, Utf8) {
  for (const char* psz : {"", "abc", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"}) EXPECT_TRUE(IsValidUtf8(psz)) << psz;
  // In order: a byte UTF-8 never uses, a lead byte without its continuation, two overlong forms of
  // '/', a surrogate, a code point past U+10FFFF and a lone continuation byte.
  for (const char* psz : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"}) {
    EXPECT_FALSE(IsValidUtf8(psz)) << psz;
  }
}

TEST(WireText, LogTextEscapesOutsideBytes) {
  EXPECT_EQ(LogText("a b/c"), "a b/c");
  // The length is given because the text holds a zero byte. The backslash is escaped as well, so a
  // logged \x0a can only stand for a real line break.
  EXPECT_EQ(LogText(std::string("x\n\0\\\xff", 5)), "x\\x0a\\x00\\x5c\\xff");
  EXPECT_EQ(LogText(std::string(300, 'a')), std::string(200, 'a') + "...");
}

TEST(StorePaths, AcceptedPaths) {
  for (const char* psz : {"/", "/1234/", "/1234/save/", "/1234/a b/\xe4\xb8\xad/", "/1/.hidden/", "/1/.../"}) {
    EXPECT_EQ(CheckDirPath(psz), "") << psz;
  }
  std::string strDeep = "/";
  for (size_t i = 0; i < kMaxFolderDepth; ++i) strDeep += "d/";
  EXPECT_EQ(CheckDirPath(strDeep), "");
  // One folder beyond the limit is enough to be refused.
  EXPECT_NE(CheckDirPath(strDeep + "d/"), "");
  for (const char* psz : {"a.dat", ".a", "a b", "\xe4\xb8\xad.txt", "...", "a%b"}) EXPECT_EQ(CheckFileName(psz), "") << psz;
  EXPECT_EQ(CheckFileName(std::string(255, 'n')), "");
  EXPECT_NE(CheckFileName(std::string(256, 'n')), "");
}

TEST(StorePaths, RefusedPaths) {
  // The pair c2 85 is valid UTF-8 for the control character U+0085, so it tests the control check
  // and not the encoding check.
  const char* dirs[] = {"", "1234/", "/1234", "//", "/1234//a/", "/../", "/1234/../", "/./", "/1234/./",
                        "/a\\b/", "/a\x01/", "/a\x7f/", "/\xc2\x85/", "/\xff/"};
  for (const char* psz : dirs) EXPECT_NE(CheckDirPath(psz), "") << psz;
  // As a plain C string this would end at the zero byte and test "/a" instead.
  EXPECT_NE(CheckDirPath(std::string("/a\0b/", 5)), "");
  const char* names[] = {"", ".", "..", "a/b", "a\\b", "a\tb", "\x1b", "\xc3"};
  for (const char* psz : names) EXPECT_NE(CheckFileName(psz), "") << psz;
  EXPECT_NE(CheckFileName(std::string("a\0", 2)), "");
  EXPECT_EQ(CheckDirPath("/1234/../"), "folder name in dir_path may not be . or ..");
}

TEST(StorePaths, FolderChainAndParent) {
  EXPECT_EQ(FolderChain("/"), (std::vector<std::string>{"/"}));
  EXPECT_EQ(FolderChain("/a/b/"), (std::vector<std::string>{"/", "/a/", "/a/b/"}));
  EXPECT_EQ(ParentFolder("/a/b/"), "/a/");
  EXPECT_EQ(ParentFolder("/a/"), "/");
  EXPECT_EQ(ParentFolder("/"), "");
}

}  // namespace
}  // namespace rfsd
