// The key requester and the client-server channel, end to end through the
// host platform object and its channel, with a key service that answers in
// process when the test says so.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cs_channel.h"
#include "cloud/store_key_requester.h"
#include "cs_channel_host.h"
#include "host_call_buffer.h"
#include "host_platform.h"
#include "log_capture.h"
#include "test_clock.h"
#include "zelto/appdataroam.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kWaitMs = 3000;
const std::string kKey = "K3y-0f-the-us3r-24-bytes";

// Builds a service answer: five fixed bytes, the result, the payload length in one byte, then the
// payload. The explicit 5 keeps the zero bytes of the literal, which would otherwise end the
// string at the first one. For kKey that makes 5 + 1 + 1 + 24 = 31 bytes. The length has a single
// byte, so a payload must stay at 255 bytes or fewer.
Bytes KeyAnswer(uint8_t byResult, const std::string& strPayload) {
  std::string strAnswer = std::string("\x07\x00\x00\x00\x01", 5) + static_cast<char>(byResult) +
                          static_cast<char>(strPayload.size()) + strPayload;
  return Bytes(strAnswer.begin(), strAnswer.end());
}

// A key length of 32 with only 20 key bytes after it.
Bytes ShortAnswer() {
  Bytes answer = KeyAnswer(0, std::string(32, 'k'));
  // The full answer is 7 + 32 = 39 bytes. Cutting 12 leaves 27, while the length byte still says
  // 32.
  answer.resize(answer.size() - 12);
  return answer;
}

// The key service: keeps every accepted send until the test answers it.
class TestTransport : public IKeyServiceTransport {
 public:
  struct Sent {
    uint16_t wCmd;
    Bytes body;
    Done fnDone;
  };

  // A refused send returns before it is recorded, so it takes no index in m_vecSent and the
  // indexes passed to Answer count accepted sends only.
  bool Send(uint16_t wCmd, Bytes body, Done fnDone) override {
    std::function<void(Done&)> fnInside;
    {
      std::lock_guard<std::mutex> lock(m_csLock);
      if (m_bRefuse) return false;
      m_vecSent.push_back({wCmd, body, fnDone});
      fnInside = m_fnInside;
    }
    // Runs without the lock, because the hook may call SentSoFar or Answer, and locking the same
    // std::mutex twice on one thread is undefined.
    if (fnInside) fnInside(fnDone);
    return true;
  }

  // Copies the callback under the lock and calls it outside, so that whatever it triggers can use
  // the transport again. The entry stays in the list, which keeps later indexes stable. An index
  // that was never sent makes at() throw.
  void Answer(size_t nIndex, bool bOk, Bytes answer) {
    Done fnDone;
    {
      std::lock_guard<std::mutex> lock(m_csLock);
      fnDone = m_vecSent.at(nIndex).fnDone;
    }
    fnDone(bOk, std::move(answer));
  }
  std::vector<Sent> SentSoFar() {
    std::lock_guard<std::mutex> lock(m_csLock);
    return m_vecSent;
  }
  void SetRefuse(bool bRefuse) {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_bRefuse = bRefuse;
  }
  // Runs inside Send, on the requesting thread.
  void SetInside(std::function<void(Done&)> fnInside) {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_fnInside = std::move(fnInside);
  }

 private:
  std::mutex m_csLock;
  std::vector<Sent> m_vecSent;
  bool m_bRefuse = false;
  std::function<void(Done&)> m_fnInside;
};

class KeyReceiver : public IKeyCallback {
 public:
  struct Key {
    std::string strOption;
    std::string strKey;
  };
  void OnGetKey(std::string strOption, std::string strKey) override {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_vecKeys.push_back({std::move(strOption), std::move(strKey)});
    m_cvKeys.notify_all();
  }
  // Waits until nCount keys have arrived in total since the receiver was made, not nCount new
  // ones, since the list never shrinks. Keys that came before the call count at once. After
  // kWaitMs without enough of them it returns false.
  bool WaitFor(size_t nCount) {
    std::unique_lock<std::mutex> lock(m_csLock);
    return m_cvKeys.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_vecKeys.size() >= nCount; });
  }
  std::vector<Key> Keys() {
    std::lock_guard<std::mutex> lock(m_csLock);
    return m_vecKeys;
  }

 private:
  std::mutex m_csLock;
  std::condition_variable m_cvKeys;
  std::vector<Key> m_vecKeys;
};

std::string NonceOf(const Bytes& body) {
  // The option string closes the request: its 17 bytes follow their length.
  return body.size() >= 17 ? std::string(body.end() - 17, body.end()) : std::string();
}

class KeyRequesterTest : public testing::Test {
 protected:
  // The clock is in place before Startup, so the module starts on test time. If Startup fails, the
  // test body is skipped but TearDown still runs.
  void SetUp() override {
    platform::SetClockForTesting(&m_clock);
    ASSERT_TRUE(Startup(&m_platform));
    m_platform.SetResultReceiver([](IZeltoApiResult* pResult) { return OnResult(pResult); });
  }
  void TearDown() override {
    // Deliveries first: detaching the receiver waits for one in progress,
    // which may still be inside the requester after the key was handed out.
    m_platform.SetResultReceiver(nullptr);
    // The requester goes while the platform is still started. The clock is uninstalled last but
    // before the fixture ends, because the module holds a plain pointer to m_clock.
    m_pRequester.reset();
    Cleanup();
    platform::SetClockForTesting(nullptr);
  }

  // The requests the module invoked under an API name.
  std::vector<HostRequestRecord> Invoked(const char* pszName) {
    std::vector<HostRequestRecord> vecRecords;
    // Keeps the platform's order, so index 0 is the first call made under the name and index 1 the
    // second.
    for (HostRequestRecord& record : m_platform.InvokedRequests())
      if (record.strName == pszName) vecRecords.push_back(std::move(record));
    return vecRecords;
  }
  // The send id of a CS_SendData request (its fourth item).
  static uint32_t SendIdOf(const HostRequestRecord& record) {
    ApiBufferReader reader(record.vecArgs.data(), static_cast<uint32_t>(record.vecArgs.size()));
    // This value is dropped: the read only moves the reader on, and the dword read after it is the
    // send id.
    reader.NextWord();
    return reader.NextDword();
  }
  bool Delivered() { return m_platform.WaitResultsDelivered(kWaitMs); }

  roamtest::TestClock m_clock;
  roamtest::LogCapture m_log;
  HostPlatform m_platform;
  std::shared_ptr<TestTransport> m_pTransport = std::make_shared<TestTransport>();
  // Built from m_platform and m_pTransport, so it must be declared after both: members are
  // initialised in the order of their declaration.
  CsChannelHost m_channel{m_platform, m_pTransport};
  KeyReceiver m_receiver;
  std::unique_ptr<StoreKeyRequester> m_pRequester = std::make_unique<StoreKeyRequester>();
};

TEST_F(KeyRequesterTest, GoodKeyArrivesWithItsOptionString) {
  m_pRequester->StartRefresh(&m_receiver);
  ASSERT_TRUE(m_pRequester->RequestKey());
  auto vecSent = m_pTransport->SentSoFar();
  ASSERT_EQ(vecSent.size(), 1u);
  EXPECT_EQ(vecSent[0].wCmd, CMD_GET_STORE_KEY);
  ASSERT_EQ(vecSent[0].body.size(), 37u);
  EXPECT_EQ(vecSent[0].body[0], 13);
  // Bytes 2 to 5 hold 0x3039, which is 12345, with the most significant byte first.
  EXPECT_EQ(Bytes(vecSent[0].body.begin() + 2, vecSent[0].body.begin() + 6), (Bytes{0x00, 0x00, 0x30, 0x39}));
  uint32_t dwSendId = SendIdOf(Invoked(kCsSendDataApi).at(0));
  // Zero is the id that Cancel passes when there is no request, so a real send must have another
  // one.
  EXPECT_NE(dwSendId, 0u);
  EXPECT_TRUE(CS_IsSendPending(dwSendId));

  m_pTransport->Answer(0, true, KeyAnswer(0, kKey));
  ASSERT_TRUE(m_receiver.WaitFor(1));
  auto vecKeys = m_receiver.Keys();
  ASSERT_EQ(vecKeys.size(), 1u);
  EXPECT_EQ(vecKeys[0].strKey, kKey);
  EXPECT_EQ(vecKeys[0].strOption, NonceOf(vecSent[0].body));
  ASSERT_EQ(vecKeys[0].strOption.size(), 17u);
  // The closing NUL is part of the string and counts in its size: 17, not 16.
  EXPECT_EQ(vecKeys[0].strOption.back(), '\0');
  // WaitFor returns as soon as the key is handed out, when the delivery may still be running. The
  // send is checked for being gone only after the delivery has ended.
  ASSERT_TRUE(Delivered());
  EXPECT_FALSE(CS_IsSendPending(dwSendId));

  std::string strId = std::to_string(dwSendId);
  EXPECT_TRUE(m_log.Contains("CS_SendData wCmd = 2057, pbufferSend = " + strId));
  EXPECT_TRUE(m_log.Contains("OnNetWorkCallback nCmd = 1, pSendBuf = " + strId));
  // The key must not turn up in any log line, whichever function wrote it.
  for (const std::string& strLine : m_log.Lines()) EXPECT_EQ(strLine.find(kKey), std::string::npos) << strLine;
}

// An answer without a usable key still ends in OnGetKey, with an empty key and the option string
// of its request, so the receiver learns that the request is over. The refused case carries the
// payload "nope" to show that a nonzero result outweighs the bytes after it.
TEST_F(KeyRequesterTest, UnusableAnswersDeliverAnEmptyKey) {
  struct Case {
    const char* pszName;
    bool bOk;
    Bytes answer;
  };
  const std::vector<Case> cases = {
      {"send failed (nCmd 2)", false, {}},
      {"three bytes", true, {7, 0, 0}},
      {"refused by the service", true, KeyAnswer(5, "nope")},
      {"length 32 with 20 bytes", true, ShortAnswer()},
      {"empty key", true, KeyAnswer(0, "")},
  };
  m_pRequester->StartRefresh(&m_receiver);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].pszName);
    ASSERT_TRUE(m_pRequester->RequestKey());
    // Each round makes one send and one key, so i is the index of both and i + 1 the total to wait
    // for.
    m_pTransport->Answer(i, cases[i].bOk, cases[i].answer);
    ASSERT_TRUE(m_receiver.WaitFor(i + 1));
    auto key = m_receiver.Keys().at(i);
    EXPECT_EQ(key.strKey, "");
    EXPECT_EQ(key.strOption, NonceOf(m_pTransport->SentSoFar().at(i).body));
    // Gives the next request another option string. Within one second they would be equal, and a
    // key delivered with the string of the wrong request would go unnoticed.
    m_clock.Advance();
  }
  EXPECT_TRUE(m_log.Contains("OnNetWorkCallback nCmd = 2"));
}

// A request that the host refuses must not replace the one already under way. The clock moves
// between the two, so their option strings differ, and the last check would fail if the refused
// request had overwritten the first string.
TEST_F(KeyRequesterTest, RefusedSendLeavesTheRequestInFlight) {
  m_pRequester->StartRefresh(&m_receiver);
  ASSERT_TRUE(m_pRequester->RequestKey());
  std::string strFirstOption = NonceOf(m_pTransport->SentSoFar().at(0).body);

  m_clock.Advance();
  m_pTransport->SetRefuse(true);
  EXPECT_FALSE(m_pRequester->RequestKey());
  // Both calls reached the host, though the transport accepted one. The refused send must also
  // leave no route behind, or its entry would wait for an answer that never comes.
  auto vecSends = Invoked(kCsSendDataApi);
  ASSERT_EQ(vecSends.size(), 2u);
  EXPECT_FALSE(CS_IsSendPending(SendIdOf(vecSends[1])));
  EXPECT_TRUE(m_log.Contains("ZELTO_API_PROXY(CS_SendData)==!bSuc"));

  // The first request is still the current one, with its option string.
  m_pTransport->Answer(0, true, KeyAnswer(0, kKey));
  ASSERT_TRUE(m_receiver.WaitFor(1));
  EXPECT_EQ(m_receiver.Keys().at(0).strKey, kKey);
  EXPECT_EQ(m_receiver.Keys().at(0).strOption, strFirstOption);
}

TEST_F(KeyRequesterTest, SameSecondSameOptionString) {
  ASSERT_TRUE(m_pRequester->RequestKey());
  ASSERT_TRUE(m_pRequester->RequestKey());
  auto vecSent = m_pTransport->SentSoFar();
  ASSERT_EQ(vecSent.size(), 2u);
  EXPECT_EQ(NonceOf(vecSent[0].body), NonceOf(vecSent[1].body));
}

// Follows two overlapping requests. The answer to send 0 does not match the current send, so no
// key is delivered, and the current request is dropped with it. The answer to send 1 then finds no
// request to complete. Both answers do reach the network callback, as the two log lines show, so
// the requester drops them and not the channel.
TEST_F(KeyRequesterTest, AnswerForAnEarlierRequestIsNotDelivered) {
  m_pRequester->StartRefresh(&m_receiver);
  ASSERT_TRUE(m_pRequester->RequestKey());
  m_clock.Advance();
  StoreKeyRequester::OnRefreshTimer(KEY_REFRESH_TIMER_ID, m_pRequester.get());
  ASSERT_EQ(m_pTransport->SentSoFar().size(), 2u);

  // The earlier answer ends the newer request as well.
  m_pTransport->Answer(0, true, KeyAnswer(0, kKey));
  // Waits for the first answer to be handled before the second is given, so the order is certain.
  ASSERT_TRUE(Delivered());
  m_pTransport->Answer(1, true, KeyAnswer(0, kKey));
  ASSERT_TRUE(Delivered());
  EXPECT_TRUE(m_receiver.Keys().empty());
  auto vecSends = Invoked(kCsSendDataApi);
  EXPECT_TRUE(m_log.Contains("OnNetWorkCallback nCmd = 1, pSendBuf = " + std::to_string(SendIdOf(vecSends[0]))));
  EXPECT_TRUE(m_log.Contains("OnNetWorkCallback nCmd = 1, pSendBuf = " + std::to_string(SendIdOf(vecSends[1]))));
}

// The timer callback is static and gets the requester as its user pointer, so it has to check both
// arguments itself. The last call, with both correct, shows that the earlier silence came from the
// arguments.
TEST_F(KeyRequesterTest, TimerTickWithWrongIdOrNullUserDoesNothing) {
  StoreKeyRequester::OnRefreshTimer(KEY_REFRESH_TIMER_ID + 1, m_pRequester.get());
  StoreKeyRequester::OnRefreshTimer(KEY_REFRESH_TIMER_ID, nullptr);
  EXPECT_TRUE(Invoked(kCsSendDataApi).empty());
  StoreKeyRequester::OnRefreshTimer(KEY_REFRESH_TIMER_ID, m_pRequester.get());
  EXPECT_EQ(Invoked(kCsSendDataApi).size(), 1u);
}

// Cancel calls the host even when nothing was requested. The arguments travel as send id, then
// sender.
TEST_F(KeyRequesterTest, CancelWithoutRequestCancelsSendIdZero) {
  m_pRequester->StartRefresh(&m_receiver);
  m_pRequester->Cancel();
  auto vecCancels = Invoked(kCsCancelSenddataApi);
  ASSERT_EQ(vecCancels.size(), 1u);
  ApiBufferReader reader(vecCancels[0].vecArgs.data(), static_cast<uint32_t>(vecCancels[0].vecArgs.size()));
  EXPECT_EQ(reader.NextDword(), 0u);
  EXPECT_EQ(reader.NextDword(), m_channel.Sender());
}

// Checks two barriers in turn: the host channel forgets the cancelled send, and the module has no
// route for it either. The second is reached by posting a result by hand, past the host channel.
TEST_F(KeyRequesterTest, AnswerAfterCancelIsDropped) {
  m_pRequester->StartRefresh(&m_receiver);
  ASSERT_TRUE(m_pRequester->RequestKey());
  HostRequestRecord send = Invoked(kCsSendDataApi).at(0);
  uint32_t dwSendId = SendIdOf(send);
  m_pRequester->Cancel();
  auto vecCancels = Invoked(kCsCancelSenddataApi);
  ASSERT_EQ(vecCancels.size(), 1u);
  EXPECT_EQ(ApiBufferReader(vecCancels[0].vecArgs.data(), static_cast<uint32_t>(vecCancels[0].vecArgs.size()))
                .NextDword(),
            dwSendId);
  EXPECT_FALSE(CS_IsSendPending(dwSendId));
  EXPECT_EQ(m_channel.PendingSendCount(), 0u);

  // The key service answers late: the host channel drops it.
  m_pTransport->Answer(0, true, KeyAnswer(0, kKey));
  ASSERT_TRUE(Delivered());
  EXPECT_FALSE(m_log.Contains("OnNetWorkCallback"));
  // An answer that still reaches the module finds no send.
  Bytes answer = KeyAnswer(0, kKey);
  // The fields follow the order of a network result: command 1 for an answer, send id, data, text
  // and a word. It goes out under the cookie of the original call, so it takes the path of a real
  // answer.
  Bytes result = CallBufferBuilder()
                     .Dword(1)
                     .Dword(dwSendId)
                     .Buffer(answer.data(), static_cast<uint32_t>(answer.size()))
                     .Text("")
                     .Word(0)
                     .Build();
  ASSERT_TRUE(m_platform.PostAsyncResult(send.dwCookie, result));
  ASSERT_TRUE(Delivered());
  EXPECT_TRUE(m_log.Contains("s_mapSend.count((unsigned char*)pSendBuf) <= 0"));
  EXPECT_TRUE(m_receiver.Keys().empty());
}

TEST_F(KeyRequesterTest, CancelDropsOlderSendsToo) {
  ASSERT_TRUE(m_pRequester->RequestKey());
  // A second request supersedes the first but does not end its route: without the cancel, answers
  // to both would still reach the network callback.
  StoreKeyRequester::OnRefreshTimer(KEY_REFRESH_TIMER_ID, m_pRequester.get());
  auto vecSends = Invoked(kCsSendDataApi);
  ASSERT_EQ(vecSends.size(), 2u);
  m_pRequester->Cancel();
  // Only the current send is cancelled with the host; neither may reach the
  // requester any more.
  EXPECT_FALSE(CS_IsSendPending(SendIdOf(vecSends[0])));
  EXPECT_FALSE(CS_IsSendPending(SendIdOf(vecSends[1])));
}

// The answer comes while RequestKey is still inside Send. The requester must therefore have its
// send id and option string ready before it sends, and must not hold a lock that the delivery
// needs, or the wait in the hook runs out.
TEST_F(KeyRequesterTest, AnswerArrivingBeforeTheSendReturnsIsDelivered) {
  m_pTransport->SetInside([this](IKeyServiceTransport::Done& fnDone) {
    fnDone(true, KeyAnswer(0, kKey));
    // A failure here leaves only the lambda, so the test goes on and the checks below still run.
    ASSERT_TRUE(m_receiver.WaitFor(1));
  });
  m_pRequester->StartRefresh(&m_receiver);
  ASSERT_TRUE(m_pRequester->RequestKey());
  ASSERT_TRUE(Delivered());
  auto vecKeys = m_receiver.Keys();
  ASSERT_EQ(vecKeys.size(), 1u);
  EXPECT_EQ(vecKeys[0].strKey, kKey);
  EXPECT_EQ(vecKeys[0].strOption, NonceOf(m_pTransport->SentSoFar().at(0).body));
}

// --- The channel functions on their own ---

struct ChannelAnswer {
  // Passed as user data to both callbacks. The tests keep it on the stack, so deliveries must have
  // ended before it goes out of scope.
  std::mutex csLock;
  std::vector<std::string> vecCalls;
};

// Writes the call as one line, such as "response 5 new '' 0" for send id 5, the data "new", an
// empty text and the value 0. The data has no closing NUL, so nLen bounds it.
void RecordResponse(const uint8_t* pData, uint32_t nLen, const char* pszText, uint16_t wValue, uint32_t dwSendId,
                    void* pUserData) {
  auto* pAnswer = static_cast<ChannelAnswer*>(pUserData);
  std::lock_guard<std::mutex> lock(pAnswer->csLock);
  pAnswer->vecCalls.push_back("response " + std::to_string(dwSendId) + " " +
                              std::string(reinterpret_cast<const char*>(pData), nLen) + " '" + pszText + "' " +
                              std::to_string(wValue));
}

void RecordFailure(uint32_t dwSendId, void* pUserData) {
  auto* pAnswer = static_cast<ChannelAnswer*>(pUserData);
  std::lock_guard<std::mutex> lock(pAnswer->csLock);
  pAnswer->vecCalls.push_back("failed " + std::to_string(dwSendId));
}

using ChannelTest = KeyRequesterTest;

// Reusing an id is logged but accepted, and the later send takes over the route. The answer to the
// earlier send reaches neither receiver: "old" must not be passed to the second one as if it were
// its own.
TEST_F(ChannelTest, SendIdUsedTwiceRoutesToTheLaterSend) {
  const uint8_t body[] = {1, 2, 3};
  ChannelAnswer first, second;
  uint32_t dwSendId = CS_NewSendId();
  bool bSuc = false;
  EXPECT_EQ(CS_SendData(1, 7, body, 3, dwSendId, &RecordResponse, &RecordFailure, &first, 0, &bSuc), 1);
  EXPECT_TRUE(bSuc);
  EXPECT_EQ(CS_SendData(1, 7, body, 3, dwSendId, &RecordResponse, &RecordFailure, &second, 0, &bSuc), 1);
  EXPECT_TRUE(bSuc);
  EXPECT_TRUE(m_log.Contains("s_mapSend.find(pbufferSend) != s_mapSend.end()"));

  m_pTransport->Answer(0, true, {'o', 'l', 'd'});
  m_pTransport->Answer(1, true, {'n', 'e', 'w'});
  ASSERT_TRUE(Delivered());
  EXPECT_TRUE(first.vecCalls.empty());
  EXPECT_EQ(second.vecCalls, std::vector<std::string>{"response " + std::to_string(dwSendId) + " new '' 0"});
}

// Separates the two results of a call: the return value 1 says that the host answered, bSuc says
// whether it accepted the send. A foreign sender therefore gives 1 with bSuc false.
TEST_F(ChannelTest, HostRefusesForeignSenderAndMissingConnection) {
  const uint8_t body[] = {1};
  bool bSuc = true;
  EXPECT_EQ(CS_SendData(m_channel.Sender() + 1, 7, body, 1, CS_NewSendId(), &RecordResponse, &RecordFailure, nullptr,
                        0, &bSuc),
            1);
  EXPECT_FALSE(bSuc);

  // A second channel on the same platform takes over the calls from m_channel. Without a transport
  // it reports sender 0, and the 7 set beforehand shows that the value was really written.
  CsChannelHost offline(m_platform, nullptr);
  uint32_t dwSender = 7;
  EXPECT_EQ(CS_GetRegularSender(&dwSender), 1);
  EXPECT_EQ(dwSender, 0u);
  EXPECT_FALSE(m_pRequester->RequestKey());
  EXPECT_TRUE(m_pTransport->SentSoFar().empty());
}

// No result in time does not mean that the host dropped the send. The call returns 0, but the
// route stays, so a late result under the same cookie still reaches the failure callback. Command
// 2 marks the failure, and handling it removes the route.
TEST_F(ChannelTest, SendWhoseResultTimesOutStaysRouted) {
  // A host that takes the send but never answers the call in time.
  m_platform.RegisterHostApi(kCsSendDataApi, [](const HostApiInvocation& invocation) {
    invocation.pAnswer->Fail();
    return HostApiOutcome::Later();
  });
  const uint8_t body[] = {1};
  ChannelAnswer answer;
  uint32_t dwSendId = CS_NewSendId();
  bool bSuc = true;
  EXPECT_EQ(CS_SendData(1, 7, body, 1, dwSendId, &RecordResponse, &RecordFailure, &answer, 0, &bSuc), 0);
  EXPECT_FALSE(bSuc);
  EXPECT_TRUE(CS_IsSendPending(dwSendId));

  uint32_t dwCookie = Invoked(kCsSendDataApi).at(0).dwCookie;
  ASSERT_TRUE(m_platform.PostAsyncResult(dwCookie, CallBufferBuilder().Dword(2).Dword(dwSendId).Buffer(nullptr, 0)
                                                       .Text("").Word(0).Build()));
  ASSERT_TRUE(Delivered());
  EXPECT_EQ(answer.vecCalls, std::vector<std::string>{"failed " + std::to_string(dwSendId)});
  EXPECT_FALSE(CS_IsSendPending(dwSendId));
}

TEST_F(ChannelTest, CallsThatCannotBeMadeAnswerZero) {
  auto fnFailAnswer = [](const HostApiInvocation& invocation) {
    invocation.pAnswer->Fail();
    return HostApiOutcome::Later();
  };
  const char* const apszApis[] = {kCsGetRegularSenderApi, kCsSendDataApi, kCsCancelSenddataApi};
  struct Case {
    const char* pszName;
    std::function<void()> fnBreak;
  };
  // The order matters: removed handlers are not put back, and the third case registers failing
  // ones under the same names.
  const std::vector<Case> cases = {
      {"no platform", [] { Cleanup(); }},
      {"no host APIs (Invoke fails)",
       [&] {
         for (const char* pszName : apszApis) m_platform.UnregisterHostApi(pszName);
       }},
      {"no result in time",
       [&] {
         for (const char* pszName : apszApis) m_platform.RegisterHostApi(pszName, fnFailAnswer);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    c.fnBreak();
    uint32_t dwSender = 0;
    EXPECT_EQ(CS_GetRegularSender(&dwSender), 0);
    EXPECT_EQ(dwSender, 0u);
    EXPECT_EQ(CS_CancelSenddata(0, 5), 0);
    EXPECT_FALSE(m_pRequester->RequestKey());
    // Undoes the Cleanup of the first case, so that the next cases fail for their own reason and
    // not for want of a platform.
    Startup(&m_platform);
  }
  // Empty bodies are not sent at all.
  const uint8_t body[] = {1};
  EXPECT_FALSE(SendByRegularSender(CMD_GET_STORE_KEY, nullptr, 1, nullptr, 0, CS_NewSendId()));
  EXPECT_FALSE(SendByRegularSender(CMD_GET_STORE_KEY, body, 0, nullptr, 0, CS_NewSendId()));
}

}  // namespace
