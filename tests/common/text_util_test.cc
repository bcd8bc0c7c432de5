/*
 * Checks the conversions between UTF-8 and UTF-16, the clean-up and splitting of paths, and the
 * printing of unsigned numbers. Expected normalized paths go through NativeSeparators before they
 * are compared.
 */
#include "common/text_util.h"

#include <gtest/gtest.h>

#include "native_path.h"

namespace {

TEST(TextUtil, ConvertsBothWaysAndRejectsInvalidInput) {
  EXPECT_EQ(Utf8ToWide("a\xC3\xA9\xF0\x9F\x98\x80"), std::u16string(u"a\u00E9\U0001F600"));
  EXPECT_EQ(WideToUtf8(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToWide(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(WideToUtf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(Utf8ToWide("ok\xC0\xAF"), u"");  // overlong: the whole text fails
  // A high surrogate with no low one after it fails the whole text, so the 'a' before it is lost
  // too.
  const char16_t lone[] = {u'a', 0xD800, 0};
  EXPECT_EQ(WideToUtf8(lone), "");
  // A std::string converts up to its first NUL, as a C text would.
  EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), u"ab");
}

// Two neighbouring separators of either kind become one, in a single pass: three leave two (a pair
// and a single), and four also leave two.
TEST(TextUtil, NormalizePathCollapsesSeparatorsPairwise) {
  struct Case {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"C:/Host/bin/", u"C:/Host/bin/"},
      {u"C:\\Host\\bin\\\\", u"C:/Host/bin/"},
      {u"\\\\server\\share\\", u"/server/share/"},
      {u"a///b", u"a//b"},
      {u"a////b", u"a//b"},
      {u"a\\/b", u"a/b"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string s = c.in;
    NormalizePath(s);
    EXPECT_EQ(s, NativeSeparators(c.out)) << WideToUtf8(c.in);
  }
}

TEST(TextUtil, SplitPathAtTheLastSeparator) {
  // The preset values show that a path without a separator leaves both outputs untouched.
  std::string folder = "keep", name = "keep";
  EXPECT_FALSE(SplitPath("c.dat", folder, name));
  EXPECT_EQ(folder, "keep");
  EXPECT_EQ(name, "keep");

  // The separator stays with the folder, so folder plus name gives the path back, and the name may
  // be empty.
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  } cases[] = {
      {"a/b\\c.dat", "a/b\\", "c.dat"},
      {"/123/cfg/a.dat", "/123/cfg/", "a.dat"},
      {"/x/", "/x/", ""},
      {"/", "/", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SplitPath(c.path, folder, name)) << c.path;
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(name, c.name);
  }
}

TEST(TextUtil, ULongToString) {
  EXPECT_EQ(ULongToString(0), "0");
  EXPECT_EQ(ULongToString(7), "7");
  EXPECT_EQ(ULongToString(4294967295u), "4294967295");
}

}  // namespace
