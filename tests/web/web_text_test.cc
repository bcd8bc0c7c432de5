// The text helpers of the web page: what a name becomes in HTML, in a link,
// in a download's header, and how a form body is read.
#include <gtest/gtest.h>

#include <string>

#include "web/web_text.h"

namespace {

using rfsd::AttachmentDisposition;
using rfsd::FormatSize;
using rfsd::FormatStamp;
using rfsd::FormatStampMachine;
using rfsd::HtmlEscape;
using rfsd::ParseForm;
using rfsd::UrlEncode;

// The "&amp;" row shows that text already escaped is escaped again, so a caller must escape
// exactly once. The last row shows that UTF-8 bytes pass through unchanged.
TEST(WebTextTest, HtmlEscapeLeavesNoMarkup) {
  struct Case {
    const char* pszIn;
    const char* pszOut;
  } kCases[] = {
      {"<script>alert(1)", "&lt;script&gt;alert(1)"},
      {"a\"b'c", "a&quot;b&#39;c"},
      {"&amp;", "&amp;amp;"},
      {"plain name.txt", "plain name.txt"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : kCases) EXPECT_EQ(HtmlEscape(c.pszIn), c.pszOut) << c.pszIn;
}

TEST(WebTextTest, UrlEncodeKeepsEveryByteInsideItsValue) {
  // A slash is encoded too, and a space becomes %20 rather than '+', so the result fits any query
  // value.
  EXPECT_EQ(UrlEncode("/1001/a b/"), "%2F1001%2Fa%20b%2F");
  // Left as they are, '&' and '#' would end the value, '+' would read back as a space and '%'
  // would start an escape.
  EXPECT_EQ(UrlEncode("x&name=y#z+%"), "x%26name%3Dy%23z%2B%25");
  EXPECT_EQ(UrlEncode("A-z_0.9~"), "A-z_0.9~");
  // Encoding goes byte by byte with upper-case digits: the two bytes of one accented letter give
  // two escapes.
  EXPECT_EQ(UrlEncode("\xc3\xa9\""), "%C3%A9%22");
}

TEST(WebTextTest, FormBodiesDecodePlusAsSpace) {
  auto form = ParseForm("uin=1001&password=a+b%2Bc%26d&token=t");
  ASSERT_TRUE(form);
  // A plain '+' turns into a space while %2B stays a plus, and %26 gives an '&' that does not
  // split the field. Splitting therefore has to come before decoding.
  EXPECT_EQ(form->at("password"), "a b+c&d");
  EXPECT_EQ(form->at("uin"), "1001");
  // A repeated key refuses the whole form; neither value is picked.
  EXPECT_FALSE(ParseForm("token=a&token=b")) << "two values for one key";
  EXPECT_FALSE(ParseForm("name=%zz")) << "a bad escape";
  // What a link of the page carries reads back the same.
  auto link = ParseForm("dir=" + UrlEncode("/1/a+b c/") + "&name=" + UrlEncode("x+y"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->at("dir"), "/1/a+b c/");
  EXPECT_EQ(link->at("name"), "x+y");
}

TEST(WebTextTest, AttachmentNamesCannotBreakTheHeader) {
  EXPECT_EQ(AttachmentDisposition("notes.txt"), "attachment; filename=\"notes.txt\"; filename*=UTF-8''notes.txt");
  // The quoted name puts '_' for the quote, the backslash and the percent sign; the filename* form
  // keeps them as escapes, so the real name is not lost.
  EXPECT_EQ(AttachmentDisposition("a\"b\\c%.txt"),
            "attachment; filename=\"a_b_c_.txt\"; filename*=UTF-8''a%22b%5Cc%25.txt");
  // The four bytes C3 A9 0D 0A become four underscores, one per byte. A raw CR LF would end the
  // header line; the semicolon may stay because it is inside the quotes.
  EXPECT_EQ(AttachmentDisposition("\xc3\xa9\r\n;x"),
            "attachment; filename=\"____;x\"; filename*=UTF-8''%C3%A9%0D%0A%3Bx");
}

TEST(WebTextTest, StampsAndSizesAsPeopleReadThem) {
  EXPECT_EQ(FormatStamp(0), "1970-01-01 00:00:00 UTC");
  // The stamp counts seconds since 1970: 20813 full days and 21600 seconds, which is 06:00.
  EXPECT_EQ(FormatStamp(1798264800), "2026-12-26 06:00:00 UTC");
  EXPECT_EQ(FormatStampMachine(1798264800), "2026-12-26T06:00:00Z");
  // The rows sit on the unit borders: 1023 is still bytes, and 1536 / 1024 gives 1.5 KiB. PiB is
  // the largest unit, so the greatest 64-bit value rounds to 16384.0 PiB.
  struct Case {
    uint64_t nBytes;
    const char* pszText;
  } kCases[] = {{0, "0 bytes"},
                {1, "1 byte"},
                {1023, "1023 bytes"},
                {1024, "1.0 KiB"},
                {1536, "1.5 KiB"},
                {1048576, "1.0 MiB"},
                {1073741824, "1.0 GiB"},
                {uint64_t{1} << 50, "1.0 PiB"},
                {~uint64_t{0}, "16384.0 PiB"}};
  for (const Case& c : kCases) EXPECT_EQ(FormatSize(c.nBytes), c.pszText) << c.nBytes;
}

}  // namespace
