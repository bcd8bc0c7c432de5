// The client host's HTTP steps against loopback servers: what a key request
// looks like on the wire, how each kind of answer is judged, and when the
// store host counts as reachable.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "key_service_transport.h"
#include "online_probe.h"
#include "test_http_server.h"

namespace {

using roamtest::RawHttpServer;
using roamtest::TestHttpServer;
using roamtest::TestResponse;

// Bounds each wait, so a lost completion fails the test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(30);

// A packed key answer: byHeadA, dwHeadB, byResult, length, then the bytes.
std::string KeyAnswer(uint8_t byResult, const std::string& strText) {
  // Built from a list of chars because the head holds zero bytes, where a plain string literal
  // would be cut short. The length is one byte, so strText may have at most 255 bytes.
  // KeyAnswer(0, "KEY") gives a 7-byte head ending in 3, then the text: 10 bytes in all.
  std::string strAnswer = {'\x01', '\0', '\0', '\0', '\x07', static_cast<char>(byResult),
                           static_cast<char>(strText.size())};
  return strAnswer + strText;
}

struct SendOutcome {
  bool bOk = false;
  std::vector<uint8_t> vecAnswer;
};

// Sends one request and waits for its completion.
std::optional<SendOutcome> SendAndWait(HttpKeyServiceTransport& transport, uint16_t wCmd,
                                       std::vector<uint8_t> vecBody) {
  std::mutex mtx;
  std::condition_variable cv;
  // Stays empty on a time-out, which callers see as the same nullopt as a refused Send; they
  // assert has_value before reading it.
  std::optional<SendOutcome> outcome;
  bool bSent = transport.Send(wCmd, std::move(vecBody), [&](bool bOk, std::vector<uint8_t> vecAnswer) {
    std::lock_guard<std::mutex> lock(mtx);
    outcome = SendOutcome{bOk, std::move(vecAnswer)};
    // Notified under the lock, so the waiter cannot return and destroy cv while notify_all still
    // runs.
    cv.notify_all();
  });
  if (!bSent) return std::nullopt;
  std::unique_lock<std::mutex> lock(mtx);
  // The predicate also catches a completion that ran before this wait began.
  cv.wait_for(lock, kWait, [&] { return outcome.has_value(); });
  return outcome;
}

SecretText Password(const std::string& strText) {
  SecretText password;
  password.Assign(strText);
  return password;
}

TEST(KeyTransportTest, RequestIsABasicSignedPostOfThePackedBytes) {
  // "4242:" and the whole password in base64, with each length of padding.
  const std::pair<std::string, std::string> kCredentials[] = {
      {"pa:ss w\xC3\xB6rd", "Basic NDI0MjpwYTpzcyB3w7ZyZA=="},
      {"pw1", "Basic NDI0MjpwdzE="},
      {"pw12", "Basic NDI0MjpwdzEy"},
  };
  // With "4242:" in front the credentials are 16, 8 and 9 bytes long. Base64 takes groups of
  // three, so 1, 2 and 0 bytes are left over, giving two, one and no '='. The first password also
  // has a colon, a space and a two-byte UTF-8 letter.
  for (const auto& [strPassword, strAuthorization] : kCredentials) {
    SCOPED_TRACE(strPassword);
    TestHttpServer server;
    server.Respond("/cs/send", TestResponse{200, {}, KeyAnswer(0, "KEY")});
    HttpKeyServiceTransport transport(server.HostPort(), 4242, Password(strPassword));
    // The zero bytes and 0xff show that the body travels by length, not as text.
    const std::vector<uint8_t> vecBody = {0x0d, 0x00, 0xff, 0x10, 0x00, 0x7f};
    std::optional<SendOutcome> outcome = SendAndWait(transport, 2057, vecBody);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->bOk);
    EXPECT_EQ(std::string(outcome->vecAnswer.begin(), outcome->vecAnswer.end()), KeyAnswer(0, "KEY"));
    EXPECT_EQ(transport.LastOutcome().eKind, KeyServiceOutcome::Kind::kKey);

    ASSERT_EQ(server.RequestCount(), 1u);
    roamtest::RecordedRequest request = server.Requests()[0];
    EXPECT_EQ(request.strMethod, "POST");
    EXPECT_EQ(request.strTarget, "/cs/send?cmd=2057");
    EXPECT_EQ(request.strBody, std::string(vecBody.begin(), vecBody.end()));
    EXPECT_EQ(request.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.Header("Authorization"), strAuthorization);
  }
}

// One scripted answer and its expected verdict. bOk is what the completion reports, eKind how the
// transport classes the answer.
struct AnswerCase {
  const char* pszName;
  int nStatus;
  std::string strBody;
  bool bOk;
  KeyServiceOutcome::Kind eKind;
  std::string strDetail;
};

TEST(KeyTransportTest, AnswersAreJudgedByStatusAndResultByte) {
  // A refusal with a body still completes with bOk true; a 200 does not turn result byte 2 into a
  // key. The control byte \x01 in a reason comes back as '?'. The 500 without a body completes
  // with false, yet is kRefused and not kUnreachable: a status did arrive.
  const AnswerCase kCases[] = {
      {"key", 200, KeyAnswer(0, "KEY"), true, KeyServiceOutcome::Kind::kKey, ""},
      {"refusal with its reason", 403, KeyAnswer(3, "request names\x01 another user"), true,
       KeyServiceOutcome::Kind::kRefused, "request names? another user"},
      {"refusal byte on a 200", 200, KeyAnswer(2, "no"), true, KeyServiceOutcome::Kind::kRefused, "no"},
      {"no body", 500, "", false, KeyServiceOutcome::Kind::kRefused, ""},
  };
  for (const AnswerCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    TestHttpServer server;
    server.Respond("/cs/send", TestResponse{c.nStatus, {}, c.strBody});
    HttpKeyServiceTransport transport(server.HostPort(), 7, Password("pw"));
    std::optional<SendOutcome> outcome = SendAndWait(transport, 1, {1});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->bOk, c.bOk);
    KeyServiceOutcome last = transport.LastOutcome();
    EXPECT_EQ(last.eKind, c.eKind);
    EXPECT_EQ(last.nHttpStatus, c.nStatus);
    EXPECT_EQ(last.strDetail, c.strDetail);
  }
}

TEST(KeyTransportTest, NoAnswerIsUnreachable) {
  // First no bytes at all, then a head that promises 10 body bytes with only 5 behind it. Send
  // accepts both requests, and the failure arrives through the completion.
  for (const char* pszRaw : {"", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}) {
    SCOPED_TRACE(pszRaw);
    RawHttpServer server(pszRaw);
    HttpKeyServiceTransport transport(server.HostPort(), 7, Password("pw"));
    std::optional<SendOutcome> outcome = SendAndWait(transport, 1, {1});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->bOk);
    KeyServiceOutcome last = transport.LastOutcome();
    EXPECT_EQ(last.eKind, KeyServiceOutcome::Kind::kUnreachable);
    EXPECT_FALSE(last.strDetail.empty());
  }
}

TEST(OnlineProbeTest, ReachableOnlyWhileSomethingListens) {
  int nPort = 0;
  {
    TestHttpServer server;
    // Saved because the server ends with this block and its port is tried again afterwards.
    nPort = server.Port();
    EXPECT_TRUE(OnlineProbe(server.HostPort(), 5000).ProbeNow());
    EXPECT_TRUE(ConnectsWithin("http://localhost:" + std::to_string(nPort) + "/", 5000));
  }
  EXPECT_FALSE(OnlineProbe("127.0.0.1:" + std::to_string(nPort), 5000).ProbeNow());
  EXPECT_FALSE(ConnectsWithin("not a url", 5000));
}

}  // namespace
