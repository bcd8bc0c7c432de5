// An in-process rfsd on a free loopback port with its own data folder (or
// its own PostgreSQL database), and a client of it. ServerTest runs its
// cases on each engine; SqliteServerTest on SQLite alone, for what only
// that engine has (the turnstile of the admin commands).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <thread>

#include "engine_store.h"
#include "key_service.h"
#include "rfs_server.h"
#include "sqlite_store.h"
#include "store_key.h"
#include "test_support.h"

namespace rfsd_test {

constexpr const char* kSecret = "test secret, long enough";
constexpr const char* kOption = "ABCDEFGHIJKLMNOP";
constexpr uint64_t kMaxBody = 4096;
constexpr uint32_t kAddressAllowance = 5;

class ServerTestBase : public ::testing::Test {
 protected:
  virtual Engine EngineOf() const = 0;

  void SetUp() override {
    std::string strMissing = EngineMissing(EngineOf());
    if (!strMissing.empty()) GTEST_SKIP() << strMissing;
    std::string strError;
    m_pEngine = std::make_unique<EngineStore>(EngineOf(), m_dir.Path(), m_pCluster);
    ASSERT_TRUE(m_pEngine->Open(m_storeOptions, &strError)) << strError;
    m_pStore = m_pEngine->Get();
    m_pSigner = std::make_unique<rfsd::StoreKeySigner>(kSecret, 7200);
    rfsd::ServerOptions options;
    options.nMaxBody = kMaxBody;
    options.gate.fnNowMs = [this] { return m_nGateNowMs.load(); };
    options.gate.nAddressAllowance = kAddressAllowance;
    options.metrics = m_metricsOptions;
    m_pServer = std::make_unique<rfsd::RfsServer>(options, *m_pStore, *m_pStore, *m_pSigner);
    ASSERT_TRUE(m_pServer->Bind(&strError)) << strError;
    m_thread = std::thread([this] { m_pServer->Run(); });
    m_pClient = std::make_unique<httplib::Client>("127.0.0.1", m_pServer->GetPort());
    m_pClient->set_keep_alive(true);
  }
  void TearDown() override {
    m_pClient.reset();
    if (m_pServer) m_pServer->Stop();
    if (m_thread.joinable()) m_thread.join();
  }

  std::string Key(uint32_t nUin, const std::string& strOption = kOption) const {
    return m_pSigner->MakeKey(nUin, 0, strOption, static_cast<int64_t>(std::time(nullptr)));
  }
  // The password throttle's clock moves on past every back-off.
  void PassBackOff() { m_nGateNowMs += 24 * 3600 * 1000; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(m_pServer->GetPort()); }

  httplib::Result Upload(uint32_t nUin, const char* pszDir, const char* pszName, const std::string& strData,
                         bool bAppend = false) {
    return m_pClient->Post(
        StoreUrl(bAppend ? "store_file_append_ex" : "store_file_overwrite_ex", nUin, pszDir, pszName, kOption),
        KeyHeaders(Key(nUin)), strData, "application/octet-stream");
  }
  httplib::Result Get(const std::string& strCommand, uint32_t nUin, const char* pszDir = nullptr,
                      const char* pszName = nullptr) {
    return m_pClient->Get(StoreUrl(strCommand, nUin, pszDir, pszName, kOption), KeyHeaders(Key(nUin)));
  }
  httplib::Result UploadWith(httplib::Client& client, uint32_t nUin, const char* pszDir, const char* pszName,
                             const std::string& strData, const std::string& strKey) {
    return client.Post(StoreUrl("store_file_overwrite_ex", nUin, pszDir, pszName, kOption), KeyHeaders(strKey),
                       strData, "application/octet-stream");
  }
  static int Status(const httplib::Result& res) { return res ? res->status : -1; }
  // Asks the key service; the key, or "" with the status in *pnStatus.
  std::string AskKey(uint32_t nUin, const std::string& strPassword, int* pnStatus = nullptr,
                     std::string* pRetryAfter = nullptr) {
    httplib::Headers headers{{"Authorization", BasicAuth(std::to_string(nUin) + ":" + strPassword)}};
    auto res = m_pClient->Post("/cs/send?cmd=2057", headers, PackedRequest(nUin), "application/octet-stream");
    if (pnStatus) *pnStatus = Status(res);
    if (pRetryAfter) *pRetryAfter = res ? res->get_header_value("Retry-After") : "";
    rfsd::KeyResponseFields answer;
    if (!res || res->status != 200 || !rfsd::UnpackKeyResponse(res->body, &answer)) return std::string();
    return answer.strPayload;
  }
  // The request the client module packs: head 13, its user number twice
  // and the 16-letter option string with a zero byte.
  static std::string PackedRequest(uint32_t nUin) {
    rfsd::KeyRequestFields fields;
    fields.byHeadA = 13;
    fields.byHeadB = 1;
    fields.dwUin = nUin;
    fields.byHeadD = 1;
    fields.strNonce = std::string(kOption) + '\0';
    return rfsd::PackKeyRequest(fields);
  }
  // The user's tree answer body; empty when it failed.
  std::string TreeText(uint32_t nUin) {
    auto res = Get("store_user_get_tree", nUin);
    return res && res->status == 200 ? res->body : std::string();
  }

  TempDir m_dir;
  // A fixture may set them before SetUp (fnNow, defaultQuota and nMaxBatch
  // hold for both engines).
  rfsd::SqliteStore::Options m_storeOptions;
  rfsd::MetricsOptions m_metricsOptions;  // off, as by default
  roamtest::PgCluster* m_pCluster = nullptr;  // PostgreSQL's cluster; null: the run's shared one
  std::unique_ptr<EngineStore> m_pEngine;
  rfsd::Storage* m_pStore = nullptr;  // m_pEngine's
  std::unique_ptr<rfsd::StoreKeySigner> m_pSigner;
  std::unique_ptr<rfsd::RfsServer> m_pServer;
  std::thread m_thread;
  std::unique_ptr<httplib::Client> m_pClient;
  std::atomic<int64_t> m_nGateNowMs{1000000};
};

class ServerTest : public ServerTestBase, public ::testing::WithParamInterface<Engine> {
 protected:
  Engine EngineOf() const override { return GetParam(); }
};

class SqliteServerTest : public ServerTestBase {
 protected:
  Engine EngineOf() const override { return Engine::kSqlite; }
};

}  // namespace rfsd_test
