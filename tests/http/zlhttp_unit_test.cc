// The pure helpers of the HTTP library: scheme defaulting, host keys, the
// request header lines, setting numbers and the parsing of answer header lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_response.h"
#include "http_settings.h"
#include "http_url.h"

namespace zlhttp {
namespace {

TEST(ResolveRequestUrl, DefaultsTheSchemeByHostAndSetting) {
  struct Case {
    const char* pszUrl;
    const char* pszSetting;
    const char* pszExpected;
  };
  const Case kCases[] = {
      {"127.0.0.1:8080/zt/x?uin=7", "", "http://127.0.0.1:8080/zt/x?uin=7"},
      {"127.200.3.4/zt", "", "http://127.200.3.4/zt"},
      {"localhost:9000/zt", "", "http://localhost:9000/zt"},
      {"LocalHost/zt", "", "http://LocalHost/zt"},
      {"[::1]:9000/zt", "", "http://[::1]:9000/zt"},
      {"127.0.0.1", "", "http://127.0.0.1"},
      {"store.example.net/zt", "", "https://store.example.net/zt"},
      {"128.0.0.1/zt", "", "https://128.0.0.1/zt"},
      {"127.0.0.1.example.net/zt", "", "https://127.0.0.1.example.net/zt"},
      {"localhost.example.net/zt", "", "https://localhost.example.net/zt"},
      {"127.0.0.256/zt", "", "https://127.0.0.256/zt"},
      {"[::2]:9000/zt", "", "https://[::2]:9000/zt"},
      {"10.0.0.1:80/zt", "", "https://10.0.0.1:80/zt"},
      {"store.example.net/zt", "http", "http://store.example.net/zt"},
      {"127.0.0.1/zt", "https", "https://127.0.0.1/zt"},
      {"127.0.0.1/zt", "HTTPS", "https://127.0.0.1/zt"},
      {"store.example.net/zt", "ftp", "https://store.example.net/zt"},
      {"http://store.example.net/zt", "https", "http://store.example.net/zt"},
      {"https://127.0.0.1/zt", "", "https://127.0.0.1/zt"},
      {"127.0.0.1:9/q?next=https://x", "", "http://127.0.0.1:9/q?next=https://x"},
      {"//127.0.0.1/zt", "", "http://127.0.0.1/zt"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ResolveRequestUrl(c.pszUrl, c.pszSetting), c.pszExpected)
        << c.pszUrl << " with setting '" << c.pszSetting << "'";
  }
}

TEST(HostKeyOf, NamesSchemeAndAuthorityInLowerCase) {
  struct Case {
    const char* pszUrl;
    const char* pszExpected;
  };
  const Case kCases[] = {
      {"http://127.0.0.1:8080/zt/x?uin=7", "http://127.0.0.1:8080"},
      {"HTTPS://Store.Example.NET/zt", "https://store.example.net"},
      {"http://h:1?q=1", "http://h:1"},
      {"http://h:1", "http://h:1"},
  };
  for (const Case& c : kCases) EXPECT_EQ(HostKeyOf(c.pszUrl), c.pszExpected) << c.pszUrl;
}

// An empty value has two spellings in the result: "cookie;" stands for a header sent empty,
// "Expect:" for a generated header that is removed. Swapping them would change what goes out.
TEST(BuildRequestHeaderLines, TurnsTheBlockIntoOneEntryPerHeader) {
  struct Case {
    const char* pszName;
    const char* pszBlock;
    bool bPost;
    std::vector<std::string> vecExpected;
  };
  // The first row has a header without a value in mid-block, the second has values of a single
  // space, which count as empty too. The content type of a post is added only if the block brings
  // none, and the name is compared without regard to case.
  const Case kCases[] = {
      {"store block", "cookie: K\r\nExpect:\r\nZeltoAuthKey: K", false,
       {"cookie: K", "Expect:", "ZeltoAuthKey: K"}},
      {"empty values are sent, generated ones removed", "cookie: \r\nExpect: \r\nZeltoAuthKey:",
       false, {"cookie;", "Expect:", "ZeltoAuthKey;"}},
      {"post gets a content type", nullptr, true, {"Content-Type: application/octet-stream"}},
      {"post keeps its own content type", "content-type: text/plain", true,
       {"content-type: text/plain"}},
      {"blank, nameless and malformed lines skipped",
       "X-A: 1\r\n\r\nno colon\r\n: value\r\nBad Name: x\r\nX-B:  2  ", false,
       {"X-A: 1", "X-B: 2"}},
      {"any CR or LF ends a line", "X-A: 1\rX-B: 2\nX-C: 3\r\n", false,
       {"X-A: 1", "X-B: 2", "X-C: 3"}},
      {"colon inside the value kept", "X-Url: http://h:1/p", false, {"X-Url: http://h:1/p"}},
      {"empty block", "", false, {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(BuildRequestHeaderLines(c.pszBlock, c.bPost), c.vecExpected) << c.pszName;
  }
}

// The arguments after the text are the fallback 77 and the inclusive range 1 to 1000. Thus 1000 is
// taken and 1001 gives 77, as does text with a sign, a leading space or a unit. The twenty-digit
// value exceeds 64 bits and must fall back too, not wrap into the range.
TEST(ParseSettingNumber, AcceptsOnlyDecimalsInRange) {
  struct Case {
    const char* pszValue;
    uint32_t nExpected;
  };
  const Case kCases[] = {
      {nullptr, 77}, {"", 77}, {"250", 250}, {"1", 1},   {"0", 77},     {"-5", 77},
      {"12ms", 77},  {" 9", 77}, {"1000", 1000}, {"1001", 77}, {"99999999999999999999", 77},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ParseSettingNumber(c.pszValue, 77, 1, 1000), c.nExpected)
        << (c.pszValue ? c.pszValue : "(null)");
  }
}

// The second status line starts a new answer and drops the headers before it, hence no value for
// x-interim.
TEST(ZLHttpResponse, HeaderLinesMatchAnyCaseLastValueTrimmed) {
  ZLHttpResponse oResponse;
  for (const char* pszLine :
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "Content-Length:  10 \r\n", "X-Dup: a\r\n", "x-dup: b\r\n", "error:\r\n",
        "no colon here\r\n", "\r\n"}) {
    oResponse.AddHeaderLine(pszLine);
  }
  struct Case {
    const char* pszName;
    std::optional<std::string> strValue;
  };
  const Case kCases[] = {
      {"content-length", "10"}, {"CONTENT-LENGTH", "10"}, {"x-dup", "b"},
      {"error", ""},            {"x-interim", std::nullopt}, {"absent", std::nullopt},
  };
  for (const Case& c : kCases) {
    // A null pointer means the header is absent, an empty string that it came without a value. The
    // optional keeps the two apart and compares text, not addresses.
    const char* pszValue = oResponse.FindHeader(c.pszName);
    EXPECT_EQ(pszValue ? std::optional<std::string>(pszValue) : std::nullopt, c.strValue)
        << c.pszName;
  }
}

// A status line resets the flag: after the interim answer's empty line, "HTTP/1.1 200 OK" makes
// the head incomplete again until its own empty line arrives.
TEST(ZLHttpResponse, HeadIsCompleteOnlyAfterTheEmptyLineOfTheLastAnswer) {
  struct Case {
    const char* pszName;
    std::vector<const char*> vecLines;
    bool bComplete;
  };
  const Case kCases[] = {
      {"whole head", {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"}, true},
      {"bare line feeds", {"HTTP/1.1 200 OK\n", "\n"}, true},
      {"no empty line", {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"}, false},
      {"status line only", {"HTTP/1.1 200 OK\r\n"}, false},
      {"interim answer only", {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"}, false},
      {"interim then final", {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, true},
  };
  for (const Case& c : kCases) {
    ZLHttpResponse oResponse;
    for (const char* pszLine : c.vecLines) oResponse.AddHeaderLine(pszLine);
    EXPECT_EQ(oResponse.bHeadComplete, c.bComplete) << c.pszName;
  }
  // Whatever the empty line did to the flag, Clear must leave it false, so that a reused response
  // does not start out complete.
  ZLHttpResponse oCleared;
  oCleared.AddHeaderLine("\r\n");
  oCleared.Clear();
  EXPECT_FALSE(oCleared.bHeadComplete);
}

}  // namespace
}  // namespace zlhttp
