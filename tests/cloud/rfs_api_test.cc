// RfsApi against the real host HTTP library and a loopback server.
#include "cloud/rfs_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "cloud/answer_limits.h"
#include "cloud_test_support.h"
#include "digest/repr_digest.h"

namespace {

// Starts the client's five commands against a loopback server and compares what was sent, reported
// and logged. StartCommand turns a Command value into a call on the one RfsApi instance; the
// server then records the request, m_reports collects the completion and m_log the client's log
// lines. Requests finish asynchronously, so the tests wait for a report count or an empty request
// list before they compare. The last two tests need no server: they check how size limits and
// length texts are read.
enum class Command { kOverwrite, kAppend, kDownload, kDelete, kTree };

// The explicit length keeps the NUL in the middle from ending the string. It counts 3 + 1 + 5 + 2
// bytes and the literal's own closing NUL, 12 in all, so a body cut at a NUL would show.
const std::string kPostData("raw\0bytes\xFF\x80", 12);

// Directory and name are ignored for kTree, so callers pass null there. The result is the client's
// own: false means that no request was started.
bool StartCommand(Command command, const std::string& strHost, const char* pstrDir, const char* pstrName,
                  IRfsApiCallback* pCallback, uint32_t* pnRequestId) {
  RfsApi* pApi = Singlton<RfsApi>::Instance();
  // Points into a constant with static lifetime. The client returns before the upload is done, so
  // a local buffer here could be gone while its bytes are still being sent.
  const auto* pData = reinterpret_cast<const uint8_t*>(kPostData.data());
  auto ulDataLen = static_cast<uint32_t>(kPostData.size());
  switch (command) {
    case Command::kOverwrite:
      return pApi->StoreFileOverwrite(strHost, pstrDir, pstrName, pData, ulDataLen, pCallback, pnRequestId);
    case Command::kAppend:
      return pApi->StoreFileAppend(strHost, pstrDir, pstrName, pData, ulDataLen, pCallback, pnRequestId);
    case Command::kDownload:
      return pApi->StoreFileDownload(strHost, pstrDir, pstrName, pCallback, pnRequestId);
    case Command::kDelete:
      return pApi->StoreFileDelete(strHost, pstrDir, pstrName, pCallback, pnRequestId);
    case Command::kTree:
      return pApi->StoreUserGetTree(strHost, pCallback, pnRequestId);
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return false;
}

// Decides the expected method and body: the two commands that carry kPostData are POSTs, the other
// three GETs with an empty body.
bool IsPost(Command command) { return command == Command::kOverwrite || command == Command::kAppend; }

constexpr std::chrono::seconds kWait{10};
// Long enough to outlast any test; ReleaseDelays ends it.
constexpr std::chrono::seconds kHeld{60};

// Waits for the client to drop every record; the list empties just before a
// report, or at once for a request without a receiver.
bool WaitForEmptyList(uint32_t nTimeoutMs = 10000) {
  // The steady clock keeps the timeout right even if the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  while (!Singlton<RfsApi>::Instance()->IsRequestListEmpty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RfsApiTest : public testing::Test {
 protected:
  // Sets a user number first because the client refuses each command while it is 0; tests that
  // need another number set it again.
  void SetUp() override {
    RespondToAllCommands(m_server, roamtest::TestResponse{});
    ASSERT_TRUE(SetEngineUin(12345));
  }

  roamtest::TestHttpServer m_server;
  ReportLog m_reports;
  roamtest::LogCapture m_log{kClientLogCategory};
};

TEST_F(RfsApiTest, CommandsBuildTheirUrls) {
  // The option value ends at its first NUL; the rest is never sent.
  Singlton<RfsApi>::Instance()->SetKey(std::string("O-1&x\0tail", 10), "SECRET-KEY");
  // The ampersand inside the option must arrive as %26, or it would start a new query parameter.
  // Of the ten bytes given to SetKey, only the five before the NUL count.
  const std::string kOption = "&option=O-1%26x";
  // Each row pairs the inputs with the exact request target. Slashes in the directory stay as they
  // are, while UTF-8 bytes are escaped one by one, so C3 A9 becomes %C3%A9. The largest user
  // number must print unsigned, and an empty directory is accepted, unlike a null one.
  struct Case {
    Command command;
    uint32_t ulUin;
    const char* pstrDir;
    const char* pstrName;
    std::string strTarget;
  } cases[] = {
      {Command::kDownload, 12345, "/a", "b.dat", "/zt/store_file_download?uin=12345&dir_path=/a&name=b.dat" + kOption},
      {Command::kTree, 12345, nullptr, nullptr, "/zt/store_user_get_tree?uin=12345" + kOption},
      {Command::kOverwrite, 7, "/cfg", "a&b c.dat",
       "/zt/store_file_overwrite_ex?uin=7&dir_path=/cfg&name=a%26b%20c.dat" + kOption},
      {Command::kAppend, 4294967295u, "/\xC3\xA9t\xC3\xA9", "x+y=z?#.txt",
       "/zt/store_file_append_ex?uin=4294967295&dir_path=/%C3%A9t%C3%A9&name=x%2By%3Dz%3F%23.txt" + kOption},
      {Command::kDelete, 7, "", "-._~AZaz09", "/zt/store_file_delete?uin=7&dir_path=&name=-._~AZaz09" + kOption},
  };
  // Each round waits for its own report before the next begins, so index i finds the matching
  // entry in both the report list and the server's request list.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.strTarget);
    ASSERT_TRUE(SetEngineUin(c.ulUin));
    uint32_t nRequestId = 0;
    ASSERT_TRUE(StartCommand(c.command, m_server.HostPort(), c.pstrDir, c.pstrName, &m_reports, &nRequestId));
    EXPECT_NE(nRequestId, 0u);
    ASSERT_TRUE(m_reports.WaitForCount(i + 1));
    EXPECT_EQ(m_reports.Reports()[i].nRequestId, nRequestId);

    roamtest::RecordedRequest request = m_server.Requests()[i];
    EXPECT_EQ(request.strTarget, c.strTarget);
    EXPECT_EQ(request.strMethod, IsPost(c.command) ? "POST" : "GET");
    EXPECT_EQ(request.strBody, IsPost(c.command) ? kPostData : "");
    EXPECT_TRUE(m_log.HasMessage("strUrl=" + m_server.HostPort() + c.strTarget));
  }
  // Checked after the loop, so it covers the log lines of all five commands.
  EXPECT_FALSE(m_log.Contains("SECRET-KEY"));
}

TEST_F(RfsApiTest, KeyTravelsOnlyInItsHeaderLines) {
  RfsApi* pApi = Singlton<RfsApi>::Instance();
  pApi->SetKey("opt-1", "KEY-ONE");
  uint32_t nRequestId = 0;
  ASSERT_TRUE(StartCommand(Command::kOverwrite, m_server.HostPort(), "/d", "n", &m_reports, &nRequestId));
  // The first request must be finished before the key changes; this also fixes the order of the
  // two entries in the server's list.
  ASSERT_TRUE(m_reports.WaitForCount(1));
  pApi->SetKey("opt-2", "KEY-TWO");
  ASSERT_TRUE(StartCommand(Command::kTree, m_server.HostPort(), nullptr, nullptr, &m_reports, &nRequestId));
  ASSERT_TRUE(m_reports.WaitForCount(2));

  std::vector<roamtest::RecordedRequest> requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("cookie").value_or(""), "KEY-ONE");
  EXPECT_EQ(requests[0].Header("ZeltoAuthKey").value_or(""), "KEY-ONE");
  // The empty "Expect:" line keeps an upload from waiting for a go-ahead.
  EXPECT_FALSE(requests[0].Header("expect").has_value());
  EXPECT_EQ(requests[1].Header("cookie").value_or(""), "KEY-TWO");
  EXPECT_EQ(requests[1].Header("ZeltoAuthKey").value_or(""), "KEY-TWO");
  // Both keys begin with "KEY-", so one search finds either of them in the URL.
  for (const roamtest::RecordedRequest& request : requests) EXPECT_EQ(request.strTarget.find("KEY-"), std::string::npos);
  // Shows that the client did log its requests; without this, the absence of the key in the log
  // would prove nothing.
  EXPECT_TRUE(m_log.Contains("strUrl="));
  EXPECT_FALSE(m_log.Contains("KEY-"));

  std::string strOption;
  std::string strKey;
  pApi->GetKey(&strOption, &strKey);
  EXPECT_EQ(strOption, "opt-2");
  EXPECT_EQ(strKey, "KEY-TWO");
}

// A key from the key service is outside input: a line break or another
// control byte in it must not add header lines to the request.
TEST_F(RfsApiTest, KeyWithControlBytesAddsNoHeaderLines) {
  RfsApi* pApi = Singlton<RfsApi>::Instance();
  // strSent is the part of the key before its first control byte. In the NUL row the length 17 is
  // 3 for KEY, 1 for the NUL and 13 for the rest; the last row starts with a line break, so
  // nothing remains.
  struct Case {
    std::string strKey;
    std::string strSent;
  } cases[] = {
      {"KEY\r\nX-Injected: 1", "KEY"},
      {"KEY\nX-Injected: 2", "KEY"},
      {"KEY\rX-Injected: 3", "KEY"},
      {std::string("KEY\0X-Injected: 4", 17), "KEY"},
      {"KEY\tX-Injected: 5", "KEY"},
      {"KEY\x7fX-Injected: 6", "KEY"},
      {"\r\nX-Injected: 7", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    pApi->SetKey("opt", c.strKey);
    uint32_t nRequestId = 0;
    ASSERT_TRUE(StartCommand(Command::kDownload, m_server.HostPort(), "/d", "n", &m_reports, &nRequestId));
    ASSERT_TRUE(m_reports.WaitForCount(i + 1));
    roamtest::RecordedRequest request = m_server.Requests()[i];
    EXPECT_FALSE(request.Header("X-Injected").has_value());
    // value_or makes a missing header equal to an empty one, so the last row accepts both.
    EXPECT_EQ(request.Header("cookie").value_or(""), c.strSent);
    EXPECT_EQ(request.Header("ZeltoAuthKey").value_or(""), c.strSent);
  }
}

TEST_F(RfsApiTest, JudgesAnswers) {
  const std::string kMismatch = "dwContentLenght != bodySize";
  // A status of 404 fails without a mismatch message; a 200 fails with one when the lengths
  // differ. A missing length counts as 0, so an empty body passes and a body of 5 bytes does not.
  // The length 0x0A is read as 10 despite the blanks around it.
  struct Case {
    const char* pszLabel;
    std::string strAnswer;
    bool bFailed;
    std::string strBody;
    bool bMismatchLogged;
    std::string strStatusLine;
  } cases[] = {
      {"200, equal lengths", RawAnswer(200, "0123456789"), false, "0123456789", false,
       "nErrCode=200, bodysize=10, pHeader="},
      // Chunked framing lets the header name a length other than the body's.
      {"200, unequal lengths",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       true, "hello", true, "nErrCode=200, bodysize=5, pHeader="},
      {"200, hexadecimal length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length:  0x0A \r\nConnection: close\r\n\r\n"
       "a\r\n0123456789\r\n0\r\n\r\n",
       false, "0123456789", false, "nErrCode=200, bodysize=10, pHeader="},
      {"200, no length, empty body", RawAnswer(200, "", "", false), false, "", false,
       "nErrCode=200, bodysize=0, pHeader="},
      {"200, no length, 5 bytes", RawAnswer(200, "hello", "", false), true, "hello", true,
       "nErrCode=200, bodysize=5, pHeader="},
      {"404 with a body", RawAnswer(404, "not found", "error: no such file\r\n"), true, "not found", false,
       "nErrCode=404, bodysize=9, pHeader=no such file"},
      {"no answer at all", "", true, "", false, "nErrCode=0, bodysize=0, pHeader="},
      {"200, right digest", RawAnswer(200, "0123456789", "Repr-Digest: " + MakeReprDigest("0123456789", 10) + "\r\n"),
       false, "0123456789", false, "nErrCode=200, bodysize=10, pHeader="},
      // The library refuses the bytes and says why.
      {"200, digest of other bytes",
       RawAnswer(200, "0123456789", "Repr-Digest: " + MakeReprDigest("012345678", 9) + "\r\n"), true, "", false,
       "nErrCode=0, bodysize=0, pHeader=digest mismatch"},
  };
  // Sends the prepared text as its answer, which allows contradictory headers and, with an empty
  // text, no answer at all.
  roamtest::RawHttpServer raw("");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.pszLabel);
    raw.SetResponse(c.strAnswer);
    // Without this, a mismatch line from an earlier row would still be found in a later one. The
    // reports are not cleared, hence the index i below.
    m_log.Clear();
    uint32_t nRequestId = 0;
    ASSERT_TRUE(StartCommand(Command::kDownload, raw.HostPort(), "/a", "b", &m_reports, &nRequestId));
    ASSERT_TRUE(m_reports.WaitForCount(i + 1));
    Report report = m_reports.Reports()[i];
    EXPECT_EQ(report.nRequestId, nRequestId);
    EXPECT_EQ(report.bFailed, c.bFailed);
    EXPECT_EQ(report.strBody, c.strBody);
    EXPECT_EQ(m_log.HasMessage(kMismatch), c.bMismatchLogged);
    EXPECT_TRUE(m_log.HasMessage(c.strStatusLine));
  }
}

TEST_F(RfsApiTest, ReportsEachRequestOnce) {
  // The body names the request it answers.
  m_server.Handle("/zt/store_file_download", [](const roamtest::RecordedRequest& request) {
    // Skips the 6 characters of "&name=" and reads up to the next ampersand, which the option
    // parameter supplies: "&name=f3&option=" gives f3.
    size_t nBegin = request.strTarget.find("&name=") + 6;
    roamtest::TestResponse oResponse;
    oResponse.strBody = request.strTarget.substr(nBegin, request.strTarget.find('&', nBegin) - nBegin);
    return oResponse;
  });
  constexpr int kRequests = 16;
  std::map<uint32_t, std::string> mapNameById;
  for (int i = 0; i < kRequests; ++i) {
    std::string strName = "f" + std::to_string(i);
    uint32_t nRequestId = 0;
    ASSERT_TRUE(
        StartCommand(Command::kDownload, m_server.HostPort(), "/d", strName.c_str(), &m_reports, &nRequestId));
    // emplace reports false if the id is already in the map, so this fails when two requests get
    // the same id.
    EXPECT_TRUE(mapNameById.emplace(nRequestId, strName).second);
  }
  ASSERT_TRUE(m_reports.WaitForCount(kRequests));
  std::vector<Report> reports = m_reports.Reports();
  EXPECT_EQ(reports.size(), static_cast<size_t>(kRequests));
  std::set<uint32_t> setReported;
  // The requests overlap and may finish in any order, so reports are matched by id and not by
  // position. An unknown id would look up an empty name, which differs from the body.
  for (const Report& report : reports) {
    EXPECT_TRUE(setReported.insert(report.nRequestId).second);
    EXPECT_FALSE(report.bFailed);
    EXPECT_EQ(report.strBody, mapNameById[report.nRequestId]);
  }
  EXPECT_TRUE(Singlton<RfsApi>::Instance()->IsRequestListEmpty());
}

TEST_F(RfsApiTest, RequestWithoutReceiverIsDropped) {
  uint32_t nRequestId = 0;
  ASSERT_TRUE(StartCommand(Command::kDelete, m_server.HostPort(), "/d", "n", nullptr, &nRequestId));
  EXPECT_NE(nRequestId, 0u);
  // Makes sure the request really went out, so that the list empties because of its completion.
  ASSERT_TRUE(m_server.WaitForRequests(1, kWait));
  EXPECT_TRUE(WaitForEmptyList());
  EXPECT_FALSE(m_log.Contains("nErrCode="));
}

TEST_F(RfsApiTest, CancelledRequestIsNotReported) {
  RfsApi* pApi = Singlton<RfsApi>::Instance();
  roamtest::TestResponse oHeld;
  oHeld.delay = kHeld;
  m_server.Respond("/zt/store_file_download", oHeld);
  uint32_t nCancelled = 0;
  ASSERT_TRUE(StartCommand(Command::kDownload, m_server.HostPort(), "/d", "held", &m_reports, &nCancelled));
  // Cancelling only after the server has the request ensures that it is in flight and not merely
  // queued.
  ASSERT_TRUE(m_server.WaitForRequests(1, kWait));
  EXPECT_FALSE(pApi->IsRequestListEmpty());
  pApi->CancelRequest(nCancelled);
  // No wait here: the record must be gone by the time CancelRequest returns.
  EXPECT_TRUE(pApi->IsRequestListEmpty());
  // From here on the server answers at once, the held request included.
  m_server.ReleaseDelays();

  // A later request is answered, and only it.
  uint32_t nAnswered = 0;
  ASSERT_TRUE(StartCommand(Command::kDownload, m_server.HostPort(), "/d", "later", &m_reports, &nAnswered));
  ASSERT_TRUE(m_reports.WaitForCount(1));
  std::vector<Report> reports = m_reports.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].nRequestId, nAnswered);
}

TEST_F(RfsApiTest, CompletionRacingCancellationReportsAtMostOnce) {
  RfsApi* pApi = Singlton<RfsApi>::Instance();
  // A report for a request whose cancellation has already returned would
  // reach a receiver that has let go of it.
  std::mutex mutex;
  std::set<uint32_t> setCancelled;
  std::atomic<int> nLateReports{0};
  // An id enters setCancelled only after its CancelRequest has returned, so finding it here means
  // that the report came too late. The mutex guards the set, which the reporting thread and the
  // test's own thread share.
  m_reports.SetOnReport([&](uint32_t nRequestId) {
    std::lock_guard<std::mutex> lock(mutex);
    if (setCancelled.count(nRequestId)) ++nLateReports;
  });

  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    uint32_t nRequestId = 0;
    ASSERT_TRUE(StartCommand(Command::kDownload, m_server.HostPort(), "/d", "race", &m_reports, &nRequestId));
    // Varying head starts let the answer win some rounds and lose others.
    std::this_thread::sleep_for(std::chrono::microseconds((i % 10) * 200));
    pApi->CancelRequest(nRequestId);
    // Taken after the cancellation, not around it: a cancellation that waited for a running report
    // would otherwise block against the callback above, which needs the same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    setCancelled.insert(nRequestId);
  }
  EXPECT_TRUE(pApi->IsRequestListEmpty());
  EXPECT_EQ(nLateReports.load(), 0);
  std::set<uint32_t> setReported;
  for (const Report& report : m_reports.Reports()) EXPECT_TRUE(setReported.insert(report.nRequestId).second);
  // Fewer reports than rounds are fine, because a cancelled request gives none.
  EXPECT_LE(setReported.size(), static_cast<size_t>(kRounds));
}

TEST_F(RfsApiTest, RefusesWithoutUserOrPathParts) {
  // The client logs the text of the check that failed, so these strings must match its conditions
  // character for character.
  const std::string kFileCheck = "if (strUrl.empty() || !pstrDir || !pstrName)";
  const std::string kTreeCheck = "if (strUrl.empty())";
  struct Case {
    Command command;
    uint32_t ulUin;
    const char* pstrDir;
    const char* pstrName;
    std::string strCheck;
  } cases[] = {
      {Command::kOverwrite, 0, "/d", "n", kFileCheck}, {Command::kAppend, 0, "/d", "n", kFileCheck},
      {Command::kDownload, 0, "/d", "n", kFileCheck},  {Command::kDelete, 0, "/d", "n", kFileCheck},
      {Command::kTree, 0, nullptr, nullptr, kTreeCheck}, {Command::kOverwrite, 7, nullptr, "n", kFileCheck},
      {Command::kAppend, 7, "/d", nullptr, kFileCheck},  {Command::kDownload, 7, nullptr, "n", kFileCheck},
      {Command::kDelete, 7, "/d", nullptr, kFileCheck},
  };
  for (const Case& c : cases) {
    // Packs command and user into one number for the failure output: kDelete with user 7 shows as
    // 307.
    SCOPED_TRACE(static_cast<int>(c.command) * 100 + static_cast<int>(c.ulUin));
    ASSERT_TRUE(SetEngineUin(c.ulUin));
    m_log.Clear();
    // A marker value, to show that a refused command leaves the caller's id untouched.
    uint32_t nRequestId = 0xDEAD;
    EXPECT_FALSE(StartCommand(c.command, m_server.HostPort(), c.pstrDir, c.pstrName, &m_reports, &nRequestId));
    EXPECT_EQ(nRequestId, 0xDEADu);
    EXPECT_TRUE(m_log.HasMessage(c.strCheck));
    // Without a user there is no URL to log.
    EXPECT_EQ(m_log.Contains("strUrl="), c.ulUin != 0);
  }
  EXPECT_TRUE(Singlton<RfsApi>::Instance()->IsRequestListEmpty());
  EXPECT_TRUE(m_server.Requests().empty());
  EXPECT_TRUE(m_reports.Reports().empty());
}

TEST(AnswerLimits, SettingsOrDefaults) {
  // The accepted range is 2 to 2147483647, in plain digits. Leading zeros are allowed, while a
  // sign, a blank or a trailing letter brings back the default, as does 1.
  struct Case {
    const char* pszValue;  // null: unset
    uint32_t ulBytes;      // 0: the default
  } cases[] = {
      {nullptr, 0},        {"", 0},     {"1", 0},         {"0", 0},           {"-5", 0},
      {"12k", 0},          {" 100", 0}, {"2147483648", 0}, {"99999999999", 0}, {"2", 2},
      {"1024", 1024},      {"0000000005", 5}, {"2147483647", 2147483647u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszValue ? c.pszValue : "unset");
    for (const char* pszName : {"ZeltoMaxTreeBytes", "ZeltoMaxFileBytes"}) {
      c.pszValue ? (void)setenv(pszName, c.pszValue, 1) : (void)unsetenv(pszName);
    }
    AnswerLimits oLimits = ReadAnswerLimits();
    EXPECT_EQ(oLimits.ulMaxTreeBytes, c.ulBytes ? c.ulBytes : 64u << 20);
    EXPECT_EQ(oLimits.ulMaxFileBytes, c.ulBytes ? c.ulBytes : 8u << 20);
  }
  // The environment belongs to the whole process, so the last row's value would otherwise reach
  // tests that run later.
  unsetenv("ZeltoMaxTreeBytes");
  unsetenv("ZeltoMaxFileBytes");
}

TEST(ParseContentLength, ReadsOnlyWholeUnsignedNumbers) {
  // A result of 0 stands both for a real zero and for text that cannot be read. Overflow gives 0
  // and not a wrapped value: 42949672950 cut to 32 bits would be 4294967286.
  struct Case {
    const char* pszText;
    uint32_t ulValue;
  } cases[] = {
      {nullptr, 0},      {"", 0},
      {"10", 10},        {"00012", 12},
      {"+7", 7},         {" \t0x0A \r\n", 10},
      {"0X1f", 31},      {"0xFFFFFFFF", 4294967295u},
      {"0x100000000", 0}, {"4294967295", 4294967295u},
      {"4294967296", 0}, {"42949672950", 0},
      {"12abc", 0},      {"-5", 0},
      {"+ 7", 0},        {"++7", 0},
      {"0x", 0},         {"   ", 0},
      {"1 2", 0},        {"0xg", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RfsApi::ParseContentLength(c.pszText), c.ulValue) << (c.pszText ? c.pszText : "(null)");
  }
}

}  // namespace
