// The store's limits over HTTP against the real server on loopback: changes
// committed together, a file and a folder of one name, quotas, revoked keys
// and the password throttle.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "key_service.h"
#include "password.h"
#include "password_gate.h"
#include "server_fixture.h"

namespace rfsd_test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// Waits (up to the deadline) until fnDone holds.
template <typename Fn>
bool WaitFor(Fn fnDone) {
  auto tEnd = std::chrono::steady_clock::now() + kDeadline;
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The user table, with its password records held back until Release: a
// password check then waits inside its hashing job for as long as a test
// likes. Entered is ready once a check waits there.
class HeldUsers : public rfsd::UserStore {
 public:
  explicit HeldUsers(rfsd::UserStore& users) : m_users(users) {}
  std::future<void> Entered() { return m_entered.get_future(); }
  void Release() { m_release.set_value(); }

  rfsd::StoreResult GetUser(uint32_t nUin, std::optional<rfsd::UserRecord>* pUser) override {
    if (!m_bEntered.exchange(true)) m_entered.set_value();
    m_released.wait();
    return m_users.GetUser(nUin, pUser);
  }
  rfsd::StoreResult AddUser(uint32_t nUin, const std::string& strHash) override { return m_users.AddUser(nUin, strHash); }
  rfsd::StoreResult SetPasswordHash(uint32_t nUin, const std::string& strHash) override {
    return m_users.SetPasswordHash(nUin, strHash);
  }
  rfsd::StoreResult RevokeKeys(uint32_t nUin) override { return m_users.RevokeKeys(nUin); }
  rfsd::StoreResult GetKeyGeneration(uint32_t nUin, uint32_t* pGeneration) override {
    return m_users.GetKeyGeneration(nUin, pGeneration);
  }
  rfsd::StoreResult ListUsers(std::vector<uint32_t>* pUins) override { return m_users.ListUsers(pUins); }
  rfsd::StoreResult DeleteUser(uint32_t nUin) override { return m_users.DeleteUser(nUin); }

 private:
  rfsd::UserStore& m_users;
  std::atomic<bool> m_bEntered{false};
  std::promise<void> m_entered;
  std::promise<void> m_release;
  std::shared_future<void> m_released{m_release.get_future().share()};
};

class StoreLimitsTest : public ServerTest {
 protected:
  StoreLimitsTest() { m_storeOptions.defaultQuota = rfsd::QuotaLimits{100, 3}; }

};

using GroupCommitTest = SqliteServerTest;
using NameClashTest = ServerTest;

TEST_F(GroupCommitTest, ChangesQueuedDuringACommitAreCommittedTogether) {
  ASSERT_EQ(Upload(5, "/1/d/", "inner", "x")->status, 200);
  // Holding the turnstile, as an administrator's write does, keeps the
  // writer from starting; the uploads queue up behind it.
  int fd = ::open((m_dir.Path() + "/rfsd.db-turnstile").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  uint64_t nCommitsBefore = m_pStore->GetStats().nCommits;

  constexpr int kUploads = 8;
  std::vector<int> statuses(kUploads, 0);
  std::vector<std::thread> threads;
  std::string strKey = Key(5);
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", m_pServer->GetPort());
      client.set_read_timeout(60, 0);
      // One in four is refused (a file where a folder is): it must not take
      // the others with it.
      std::string strName = i % 4 == 3 ? "d" : "f" + std::to_string(i);
      auto res = client.Post(StoreUrl("store_file_overwrite_ex", 5, "/1/", strName.c_str(), kOption),
                             KeyHeaders(strKey), "data " + std::to_string(i), "application/octet-stream");
      statuses[i] = res ? res->status : -1;
    });
  }
  EXPECT_TRUE(WaitFor([&] { return m_pStore->GetStats().nQueued >= kUploads; }));
  ::flock(fd, LOCK_UN);
  ::close(fd);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(m_pStore->GetStats().nCommits - nCommitsBefore, 1u);  // one commit, one sync, for all
  for (int i = 0; i < kUploads; ++i) EXPECT_EQ(statuses[i], i % 4 == 3 ? 409 : 200) << i;

  // Everything answered is there after a restart.
  m_pClient.reset();
  m_pServer->Stop();
  m_thread.join();
  m_pServer.reset();
  std::string strError;
  ASSERT_TRUE(m_pEngine->Open(rfsd::SqliteStore::Options(), &strError)) << strError;
  m_pStore = m_pEngine->Get();
  for (int i = 0; i < kUploads; ++i) {
    if (i % 4 == 3) continue;
    std::string strContent;
    EXPECT_EQ(m_pStore->ReadFile(5, "/1/", "f" + std::to_string(i), &strContent), rfsd::StoreResult::kOk);
    EXPECT_EQ(strContent, "data " + std::to_string(i));
  }
  EXPECT_EQ(m_pStore->ReadFile(5, "/1/d/", "inner", nullptr), rfsd::StoreResult::kOk);
}

TEST_P(NameClashTest, AFileAndAFolderOfOneNameAreRefusedEitherWayRound) {
  ASSERT_EQ(Upload(6, "/1/a/", "f", "in a folder")->status, 200);
  ASSERT_EQ(Upload(6, "/1/", "b", "a file")->status, 200);
  const struct {
    const char* pszCase;
    const char* pszDir;
    const char* pszName;
    bool bAppend;
    int nStatus;
  } cases[] = {
      {"file named as a folder", "/1/", "a", false, 409},
      {"append named as a folder", "/1/", "a", true, 409},
      {"folder named as a file", "/1/b/", "x", false, 409},
      {"deeper under a file", "/1/b/c/d/", "x", false, 409},
      {"the file itself again", "/1/", "b", false, 200},
      {"beside both", "/1/", "c", false, 200},
      {"same name in another folder", "/2/", "a", false, 200},
  };
  for (const auto& c : cases) {
    auto res = Upload(6, c.pszDir, c.pszName, "data", c.bAppend);
    ASSERT_TRUE(res) << c.pszCase;
    EXPECT_EQ(res->status, c.nStatus) << c.pszCase;
    if (c.nStatus == 409) {
      EXPECT_NE(res->body.find("\"error\""), std::string::npos) << c.pszCase;
    }
  }
  // Another user's names are no clash.
  EXPECT_EQ(Upload(7, "/1/", "a", "mine")->status, 200);
  std::string strTree = TreeText(6);
  EXPECT_EQ(strTree.find("\"x\""), std::string::npos) << strTree;
}

TEST_P(StoreLimitsTest, QuotasOfBytesAndFilesAndAUsersOwn) {
  // Defaults: 100 bytes and 3 files.
  const struct {
    const char* pszCase;
    uint32_t nUin;
    const char* pszName;
    size_t nBytes;
    int nStatus;
    const char* pszQuota;  // named in a 507's body
  } steps[] = {
      {"first file", 11, "a", 60, 200, nullptr},
      {"second file within the bytes", 11, "b", 40, 200, nullptr},
      {"one byte more", 11, "c", 1, 507, "\"quota\":\"bytes\""},
      {"shrinking a file is taken", 11, "a", 10, 200, nullptr},
      {"third file", 11, "c", 10, 200, nullptr},
      {"fourth file", 11, "d", 1, 507, "\"quota\":\"files\""},
      {"rewriting a file when full", 11, "c", 20, 200, nullptr},
      {"another user is not held back", 12, "a", 100, 200, nullptr},
      {"a user of his own limits", 13, "a", 150, 200, nullptr},
      {"... up to them", 13, "b", 51, 507, "\"limit\":200"},
  };
  ASSERT_EQ(m_pStore->SetQuota(13, 200, 10), rfsd::StoreResult::kOk);
  for (const auto& c : steps) {
    auto res = Upload(c.nUin, "/1/", c.pszName, std::string(c.nBytes, 'x'));
    ASSERT_TRUE(res) << c.pszCase;
    EXPECT_EQ(res->status, c.nStatus) << c.pszCase << ": " << res->body;
    if (c.pszQuota) {
      EXPECT_NE(res->body.find(c.pszQuota), std::string::npos) << c.pszCase << ": " << res->body;
      EXPECT_NE(res->get_header_value("error").find("quota"), std::string::npos) << c.pszCase;
    }
  }
  // Deletes always work at the limit, and make room.
  EXPECT_EQ(Get("store_file_delete", 11, "/1/", "b")->status, 200);
  EXPECT_EQ(Upload(11, "/1/", "d", "x")->status, 200);
  rfsd::QuotaState quota;
  ASSERT_EQ(m_pStore->GetQuota(11, &quota), rfsd::StoreResult::kOk);
  EXPECT_EQ(quota.nUsedFiles, 3u);
  EXPECT_EQ(quota.nUsedBytes, 31u);
  // Back to the defaults.
  ASSERT_EQ(m_pStore->SetQuota(13, std::nullopt, std::nullopt), rfsd::StoreResult::kOk);
  EXPECT_EQ(Upload(13, "/1/", "b", "x")->status, 507);
  EXPECT_EQ(Get("store_file_delete", 13, "/1/", "a")->status, 200);
}

TEST_P(StoreLimitsTest, APasswordChangeOrRevocationRefusesEveryEarlierKeyAtOnce) {
  ASSERT_EQ(m_pStore->AddUser(21, *rfsd::HashPassword("pw 21")), rfsd::StoreResult::kOk);
  ASSERT_EQ(m_pStore->AddUser(22, *rfsd::HashPassword("pw 22")), rfsd::StoreResult::kOk);
  std::string strFirst = AskKey(21, "pw 21");
  std::string strOther = AskKey(22, "pw 22");
  ASSERT_FALSE(strFirst.empty());
  ASSERT_FALSE(strOther.empty());
  ASSERT_EQ(UploadWith(*m_pClient, 21, "/1/", "f", "one", strFirst)->status, 200);

  const struct {
    const char* pszCase;
    std::function<void()> fnChange;
  } changes[] = {
      {"password change", [&] { ASSERT_EQ(m_pStore->SetPasswordHash(21, *rfsd::HashPassword("pw 21 new")),
                                          rfsd::StoreResult::kOk); }},
      {"revocation", [&] { ASSERT_EQ(m_pStore->RevokeKeys(21), rfsd::StoreResult::kOk); }},
  };
  std::string strKey = strFirst;
  std::vector<std::string> earlier;
  for (const auto& c : changes) {
    earlier.push_back(strKey);
    c.fnChange();
    for (const std::string& strOld : earlier) {
      auto res = UploadWith(*m_pClient, 21, "/1/", "f", "refused", strOld);
      ASSERT_TRUE(res) << c.pszCase;
      EXPECT_EQ(res->status, 401) << c.pszCase;
      EXPECT_NE(res->get_header_value("error").find("revoked"), std::string::npos) << c.pszCase;
    }
    // Other users' keys are untouched; a new key works.
    EXPECT_EQ(UploadWith(*m_pClient, 22, "/1/", "f", "still", strOther)->status, 200) << c.pszCase;
    PassBackOff();
    strKey = AskKey(21, "pw 21 new");
    ASSERT_FALSE(strKey.empty()) << c.pszCase;
    EXPECT_EQ(UploadWith(*m_pClient, 21, "/1/", "f", "new key", strKey)->status, 200) << c.pszCase;
  }
  std::string strContent;
  EXPECT_EQ(m_pStore->ReadFile(21, "/1/", "f", &strContent), rfsd::StoreResult::kOk);
  EXPECT_EQ(strContent, "new key");
}

// store_limits tells a client what the store would refuse before it
// uploads: the size limit, the name rules' bounds, and the user's quota
// with what the user holds now. It takes the same key as every command.
TEST_P(StoreLimitsTest, TheLimitsAnswerNamesWhatTheStoreEnforcesForTheUser) {
  ASSERT_EQ(Upload(15, "/1/", "a", std::string(30, 'x'))->status, 200);
  ASSERT_EQ(Upload(15, "/1/", "a", std::string(20, 'y'))->status, 200);  // 30 bytes kept as a version
  ASSERT_EQ(m_pStore->SetQuota(16, 500, std::nullopt), rfsd::StoreResult::kOk);
  const struct {
    uint32_t nUin;
    const char* pszAnswer;
  } cases[] = {
      {15, R"({"maxfilesize":4096,"maxnamebytes":255,"maxdirpathbytes":1024,"maxfolderdepth":256,)"
           R"("quotabytes":100,"quotafiles":3,"usedbytes":20,"usedfiles":1,"versionbytes":30})"},
      {16, R"({"maxfilesize":4096,"maxnamebytes":255,"maxdirpathbytes":1024,"maxfolderdepth":256,)"
           R"("quotabytes":500,"quotafiles":3,"usedbytes":0,"usedfiles":0,"versionbytes":0})"},
  };
  for (const auto& c : cases) {
    auto res = Get("store_limits", c.nUin);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    std::string strBody = res->body;
    strBody.erase(std::remove(strBody.begin(), strBody.end(), ' '), strBody.end());
    EXPECT_EQ(strBody, c.pszAnswer) << c.nUin;
  }
  auto res = m_pClient->Get(StoreUrl("store_limits", 15, nullptr, nullptr, kOption), KeyHeaders(Key(16)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);  // another user's key
  res = m_pClient->Get(StoreUrl("store_limits", 15, nullptr, nullptr, kOption));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);  // no key
  res = m_pClient->Post(StoreUrl("store_limits", 15, nullptr, nullptr, kOption), KeyHeaders(Key(15)), "",
                        "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
}

// A deleted user's keys open nothing any more, and neither do they once
// the number is given to a new user; the new user's own keys work.
TEST_P(StoreLimitsTest, ADeletedUsersKeysAreRefusedAlsoAfterTheNumberIsAddedAgain) {
  ASSERT_EQ(m_pStore->AddUser(23, *rfsd::HashPassword("pw 23")), rfsd::StoreResult::kOk);
  std::string strOld = AskKey(23, "pw 23");
  ASSERT_FALSE(strOld.empty());
  ASSERT_EQ(UploadWith(*m_pClient, 23, "/1/", "f", "old", strOld)->status, 200);
  ASSERT_EQ(m_pStore->DeleteUser(23), rfsd::StoreResult::kOk);
  EXPECT_EQ(UploadWith(*m_pClient, 23, "/1/", "f", "after", strOld)->status, 401);
  int nStatus = 0;
  EXPECT_EQ(AskKey(23, "pw 23", &nStatus), "");
  EXPECT_EQ(nStatus, 401);

  ASSERT_EQ(m_pStore->AddUser(23, *rfsd::HashPassword("pw new")), rfsd::StoreResult::kOk);
  EXPECT_EQ(UploadWith(*m_pClient, 23, "/1/", "f", "after", strOld)->status, 401);
  PassBackOff();
  std::string strNew = AskKey(23, "pw new");
  ASSERT_FALSE(strNew.empty());
  EXPECT_EQ(UploadWith(*m_pClient, 23, "/1/", "f", "new", strNew)->status, 200);
  std::string strContent;
  ASSERT_EQ(m_pStore->ReadFile(23, "/1/", "f", &strContent), rfsd::StoreResult::kOk);
  EXPECT_EQ(strContent, "new");
}

TEST_P(StoreLimitsTest, FailedPasswordsBackOffPerUserWithRetryAfter) {
  for (uint32_t nUin : {31u, 32u}) {
    ASSERT_EQ(m_pStore->AddUser(nUin, *rfsd::HashPassword("pw")), rfsd::StoreResult::kOk);
  }
  // Each failure doubles the back-off (from 1 s); inside it even the right
  // password is turned away, after it the right one works.
  const struct {
    const char* pszCase;
    uint32_t nUin;
    const char* pszPassword;
    int64_t nAdvanceMs;  // the clock moves this far first
    int nStatus;
    const char* pszRetryAfter;
  } steps[] = {
      {"first failure", 31, "wrong", 0, 401, ""},
      {"right password in the back-off", 31, "pw", 0, 429, "1"},
      {"another user is served", 32, "pw", 0, 200, ""},
      {"second failure after 1 s", 31, "wrong", 1000, 401, ""},
      {"turned away for 2 s", 31, "pw", 999, 429, "2"},
      {"third failure", 31, "wrong", 1001, 401, ""},
      {"turned away for 4 s", 31, "pw", 0, 429, "4"},
      {"right password after the back-off", 31, "pw", 4000, 200, ""},
      {"a success starts the count again", 31, "wrong", 0, 401, ""},
      {"one second again", 31, "pw", 0, 429, "1"},
  };
  for (const auto& c : steps) {
    m_nGateNowMs += c.nAdvanceMs;
    int nStatus = 0;
    std::string strRetryAfter;
    std::string strKey = AskKey(c.nUin, c.pszPassword, &nStatus, &strRetryAfter);
    EXPECT_EQ(nStatus, c.nStatus) << c.pszCase;
    EXPECT_EQ(strRetryAfter, c.pszRetryAfter) << c.pszCase;
    EXPECT_EQ(strKey.empty(), c.nStatus != 200) << c.pszCase;
  }
}

TEST_P(StoreLimitsTest, AnAddressOfManyFailuresBacksOffForEveryUser) {
  ASSERT_EQ(m_pStore->AddUser(40, *rfsd::HashPassword("pw")), rfsd::StoreResult::kOk);
  // One guess at each of many users from one address: no user backs off
  // twice, but the address does once past its allowance.
  int nStatus = 0;
  for (uint32_t i = 0; i <= kAddressAllowance; ++i) {
    AskKey(100 + i, "guess", &nStatus);
    EXPECT_EQ(nStatus, 401) << i;
  }
  std::string strRetryAfter;
  EXPECT_EQ(AskKey(40, "pw", &nStatus, &strRetryAfter), "");
  EXPECT_EQ(nStatus, 429);
  EXPECT_EQ(strRetryAfter, "1");

  // The same user from elsewhere is served (the handler called as the HTTP
  // layer calls it, with the client's address).
  rfsd::PasswordGate gate(rfsd::PasswordGate::Settings{});
  rfsd::ServiceContext ctx;
  ctx.pFiles = m_pStore;
  ctx.pUsers = m_pStore;
  ctx.pSigner = m_pSigner.get();
  ctx.pGate = &gate;
  ctx.hosts = {Host()};
  std::string strBody = PackedRequest(40);
  std::string strAuth = BasicAuth("40:pw");
  rfsd::HttpRequest req;
  req.method = "POST";
  req.target = "/cs/send?cmd=2057";
  req.path = "/cs/send";
  req.query = "cmd=2057";
  req.headers.Add("Authorization", BasicAuth("40:pw"));
  req.body = PackedRequest(40);
  req.clientAddress = "192.0.2.7";
  // Answered from the hashing thread.
  auto pStatus = std::make_shared<std::promise<int>>();
  std::future<int> answered = pStatus->get_future();
  rfsd::HandleKeyRequest(ctx, std::move(req), [pStatus](rfsd::HttpResponse res) { pStatus->set_value(res.status); });
  EXPECT_EQ(answered.get(), 200);

  m_nGateNowMs += 1000;
  EXPECT_NE(AskKey(40, "pw", &nStatus), "");
}

TEST_P(StoreLimitsTest, APasswordCheckWaitingForItsHashHoldsNoWorker) {
  ASSERT_EQ(m_pStore->AddUser(41, *rfsd::HashPassword("pw")), rfsd::StoreResult::kOk);
  HeldUsers users(*m_pStore);
  std::future<void> entered = users.Entered();
  rfsd::ServerOptions options;
  options.nMaxBody = kMaxBody;
  options.limits.nWorkers = 1;
  rfsd::RfsServer server(options, *m_pStore, users, *m_pSigner);
  std::string strError;
  ASSERT_TRUE(server.Bind(&strError)) << strError;
  std::thread serving([&server] { server.Run(); });

  httplib::Client keyClient("127.0.0.1", server.GetPort());
  keyClient.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kDeadline));
  httplib::Headers auth{{"Authorization", BasicAuth("41:pw")}};
  auto keyStatus = std::async(std::launch::async, [&] {
    return Status(keyClient.Post("/cs/send?cmd=2057", auth, PackedRequest(41), "application/octet-stream"));
  });
  bool bWaiting = entered.wait_for(kDeadline) == std::future_status::ready;
  EXPECT_TRUE(bWaiting);
  // The one worker is free while the check waits: a store request is served.
  httplib::Client storeClient("127.0.0.1", server.GetPort());
  storeClient.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kDeadline));
  EXPECT_EQ(Status(storeClient.Get(StoreUrl("store_user_get_tree", 41, nullptr, nullptr, kOption),
                                   KeyHeaders(Key(41)))),
            200);

  users.Release();
  EXPECT_EQ(keyStatus.get(), 200);
  server.Stop();
  serving.join();
}

INSTANTIATE_TEST_SUITE_P(Engines, NameClashTest, BothEngines(), EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, StoreLimitsTest, BothEngines(), EngineName);

}  // namespace
}  // namespace rfsd_test
