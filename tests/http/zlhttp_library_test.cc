// Behaviour of the real ZLHttp.so, loaded by path, against loopback servers.
#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "digest/repr_digest.h"
#include "test_http_server.h"
#include "zlhttp_loader.h"

namespace zlhttptest {
namespace {

using roamtest::RawHttpServer;
using roamtest::RecordedRequest;
using roamtest::TestHttpServer;
using roamtest::TestResponse;

class HttpLibraryTest : public testing::Test {
 protected:
  // Returns the request id, or 0 if the start was rejected. The final 1 sets no bound on the
  // answer body. The probe must outlive the request, since its callable reports back to it.
  uint32_t Get(const std::string& strUrl, RequestProbe& oProbe, const char* pszHeaders = "") {
    return api.pfnGet(strUrl.c_str(), pszHeaders, oProbe.Callable(), ZLHttpCallback(), 1);
  }
  // The length travels separately from the pointer, so bodies may contain zero bytes.
  uint32_t Post(const std::string& strUrl, const std::string& strBody, RequestProbe& oProbe,
                const char* pszHeaders = "") {
    return api.pfnPost(strUrl.c_str(), pszHeaders,
                       reinterpret_cast<const uint8_t*>(strBody.data()),
                       static_cast<uint32_t>(strBody.size()), oProbe.Callable(),
                       ZLHttpCallback(), 1);
  }

  // A reference to the table of library functions, shared between tests, so counters inside the
  // library run on from one test to the next.
  const ZLHttpApi& api = ZLHttpApi::Get();
  // GoogleTest builds a new fixture for each test, so request and connection counts on the server
  // start from zero.
  TestHttpServer server;
};

// ---- round trips -------------------------------------------------------------

struct RoundTripCase {
  const char* pszName;
  bool bPost;
  std::string strRequestBody;
  int nStatus;
  std::string strResponseBody;
};

TEST_F(HttpLibraryTest, RoundTripCarriesMethodTargetHeadersAndBodies) {
  // Binary bodies are built with an explicit length, because a plain literal would end at its
  // first zero byte.
  const RoundTripCase kCases[] = {
      {"get 200", false, "", 200, "hello"},
      {"get 404 with body", false, "", 404, "not here"},
      {"get 500 empty", false, "", 500, ""},
      {"post binary", true, std::string("a\0b\xff\r\n", 6), 200, std::string("\0\x01z", 3)},
      {"post empty", true, "", 200, "ok"},
  };
  for (const RoundTripCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    TestResponse oAnswer;
    oAnswer.nStatus = c.nStatus;
    oAnswer.strBody = c.strResponseBody;
    oAnswer.vecHeaders = {{"X-Reply", "yes"}};
    server.Respond("/echo", oAnswer);
    // The server keeps its records across the cases, so the check below looks for exactly one more
    // and not for a fixed number.
    size_t nBefore = server.RequestCount();

    // Asks for one header under three spellings, to show that lookup ignores case, and for
    // "error", which must be absent: a 404 or 500 is a complete answer, not a failed exchange.
    RequestProbe oProbe({"x-reply", "X-REPLY", "X-Reply", "error"});
    std::string strUrl = server.Url("/echo?a=1&b=x%20y");
    uint32_t nId = c.bPost ? Post(strUrl, c.strRequestBody, oProbe, "X-Test: 1")
                           : Get(strUrl, oProbe, "X-Test: 1");
    ASSERT_NE(nId, 0u);
    ASSERT_TRUE(oProbe.WaitDone());
    EXPECT_EQ(oProbe.Code(), c.nStatus);
    EXPECT_EQ(oProbe.Body(), c.strResponseBody);
    EXPECT_EQ(oProbe.Header("x-reply"), "yes");
    EXPECT_EQ(oProbe.Header("X-REPLY"), "yes");
    EXPECT_EQ(oProbe.Header("X-Reply"), "yes");
    EXPECT_EQ(oProbe.Header("error"), std::nullopt);

    std::vector<RecordedRequest> vecSeen = server.Requests();
    ASSERT_EQ(vecSeen.size(), nBefore + 1);
    const RecordedRequest& oSeen = vecSeen.back();
    EXPECT_EQ(oSeen.strMethod, c.bPost ? "POST" : "GET");
    // The query must arrive byte for byte, with %20 neither decoded nor encoded a second time.
    EXPECT_EQ(oSeen.strTarget, "/echo?a=1&b=x%20y");
    EXPECT_EQ(oSeen.Header("X-Test"), "1");
    EXPECT_EQ(oSeen.strBody, c.strRequestBody);
    if (c.bPost) {
      // An empty POST must still announce its length, as "0".
      EXPECT_EQ(oSeen.Header("Content-Length"), std::to_string(c.strRequestBody.size()));
      EXPECT_EQ(oSeen.Header("Content-Type"), "application/octet-stream");
    }
  }
}

TEST_F(HttpLibraryTest, PostBodyIsCopiedAtStart) {
  server.Respond("/up", TestResponse{});
  auto pBody = std::make_unique<std::string>(100000, 'q');
  RequestProbe oProbe;
  ASSERT_NE(Post(server.Url("/up"), *pBody, oProbe), 0u);
  // Overwritten and then freed while the request may still be on its way. A library that kept the
  // caller's pointer would send 'X' bytes or read freed memory.
  pBody->assign(pBody->size(), 'X');
  pBody.reset();
  ASSERT_TRUE(oProbe.WaitDone());
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].strBody, std::string(100000, 'q'));
}

TEST_F(HttpLibraryTest, StartRejectsMissingUrlOrBody) {
  RequestProbe oProbe;
  EXPECT_EQ(api.pfnGet(nullptr, "", oProbe.Callable(), ZLHttpCallback(), 1), 0u);
  EXPECT_EQ(api.pfnGet("", "", oProbe.Callable(), ZLHttpCallback(), 1), 0u);
  // A null body with a length of 5 is rejected. An empty body is a different matter: the round
  // trips post one successfully.
  EXPECT_EQ(api.pfnPost(server.Url("/x").c_str(), "", nullptr, 5, oProbe.Callable(),
                        ZLHttpCallback(), 1),
            0u);
  // The rejected starts kept no copy of the callable.
  ZLHttpCallback oCallable = oProbe.Callable();
  EXPECT_EQ(api.pfnGet(nullptr, "", oCallable, ZLHttpCallback(), 1), 0u);
  // The one reference left is the local oCallable, so a rejected start must let go of whatever it
  // took.
  EXPECT_EQ(oCallable.Get()->RefCount(), 1);
}

// Ids grow from one start to the next, and 0 is left to mean a rejected start. The accessors
// answer a null handle with 0 or null.
TEST_F(HttpLibraryTest, IdsIncreaseAndAccessorsTolerateNullHandle) {
  server.Respond("/a", TestResponse{});
  RequestProbe oFirst, oSecond;
  uint32_t nFirst = Get(server.Url("/a"), oFirst);
  uint32_t nSecond = Get(server.Url("/a"), oSecond);
  EXPECT_NE(nFirst, 0u);
  EXPECT_GT(nSecond, nFirst);
  EXPECT_TRUE(oFirst.WaitDone());
  EXPECT_TRUE(oSecond.WaitDone());
  EXPECT_EQ(api.pfnCode(nullptr), 0);
  EXPECT_EQ(api.pfnBody(nullptr), nullptr);
  EXPECT_EQ(api.pfnBodyLen(nullptr), 0u);
  EXPECT_EQ(api.pfnHeader(nullptr, "content-length"), nullptr);
}

// ---- answers as they arrive on the wire ----------------------------------------

struct RawAnswerCase {
  const char* pszName;
  // Sent as it stands, which allows answers that a well-behaved server would not produce.
  std::string strRaw;
  int32_t nCode;
  std::string strBody;
  // In this field and the two after it, nullopt means that the header must be absent, which is
  // different from present but empty.
  std::optional<std::string> strContentLength;
  std::optional<std::string> strPadded;
  std::optional<std::string> strRepeated;
};

TEST_F(HttpLibraryTest, ResponseHeadersAndBodyFollowTheWire) {
  // Padding around a header value is trimmed, and of two headers with the same name the later one
  // wins. An answer that breaks off counts as a failure as a whole: code 0, no body, and not even
  // the headers that did arrive, such as X-Pad in the case with 3 of 10 body bytes.
  const RawAnswerCase kCases[] = {
      {"spacing and repeats",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Pad: \t padded value  \r\n"
       "X-Dup: first\r\nx-dup: second\r\nConnection: close\r\n\r\nhello",
       200, "hello", "5", "padded value", "second"},
      {"no content-length, body until close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcde", 200, "abcde", std::nullopt,
       std::nullopt, std::nullopt},
      {"content-length beside a chunked body: header kept as sent",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, "hello", "10", std::nullopt, std::nullopt},
      {"404 with body", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\nnop",
       404, "nop", "3", std::nullopt, std::nullopt},
      {"cut short: transport failure",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Pad: v\r\nConnection: close\r\n\r\nabc", 0, "",
       std::nullopt, std::nullopt, std::nullopt},
      {"not http at all", "garbage\r\n\r\n", 0, "", std::nullopt, std::nullopt, std::nullopt},
      {"head cut short: transport failure", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pa", 0, "",
       std::nullopt, std::nullopt, std::nullopt},
      {"head cut short after a whole line: transport failure", "HTTP/1.1 200 OK\r\nX-Pad: v\r\n", 0, "",
       std::nullopt, std::nullopt, std::nullopt},
      {"status line only: transport failure", "HTTP/1.1 200 OK\r\n", 0, "", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const RawAnswerCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    RawHttpServer oRaw(c.strRaw);
    RequestProbe oProbe({"content-length", "x-pad", "X-DUP"});
    ASSERT_NE(Get(oRaw.Url("/raw"), oProbe), 0u);
    ASSERT_TRUE(oProbe.WaitDone());
    EXPECT_EQ(oProbe.Code(), c.nCode);
    EXPECT_EQ(oProbe.Body(), c.strBody);
    EXPECT_EQ(oProbe.Header("content-length"), c.strContentLength);
    EXPECT_EQ(oProbe.Header("x-pad"), c.strPadded);
    EXPECT_EQ(oProbe.Header("X-DUP"), c.strRepeated);
  }
}

// The library knows the size once the body is complete, but it must not make up a header the
// server did not send.
TEST_F(HttpLibraryTest, ChunkedAnswerHasNoContentLength) {
  TestResponse oAnswer;
  oAnswer.strBody = "chunked body";
  oAnswer.bChunked = true;
  server.Respond("/chunked", oAnswer);
  RequestProbe oProbe({"content-length"});
  ASSERT_NE(Get(server.Url("/chunked"), oProbe), 0u);
  ASSERT_TRUE(oProbe.WaitDone());
  EXPECT_EQ(oProbe.Code(), 200);
  EXPECT_EQ(oProbe.Body(), "chunked body");
  EXPECT_EQ(oProbe.Header("content-length"), std::nullopt);
}

// A body that does not match the SHA-256 its Repr-Digest names fails like
// a broken exchange, saying why in its "error" header; without the header,
// or with only algorithms the library does not know, the answer is as sent.
TEST_F(HttpLibraryTest, BodyNotMatchingItsDigestFails) {
  // Thirteen bytes with a zero after "stored". A digest computed as if the body were a C string
  // would cover those first six bytes alone and wrongly accept the cases built from
  // MakeReprDigest("stored", 6).
  const std::string strBody("stored\0bytes\xff", 13);
  struct Case {
    const char* pszName;
    std::optional<std::string> strDigest;
    bool bChunked;
    int32_t nCode;
  } cases[] = {
      {"right digest", MakeReprDigest(strBody.data(), strBody.size()), false, 200},
      {"right digest, chunked", MakeReprDigest(strBody.data(), strBody.size()), true, 200},
      {"digest of other bytes", MakeReprDigest("stored", 6), false, 0},
      {"digest of other bytes, chunked", MakeReprDigest("stored", 6), true, 0},
      {"no digest", std::nullopt, false, 200},
      {"unknown algorithm only", std::string("sha-512=:AAAA:"), false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    TestResponse oAnswer;
    oAnswer.strBody = strBody;
    oAnswer.bChunked = c.bChunked;
    if (c.strDigest) oAnswer.vecHeaders.emplace_back("Repr-Digest", *c.strDigest);
    server.Respond("/digest", oAnswer);
    RequestProbe oProbe({"error", "repr-digest"});
    ASSERT_NE(Get(server.Url("/digest"), oProbe), 0u);
    ASSERT_TRUE(oProbe.WaitDone());
    EXPECT_EQ(oProbe.Code(), c.nCode);
    EXPECT_EQ(oProbe.Body(), c.nCode == 200 ? strBody : std::string());
    // After a mismatch "error" is readable while the answer's own Repr-Digest is not, so a caller
    // cannot take parts of the rejected answer for valid ones.
    EXPECT_EQ(oProbe.Header("error"), c.nCode == 200 ? std::nullopt : std::optional<std::string>("digest mismatch"));
    EXPECT_EQ(oProbe.Header("repr-digest"), c.nCode == 200 ? c.strDigest : std::nullopt);
  }
}

// The trailing integer bounds the answer body: a longer or endless answer
// fails (status 0, no body) instead of filling memory.
TEST_F(HttpLibraryTest, AnswerLongerThanTheCallersBoundFails) {
  struct Case {
    const char* pszName;
    // Passed as the trailing integer. Values of 1 and below set no bound, which is why the
    // 5000-byte answers pass with 1, 0 and -5; 1000 admits 1000 bytes and fails 1001.
    int32_t nFlag;
    size_t nBodyBytes;
    bool bChunked;
    bool bEndless;
    int32_t nCode;
  } cases[] = {
      {"exactly the bound", 1000, 1000, false, false, 200},
      {"exactly the bound, chunked", 1000, 1000, true, false, 200},
      {"one byte over, with its length", 1000, 1001, false, false, 0},
      {"one byte over, chunked", 1000, 1001, true, false, 0},
      {"endless", 1000, 300, false, true, 0},
      {"no bound (1)", 1, 5000, false, false, 200},
      {"no bound (0)", 0, 5000, true, false, 200},
      {"no bound (negative)", -5, 5000, false, false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    TestResponse oAnswer;
    oAnswer.strBody.assign(c.nBodyBytes, 'b');
    oAnswer.bChunked = c.bChunked;
    oAnswer.bEndless = c.bEndless;
    server.Respond("/sized", oAnswer);
    RequestProbe oProbe;
    ASSERT_NE(api.pfnGet(server.Url("/sized").c_str(), "", oProbe.Callable(), ZLHttpCallback(), c.nFlag), 0u);
    ASSERT_TRUE(oProbe.WaitDone());
    EXPECT_EQ(oProbe.Code(), c.nCode);
    // A body over the bound is dropped completely and not cut to the first 1000 bytes.
    EXPECT_EQ(oProbe.Body().size(), c.nCode == 200 ? c.nBodyBytes : 0u);
    EXPECT_TRUE(c.nCode != 200 || oProbe.Body() == oAnswer.strBody);
  }
}

TEST_F(HttpLibraryTest, ClosedPortCompletesWithStatusZero) {
  // Takes the port of a server that is then destroyed, which gives a port that was valid a moment
  // ago and has no listener now.
  int nPort = 0;
  {
    TestHttpServer oGone;
    nPort = oGone.Port();
  }
  RequestProbe oProbe({"content-length"});
  ASSERT_NE(Get("http://127.0.0.1:" + std::to_string(nPort) + "/x", oProbe), 0u);
  ASSERT_TRUE(oProbe.WaitDone());
  EXPECT_EQ(oProbe.Code(), 0);
  EXPECT_EQ(oProbe.Body(), "");
  EXPECT_EQ(oProbe.Header("content-length"), std::nullopt);
  EXPECT_EQ(oProbe.Calls(), 1);
}

TEST_F(HttpLibraryTest, UnsupportedSchemeCompletesWithStatusZero) {
  RequestProbe oProbe;
  // The start itself succeeds and returns an id; the unsupported scheme is reported through the
  // completion, like a failed connection.
  ASSERT_NE(Get("file:///etc/hostname", oProbe), 0u);
  ASSERT_TRUE(oProbe.WaitDone());
  EXPECT_EQ(oProbe.Code(), 0);
  EXPECT_EQ(oProbe.Body(), "");
}

TEST_F(HttpLibraryTest, SchemeLessLoopbackUrlGoesOverHttp) {
  server.Respond("/zt/x", TestResponse{200, {}, "plain"});
  RequestProbe oProbe;
  // HostPort() carries no scheme, so the library has to choose one, and the plain server would not
  // understand anything but HTTP.
  ASSERT_NE(Get(server.HostPort() + "/zt/x?uin=7", oProbe), 0u);
  ASSERT_TRUE(oProbe.WaitDone());
  EXPECT_EQ(oProbe.Code(), 200);
  EXPECT_EQ(oProbe.Body(), "plain");
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].strTarget, "/zt/x?uin=7");
}

// ---- request header block -------------------------------------------------------

struct HeaderBlockCase {
  const char* pszName;
  // May be null, which must act like a block without lines.
  const char* pszBlock;
  std::vector<std::string> vecPresent;  // exact request lines
  std::vector<std::string> vecAbsent;   // line beginnings
};

// The request head lines, as the raw server received them, without the
// trailing spaces that some clients put after an empty value.
std::vector<std::string> HeadLines(const std::string& strRequest) {
  std::vector<std::string> vecLines;
  std::string_view strHead(strRequest);
  // Drops the body, so nothing in it can be taken for a header. Without a blank line find gives
  // npos and the whole text is kept.
  strHead = strHead.substr(0, strHead.find("\r\n\r\n"));
  while (!strHead.empty()) {
    // The last line has no break behind it: nEnd is npos, substr takes the rest, and the removal
    // below empties the view and ends the loop. From "POST /hdr HTTP/1.1\r\ncookie: \r\n\r\nbbb"
    // come the lines "POST /hdr HTTP/1.1" and "cookie:".
    size_t nEnd = strHead.find("\r\n");
    std::string_view strLine = strHead.substr(0, nEnd);
    while (!strLine.empty() && strLine.back() == ' ') strLine.remove_suffix(1);
    vecLines.emplace_back(strLine);
    strHead.remove_prefix(nEnd == std::string_view::npos ? strHead.size() : nEnd + 2);
  }
  return vecLines;
}

// The announcement a client makes before a large body, if it makes one:
// libcurl does, WinHTTP never does.
#ifdef _WIN32
const std::vector<std::string> kExpectWhenLarge;
// Used as a prefix, so it rules out an Expect header with whatever value.
const std::vector<std::string> kNoExpectWhenLarge = {"Expect"};
#else
const std::vector<std::string> kExpectWhenLarge = {"Expect: 100-continue"};
const std::vector<std::string> kNoExpectWhenLarge;
#endif

// Takes the first list by value and extends that copy, so the caller's lists stay unchanged.
std::vector<std::string> Joined(std::vector<std::string> vecLines, const std::vector<std::string>& vecMore) {
  vecLines.insert(vecLines.end(), vecMore.begin(), vecMore.end());
  return vecLines;
}

TEST_F(HttpLibraryTest, HeaderBlockLinesBecomeRequestHeaders) {
  // Large enough that the transfer layer would announce it with an Expect
  // header unless the block turns that off.
  const std::string strBody(2 * 1024 * 1024, 'b');
  // An "Expect:" line without a value removes the header instead of sending it empty, whereas
  // "cookie: " without a value is still sent. A lone \r or \n separates headers just as \r\n does,
  // so no break can end up inside a value.
  const HeaderBlockCase kCases[] = {
      {"store block", "cookie: K1\r\nExpect:\r\nZeltoAuthKey: K1",
       {"cookie: K1", "ZeltoAuthKey: K1", "Content-Type: application/octet-stream"},
       {"Expect"}},
      {"store block before any key", "cookie: \r\nExpect:\r\nZeltoAuthKey: ",
       {"cookie:", "ZeltoAuthKey:"}, {"Expect"}},
      {"no Expect line", "X-A: 1", Joined({"X-A: 1"}, kExpectWhenLarge), kNoExpectWhenLarge},
      {"stray breaks never inside a header", "X-A: 1\rX-B: 2\nX-C: 3\r\n\r\n",
       {"X-A: 1", "X-B: 2", "X-C: 3"}, {}},
      {"null block", nullptr, kExpectWhenLarge, kNoExpectWhenLarge},
  };
  RawHttpServer oRaw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  for (const HeaderBlockCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    size_t nBefore = oRaw.Requests().size();
    RequestProbe oProbe;
    ASSERT_NE(api.pfnPost(oRaw.Url("/hdr").c_str(), c.pszBlock,
                          reinterpret_cast<const uint8_t*>(strBody.data()),
                          static_cast<uint32_t>(strBody.size()), oProbe.Callable(),
                          ZLHttpCallback(), 1),
              0u);
    ASSERT_TRUE(oProbe.WaitDone());
    EXPECT_EQ(oProbe.Code(), 200);
    std::vector<std::string> vecRequests = oRaw.Requests();
    ASSERT_EQ(vecRequests.size(), nBefore + 1);
    // The 4 is the length of the blank-line marker itself. What remains is the body, which must be
    // the full 2 MiB whatever the header block did.
    EXPECT_EQ(vecRequests.back().size() - vecRequests.back().find("\r\n\r\n") - 4,
              strBody.size());
    std::vector<std::string> vecLines = HeadLines(vecRequests.back());
    for (const std::string& strLine : c.vecPresent) {
      EXPECT_NE(std::find(vecLines.begin(), vecLines.end(), strLine), vecLines.end()) << strLine;
    }
    for (const std::string& strPrefix : c.vecAbsent) {
      for (const std::string& strLine : vecLines) {
        // rfind with position 0 can match just at the start of the line, so 0 means that the line
        // begins with the forbidden prefix.
        EXPECT_NE(strLine.rfind(strPrefix, 0), 0u) << strLine;
      }
    }
  }
}

// ---- many requests, connections ---------------------------------------------------

TEST_F(HttpLibraryTest, ManyConcurrentRequestsCompleteOnceEachOnOneThread) {
  // Four threads with fifty requests each make 200 slots, far more than the connections allowed to
  // one host, so most of the requests have to queue.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  server.Respond("/many", TestResponse{200, {}, "m"});
  // The library counts connections over the whole process, so earlier tests have already raised
  // the number; the difference is what matters.
  uint64_t nConnectionsBefore = api.pfnConnectionCount();

  // Like the cloud client: the id is stored under a lock that the completion
  // also takes, so a completion must always find its id.
  struct Slot {
    RequestProbe oProbe;
    uint32_t nId = 0;
  };
  std::mutex mtxClient;
  std::atomic<int> nMissingId{0};
  std::vector<std::unique_ptr<Slot>> vecSlots;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    auto pSlot = std::make_unique<Slot>();
    Slot* p = pSlot.get();
    // Runs inside the completion. p is captured by value because the loop variable is gone by
    // then, while the Slot itself stays in place on the heap even if the vector moves its
    // pointers.
    p->oProbe.m_fnInside = [&, p](ZLHTTPRESPONSE) {
      std::lock_guard<std::mutex> lock(mtxClient);
      if (p->nId == 0) ++nMissingId;
    };
    vecSlots.push_back(std::move(pSlot));
  }
  std::vector<std::thread> vecStarters;
  std::set<std::thread::id> setStarterIds;
  for (int t = 0; t < kThreads; ++t) {
    vecStarters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread owns its own range of slots: thread 3 with i = 49 uses 3 * 50 + 49 = 199,
        // the last one.
        Slot& s = *vecSlots[t * kPerThread + i];
        // Held across the start, so a completion that arrives at once waits until nId is stored.
        // This works only if starting a request does not itself wait for a completion; otherwise
        // the two would block each other.
        std::lock_guard<std::mutex> lock(mtxClient);
        s.nId = Get(server.Url("/many"), s.oProbe);
      }
    });
    // Taken before the join, because a joined std::thread no longer reports the id it had.
    setStarterIds.insert(vecStarters.back().get_id());
  }
  for (std::thread& th : vecStarters) th.join();

  std::set<std::thread::id> setCompletionThreads;
  std::set<uint32_t> setIds;
  for (auto& pSlot : vecSlots) {
    ASSERT_NE(pSlot->nId, 0u);
    setIds.insert(pSlot->nId);
    ASSERT_TRUE(pSlot->oProbe.WaitDone());
    EXPECT_EQ(pSlot->oProbe.Code(), 200);
    setCompletionThreads.insert(pSlot->oProbe.Thread());
  }
  // A late second call would show up after a further round trip.
  RequestProbe oLast;
  ASSERT_NE(Get(server.Url("/many"), oLast), 0u);
  ASSERT_TRUE(oLast.WaitDone());
  for (auto& pSlot : vecSlots) EXPECT_EQ(pSlot->oProbe.Calls(), 1);

  EXPECT_EQ(setIds.size(), vecSlots.size());
  EXPECT_EQ(nMissingId.load(), 0);
  // A single thread runs the completions, so callers get them one after another, and it is neither
  // a starting thread nor the test's own.
  ASSERT_EQ(setCompletionThreads.size(), 1u);
  EXPECT_EQ(setStarterIds.count(*setCompletionThreads.begin()), 0u);
  EXPECT_NE(*setCompletionThreads.begin(), std::this_thread::get_id());
  // The 200 slots and the final probe make 201 requests.
  EXPECT_EQ(server.RequestCount(), vecSlots.size() + 1);
  // The per-host cap (8 by default) bounds the sockets, not the queue.
  EXPECT_LE(server.ConnectionCount(), 8u);
  EXPECT_LE(api.pfnConnectionCount() - nConnectionsBefore, 8u);
}

TEST_F(HttpLibraryTest, SequentialRequestsReuseOneConnection) {
  server.Respond("/ka", TestResponse{200, {}, "k"});
  // Opens the connection that the loop has to reuse, so the count is read after it.
  RequestProbe oWarmUp;
  ASSERT_NE(Get(server.Url("/ka"), oWarmUp), 0u);
  ASSERT_TRUE(oWarmUp.WaitDone());
  uint64_t nAfterWarmUp = api.pfnConnectionCount();
  EXPECT_GE(nAfterWarmUp, 1u);
  for (int i = 0; i < 20; ++i) {
    RequestProbe oProbe;
    // Odd rounds use GET and even ones POST, so the connection has to be reusable after both.
    // Waiting for each answer before the next start keeps a second connection from being needed.
    ASSERT_NE(i % 2 ? Get(server.Url("/ka"), oProbe) : Post(server.Url("/ka"), "p", oProbe), 0u);
    ASSERT_TRUE(oProbe.WaitDone());
    ASSERT_EQ(oProbe.Code(), 200);
  }
  EXPECT_EQ(api.pfnConnectionCount(), nAfterWarmUp);
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

// ---- cancellation ---------------------------------------------------------------------

TEST_F(HttpLibraryTest, CancelBeforeCompletionSuppressesItAndDropsTheCallable) {
  TestResponse oSlow;
  // Long enough that the answer cannot arrive by itself before the cancel; ReleaseDelays() ends
  // the wait early so the test does not take that long.
  oSlow.delay = std::chrono::seconds(30);
  server.Respond("/slow", oSlow);
  server.Respond("/fast", TestResponse{});

  RequestProbe oCancelled;
  ZLHttpCallback oCallable = oCancelled.Callable();
  uint32_t nId = api.pfnGet(server.Url("/slow").c_str(), "", oCallable, ZLHttpCallback(), 1);
  ASSERT_NE(nId, 0u);
  // Makes sure the request has reached the server, so the cancel hits one in flight and not one
  // still waiting in the library.
  ASSERT_TRUE(server.WaitForRequests(1, kWait));
  EXPECT_GE(oCallable.Get()->RefCount(), 2);
  api.pfnCancel(nId);
  // Back to the local reference as soon as cancel returns, so a caller may free what the callable
  // refers to right afterwards.
  EXPECT_EQ(oCallable.Get()->RefCount(), 1);
  server.ReleaseDelays();

  // A full round trip after the release gives a wrongly kept completion time to show itself before
  // the calls are counted.
  RequestProbe oAfter;
  ASSERT_NE(Get(server.Url("/fast"), oAfter), 0u);
  ASSERT_TRUE(oAfter.WaitDone());
  EXPECT_EQ(oCancelled.Calls(), 0);
}

TEST_F(HttpLibraryTest, CancelOfQueuedRequestFreesItsPlace) {
  // Eight slow answers hold every connection the host may have (the default
  // cap); the next requests wait in the library.
  TestResponse oSlow;
  oSlow.delay = std::chrono::seconds(30);
  server.Respond("/slow", oSlow);
  server.Respond("/fast", TestResponse{});
  std::vector<std::unique_ptr<RequestProbe>> vecSlow;
  for (int i = 0; i < 8; ++i) {
    vecSlow.push_back(std::make_unique<RequestProbe>());
    ASSERT_NE(Get(server.Url("/slow"), *vecSlow.back()), 0u);
  }
  // Once the server has seen eight requests, the connections are taken and the next two starts are
  // certain to queue.
  ASSERT_TRUE(server.WaitForRequests(8, kWait));
  RequestProbe oCancelled, oQueued;
  uint32_t nCancelled = Get(server.Url("/fast"), oCancelled);
  ASSERT_NE(nCancelled, 0u);
  ASSERT_NE(Get(server.Url("/fast"), oQueued), 0u);
  api.pfnCancel(nCancelled);
  server.ReleaseDelays();
  for (auto& pProbe : vecSlow) {
    ASSERT_TRUE(pProbe->WaitDone());
    EXPECT_EQ(pProbe->Code(), 200);
  }
  ASSERT_TRUE(oQueued.WaitDone());
  EXPECT_EQ(oQueued.Code(), 200);
  EXPECT_EQ(oCancelled.Calls(), 0);
  // Eight slow requests and the one left in the queue. The cancelled one must not reach the
  // server, so a tenth would show that it was sent anyway.
  EXPECT_EQ(server.RequestCount(), 9u);
}

TEST_F(HttpLibraryTest, CancelOfUnknownOrFinishedIdIsHarmless) {
  server.Respond("/done", TestResponse{});
  RequestProbe oProbe;
  ZLHttpCallback oCallable = oProbe.Callable();
  uint32_t nId = api.pfnGet(server.Url("/done").c_str(), "", oCallable, ZLHttpCallback(), 1);
  ASSERT_NE(nId, 0u);
  ASSERT_TRUE(oProbe.WaitDone());
  api.pfnCancel(nId);  // returns once the completion has fully finished
  EXPECT_EQ(oCallable.Get()->RefCount(), 1);
  // 0 is what a rejected start returns, so callers may pass it on without checking; the next call
  // uses a number far above the ids given out here.
  api.pfnCancel(0);
  api.pfnCancel(0xFFFFFFF0u);
  EXPECT_EQ(oProbe.Calls(), 1);
}

TEST_F(HttpLibraryTest, CompletionMayCancelAndStartRequests) {
  TestResponse oSlow;
  oSlow.delay = std::chrono::seconds(30);
  server.Respond("/slow", oSlow);
  server.Respond("/fast", TestResponse{});

  RequestProbe oPending;
  uint32_t nPendingId = Get(server.Url("/slow"), oPending);
  ASSERT_NE(nPendingId, 0u);
  ASSERT_TRUE(server.WaitForRequests(1, kWait));

  RequestProbe oStartedInside;
  // Written on one thread and read on another, hence atomic: the test thread stores the outer id,
  // and the completion stores the inner one.
  std::atomic<uint32_t> nOwnId{0};
  std::atomic<uint32_t> nInsideId{0};
  RequestProbe oOuter;
  // The completion calls back into the library, so the library must not hold a lock here that
  // cancel or start also needs.
  oOuter.m_fnInside = [&](ZLHTTPRESPONSE) {
    api.pfnCancel(nOwnId.load());     // its own request: must not wait for itself
    api.pfnCancel(nPendingId);        // another request, still in flight
    nInsideId = Get(server.Url("/fast"), oStartedInside);
  };
  nOwnId = Get(server.Url("/fast"), oOuter);
  ASSERT_NE(nOwnId.load(), 0u);
  ASSERT_TRUE(oOuter.WaitDone());
  EXPECT_NE(nInsideId.load(), 0u);
  ASSERT_TRUE(oStartedInside.WaitDone());
  server.ReleaseDelays();
  EXPECT_EQ(oOuter.Calls(), 1);
  EXPECT_EQ(oStartedInside.Code(), 200);
  EXPECT_EQ(oPending.Calls(), 0);
}

TEST_F(HttpLibraryTest, CancelRacingCompletionNeverLetsItRunAfterward) {
  server.Respond("/race", TestResponse{200, {}, "r"});
  constexpr int kRounds = 300;
  // The flags cross threads: bCancelReturned is set by the test once cancel is back, bInside is
  // true while the completion runs, and bLate records a completion that began after the cancel had
  // returned.
  struct Round {
    RequestProbe oProbe;
    std::atomic<bool> bCancelReturned{false};
    std::atomic<bool> bInside{false};
    std::atomic<bool> bLate{false};
  };
  // Keeps the rounds alive to the end, so a completion that comes too late writes to a living
  // object and is noticed.
  std::vector<std::unique_ptr<Round>> vecRounds;
  // The fixed seed gives the same series of waits in each run; the timing of the threads still
  // varies.
  std::mt19937 rng(12345);
  int nCompleted = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto pRound = std::make_unique<Round>();
    Round* p = pRound.get();
    p->oProbe.m_fnInside = [p](ZLHTTPRESPONSE) {
      if (p->bCancelReturned) p->bLate = true;
      p->bInside = true;
      // Widens the window in which cancel meets a running completion.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      p->bInside = false;
    };
    uint32_t nId = Get(server.Url("/race"), p->oProbe);
    ASSERT_NE(nId, 0u);
    // Cancel at varying points: before the request is sent, while the
    // answer is on its way, while the completion runs, after it ran.
    auto spin = std::chrono::microseconds(rng() % 500);
    std::this_thread::sleep_for(spin);
    api.pfnCancel(nId);
    EXPECT_FALSE(p->bInside) << "cancel returned while the completion ran";
    p->bCancelReturned = true;
    vecRounds.push_back(std::move(pRound));
  }
  RequestProbe oLast;
  ASSERT_NE(Get(server.Url("/race"), oLast), 0u);
  ASSERT_TRUE(oLast.WaitDone());
  for (auto& pRound : vecRounds) {
    // Both 0 and 1 are correct, since the cancel may come before or after the completion; what is
    // ruled out is a second call.
    EXPECT_LE(pRound->oProbe.Calls(), 1);
    EXPECT_FALSE(pRound->bLate);
    nCompleted += pRound->oProbe.Calls();
  }
  // Which outcome each round takes depends on timing; shown for inspection.
  RecordProperty("completed", nCompleted);
}

// ---- process exit -------------------------------------------------------------------

TEST_F(HttpLibraryTest, ExitWithRequestsInFlightEndsCleanlyWithoutCompletions) {
  // A fresh process per case: the library's event thread must not be forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestResponse oSlow;
  oSlow.delay = std::chrono::seconds(30);
  server.Respond("/slow", oSlow);
  server.Respond("/fast", TestResponse{});

  // Runs in the child process. The normal exit at its end executes exit handlers and static
  // destructors while a request is still open, which must neither hang nor crash.
  auto exitWhilePending = [&] {
    RequestProbe oProbe;
    // _Exit ends the process at once without exit handlers, so a completion that runs during
    // shutdown turns the expected status 0 into 3.
    oProbe.m_fnInside = [](ZLHTTPRESPONSE) { std::_Exit(3); };
    Get(server.Url("/slow"), oProbe);
    server.WaitForRequests(1, kWait);
    std::exit(0);
  };
  EXPECT_EXIT(exitWhilePending(), testing::ExitedWithCode(0), "");

  // Here exit is called on the library's own completion thread, so the tear-down must not wait for
  // that thread to finish.
  auto exitInsideCompletion = [&] {
    RequestProbe oPending;
    oPending.m_fnInside = [](ZLHTTPRESPONSE) { std::_Exit(3); };
    Get(server.Url("/slow"), oPending);
    server.WaitForRequests(1, kWait);
    RequestProbe oProbe;
    oProbe.m_fnInside = [](ZLHTTPRESPONSE) { std::exit(0); };
    Get(server.Url("/fast"), oProbe);
    // Keeps the main thread out of the way while the completion ends the process. If that has not
    // happened when the wait is over, the child leaves with 4 and the expectation fails.
    std::this_thread::sleep_for(kWait);
    std::_Exit(4);
  };
  EXPECT_EXIT(exitInsideCompletion(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zlhttptest
