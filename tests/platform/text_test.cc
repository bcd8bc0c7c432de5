// The strict UTF-8 / UTF-16 converter on tables of valid and invalid input.
#include <string>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

// One row for the direction UTF-8 to UTF-16. The texts are string objects, not plain pointers, so
// that a row can carry its length and hold a nul in the middle.
struct Utf8Case {
  const char* pszName;
  std::string strUtf8;
  bool bOk;
  std::u16string strUtf16;  // expected when bOk
};

// The valid rows sit on both sides of each change of length: DF BF is U+07FF, the last code point
// in two bytes, and E0 A0 80 is U+0800, the first in three. Each valid row is also converted back.
TEST(TextTest, Utf8ToUtf16Table) {
  const Utf8Case cases[] = {
      {"empty", "", true, u""},
      {"ascii", "abc/123", true, u"abc/123"},
      {"embedded nul", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
      {"two bytes", "\xC3\xA9", true, u"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", true, u"\u20AC"},
      {"largest two-byte", "\xDF\xBF", true, u"\u07FF"},
      {"smallest three-byte", "\xE0\xA0\x80", true, u"\u0800"},
      {"last before surrogates", "\xED\x9F\xBF", true, u"\uD7FF"},
      {"first after surrogates", "\xEE\x80\x80", true, u"\uE000"},
      {"U+FFFF", "\xEF\xBF\xBF", true, u"\uFFFF"},
      {"smallest four-byte", "\xF0\x90\x80\x80", true, u"\U00010000"},
      {"emoji", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
      {"overlong slash C0 AF", "\xC0\xAF", false, u""},
      {"overlong C1 BF", "\xC1\xBF", false, u""},
      {"overlong three-byte", "\xE0\x80\xAF", false, u""},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false, u""},
      {"encoded high surrogate ED A0 80", "\xED\xA0\x80", false, u""},
      {"encoded low surrogate ED BF BF", "\xED\xBF\xBF", false, u""},
      {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", false, u""},
      {"lead F5", "\xF5\x80\x80\x80", false, u""},
      {"byte FF", "a\xFF", false, u""},
      {"truncated E2 82", "\xE2\x82", false, u""},
      {"truncated four-byte", "\xF0\x9F\x98", false, u""},
      {"lone lead at end", "abc\xC3", false, u""},
      {"unexpected continuation", "a\x80z", false, u""},
      {"lead followed by ascii", "\xC3z", false, u""},
      {"three-byte broken in the middle", "\xE2\x28\xA1", false, u""},
      {"valid text before a fault", "fine \xC3\xA9 then \xC0\xAF", false, u""},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Starts as the opposite of the expected result, so a converter that leaves the flag untouched
    // fails the check on valid and invalid rows alike.
    bool bOk = !c.bOk;
    std::u16string str = Utf8ToUtf16(c.strUtf8, &bOk);
    EXPECT_EQ(bOk, c.bOk);
    // A failure must give an empty string, not the part converted so far: the row with "fine"
    // before C0 AF expects no text at all.
    EXPECT_EQ(str, c.bOk ? c.strUtf16 : u"");
    if (c.bOk) {
      bool bBack = false;
      // A code point has just one valid UTF-8 form, so the way back must give exactly the bytes of
      // the row.
      EXPECT_EQ(Utf16ToUtf8(str, &bBack), c.strUtf8);
      EXPECT_TRUE(bBack);
    }
  }
}

struct Utf16Case {
  const char* pszName;
  std::u16string strUtf16;
  bool bOk;
  std::string strUtf8;
};

// Rows that must fail carry an empty strUtf8, so the same comparison checks both the converted
// text and the empty result of a failure.
TEST(TextTest, Utf16ToUtf8Table) {
  const Utf16Case cases[] = {
      {"empty", u"", true, ""},
      {"ascii", u"dirinfo.json", true, "dirinfo.json"},
      {"bmp", u"\u00E9\u20AC", true, "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", u"\U0001F600", true, "\xF0\x9F\x98\x80"},
      {"lone high at end", std::u16string(u"a") + char16_t(0xD83D), false, ""},
      {"lone high before ascii", std::u16string{char16_t(0xD83D), u'a'}, false, ""},
      {"two highs", std::u16string{char16_t(0xD83D), char16_t(0xD83D)}, false, ""},
      {"lone low", std::u16string{u'a', char16_t(0xDE00)}, false, ""},
      {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, false, ""},
  };
  for (const Utf16Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    bool bOk = !c.bOk;
    EXPECT_EQ(Utf16ToUtf8(c.strUtf16, &bOk), c.strUtf8);
    EXPECT_EQ(bOk, c.bOk);
  }
}

// A view that ends inside a sequence fails even when the bytes after the
// view would complete it.
TEST(TextTest, ReadsOnlyWithinTheInput) {
  // The third byte, AC, stays in memory right behind the two-byte view, so a converter that read
  // past the end would return the euro sign.
  const std::string strEuro = "\xE2\x82\xAC";
  bool bOk = true;
  EXPECT_EQ(Utf8ToUtf16(std::string_view(strEuro.data(), 2), &bOk), u"");
  EXPECT_FALSE(bOk);
  // In UTF-16 this is the pair D83D DE00; the view below covers only the first half.
  const std::u16string strPair = u"\U0001F600";
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(strPair.data(), 1), &bOk), "");
  EXPECT_FALSE(bOk);
  EXPECT_EQ(Utf8ToUtf16("\xC3\xA9"), u"\u00E9");  // the flag is optional
}

}  // namespace
