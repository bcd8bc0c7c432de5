// A file the store refuses for good (over its size limit). With the
// store's limits at hand roam put refuses it before anything is queued;
// without them (an rfsd from before the limits command) the upload is
// refused, the put says so and fails, the file is kept on this machine
// only and marked refused in the index, and no later start sends it again.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e_fixture.h"
#include "fault_proxy.h"
#include "test_http_server.h"

namespace {

constexpr uint32_t kApp = 1001;

size_t CountOf(const std::string& strText, const std::string& strNeedle) {
  size_t nCount = 0;
  for (size_t nPos = strText.find(strNeedle); nPos != std::string::npos; nPos = strText.find(strNeedle, nPos + 1))
    ++nCount;
  return nCount;
}

std::string ReadText(const std::string& strPath) {
  std::ifstream file(strPath, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

using Env = std::vector<std::pair<std::string, std::string>>;

class RefusalTest : public RoamE2eTest {
 protected:
  void SetUp() override {
    RoamE2eTest::SetUp();
    // rfsd behind a proxy whose store_limits answer is a 404, as an older
    // rfsd gives it.
    m_proxy.SetUpstreamPort(m_pServer->Port());
    m_proxy.SetCommandUpstream("store_limits", m_noLimits.Port());
  }
  // roam on machine "a", its module log appended to one file; through
  // the older server when bOlderServer.
  RoamRun RoamA(const std::vector<std::string>& vecArgs, bool bOlderServer = false, const std::string& strStdin = "") {
    Env env = {{"ZeltoLogFile", LogFile()}};
    if (bOlderServer) env.emplace_back("ZeltoStoreHost", m_proxy.HostPort());
    return Roam("a", vecArgs, strStdin, env);
  }
  std::string LogFile() const { return m_strDir + "/a-module.log"; }
  std::string PutOversize() {
    std::string strLocal = m_strDir + "/big.bin";
    // One byte over rfsd's default largest file (8 MiB).
    WriteFileBytes(strLocal, Bytes((8u << 20) + 1, 0x5a));
    return strLocal;
  }
  roamtest::TestHttpServer m_noLimits;
  roamtest::FaultProxy m_proxy;
};

TEST_F(RefusalTest, WithoutTheLimitsAnOversizeUploadIsRefusedOnceToldAndNeverSentAgain) {
  RoamRun put = RoamA({"put", "--app", std::to_string(kApp), "/big.bin", PutOversize()}, true);
  EXPECT_EQ(put.nCode, 1) << put.strErr;
  EXPECT_NE(put.strErr.find("the cloud refused app 1001 /big.bin: "), std::string::npos) << put.strErr;
  EXPECT_NE(put.strErr.find("size limit of 8388608 bytes (HTTP 413)"), std::string::npos) << put.strErr;
  EXPECT_EQ(ReadText(CacheFile("a", kApp, "/big.bin")).size(), (8u << 20) + 1);

  // Later starts (ls, a put of another file) keep the mark and send nothing.
  RoamRun ls = RoamA({"ls", "--app", std::to_string(kApp)});
  EXPECT_EQ(ls.nCode, 0) << ls.strErr;
  size_t nRow = ls.strOut.find("/big.bin");
  ASSERT_NE(nRow, std::string::npos) << ls.strOut;
  EXPECT_NE(ls.strOut.rfind("refused", nRow), std::string::npos) << ls.strOut;
  RoamRun other =
      Roam("a", {"put", "--app", std::to_string(kApp), "/small.txt"}, "small", {{"ZeltoLogFile", LogFile()}});
  EXPECT_EQ(other.nCode, 0) << other.strErr;

  std::string strLog = ReadText(LogFile());
  EXPECT_EQ(CountOf(strLog, "store_file_overwrite_ex?uin=31337&dir_path=/1001/&name=big.bin&"), 1u) << strLog;
  EXPECT_EQ(CountOf(strLog, "upload refused /1001/big.bin: "), 1u) << strLog;

  // rm of a file the cloud never had removes it here and says so.
  RoamRun rm = RoamA({"rm", "--app", std::to_string(kApp), "/big.bin"});
  EXPECT_EQ(rm.nCode, 0) << rm.strErr;
  EXPECT_NE(rm.strOut.find("removed app 1001 /big.bin from this machine (it was never in the cloud)"),
            std::string::npos)
      << rm.strOut;
  EXPECT_TRUE(ReadText(CacheFile("a", kApp, "/big.bin")).empty());
  RoamRun after = RoamA({"ls", "--app", std::to_string(kApp)});
  EXPECT_EQ(after.strOut.find("/big.bin"), std::string::npos) << after.strOut;
}

// forget drops a refused file, and a change made while the server was
// away, which then never reaches the cloud.
TEST_F(RefusalTest, ForgetDropsARefusedFileAndAnUnsentChange) {
  ASSERT_EQ(RoamA({"put", "--app", std::to_string(kApp), "/big.bin", PutOversize()}, true).nCode, 1);
  RoamRun forget = RoamA({"forget", "--app", std::to_string(kApp), "/big.bin"});
  EXPECT_EQ(forget.nCode, 0) << forget.strErr;
  EXPECT_NE(forget.strOut.find("forgot the change of app 1001 /big.bin"), std::string::npos) << forget.strOut;
  EXPECT_TRUE(ReadText(CacheFile("a", kApp, "/big.bin")).empty());

  StopServer();
  RoamRun offline =
      Roam("a", {"put", "--app", std::to_string(kApp), "/later.txt"}, "not sent", {{"ZeltoLogFile", LogFile()}});
  EXPECT_EQ(offline.nCode, 3) << offline.strErr;
  RoamRun forgetOffline = RoamA({"forget", "--app", std::to_string(kApp), "/later.txt"});
  EXPECT_EQ(forgetOffline.nCode, 0) << forgetOffline.strErr;
  RoamRun again = RoamA({"forget", "--app", std::to_string(kApp), "/later.txt"});
  EXPECT_EQ(again.nCode, 1) << again.strErr;
  RestartServer();
  RoamRun ls = RoamA({"ls", "--app", std::to_string(kApp)});
  EXPECT_EQ(ls.nCode, 0) << ls.strErr;
  EXPECT_EQ(ls.strOut.find("/later.txt"), std::string::npos) << ls.strOut;
  EXPECT_EQ(ls.strOut.find("/big.bin"), std::string::npos) << ls.strOut;
  EXPECT_EQ(CountOf(ReadText(LogFile()), "name=later.txt&"), 0u) << "the forgotten change was sent";
}

struct OverLimitCase {
  const char* pszName;
  std::vector<std::string> vecArgs;  // after put --app 1001
  const char* pszErr;
  bool bStdin = false;
};

// One request for the limits, then every file over them named and nothing
// queued: no file in the index, no upload in either log.
TEST_F(RefusalTest, APutOverTheStoresLimitsIsRefusedBeforeAnythingIsQueued) {
  std::string strBig = PutOversize();
  std::string strSmall = m_strDir + "/small.txt";
  WriteFileBytes(strSmall, BytesOf("small"));
  std::string strTree = m_strDir + "/tree";
  std::filesystem::create_directories(strTree + "/sub");
  WriteFileBytes(strTree + "/sub/big.bin", Bytes((8u << 20) + 1, 1));
  WriteFileBytes(strTree + "/small.txt", BytesOf("small"));
  const std::string strLongName = "/" + std::string(256, 'n') + ".txt";
  const char* pszSize = "is 8388609 bytes; the store takes files up to 8388608 bytes";
  const std::vector<OverLimitCase> cases = {
      {"one file", {"/big.bin", strBig}, "app 1001 /big.bin is 8388609 bytes; the store takes files up to 8388608 bytes"},
      {"stdin", {"/big.bin", "-"}, pszSize, true},
      {"many files into a folder", {"/many/", strSmall, strBig}, "app 1001 /many/big.bin is 8388609 bytes"},
      {"a tree", {"-r", "/tree", strTree}, "app 1001 /tree/sub/big.bin is 8388609 bytes"},
      {"a long name", {strLongName, strSmall}, "its name is 260 bytes; the store takes names up to 255 bytes"},
  };
  for (const OverLimitCase& c : cases) {
    std::vector<std::string> vecArgs = {"put", "--app", std::to_string(kApp)};
    vecArgs.insert(vecArgs.end(), c.vecArgs.begin(), c.vecArgs.end());
    RoamRun put = RoamA(vecArgs, false, c.bStdin ? Text(ReadFileBytes(strBig)) : "");
    EXPECT_EQ(put.nCode, 1) << c.pszName << ": " << put.strErr;
    EXPECT_NE(put.strErr.find(c.pszErr), std::string::npos) << c.pszName << ": " << put.strErr;
    EXPECT_NE(put.strErr.find("nothing was stored"), std::string::npos) << c.pszName << ": " << put.strErr;
  }
  RoamRun ls = RoamA({"ls", "--app", std::to_string(kApp)});
  EXPECT_EQ(ls.nCode, 0) << ls.strErr;
  EXPECT_NE(ls.strOut.find("0 file(s)"), std::string::npos) << ls.strOut;
  std::string strModuleLog = ReadText(LogFile());
  EXPECT_EQ(CountOf(strModuleLog, "store_file_overwrite_ex"), 0u) << strModuleLog;
  EXPECT_EQ(CountOf(ReadText(m_pServer->LogFile()), "big.bin"), 0u);
}

// The limits are asked with the key the module fetched at its start: a
// put costs the key service no password check of its own.
TEST_F(RefusalTest, PutAsksTheLimitsWithTheModulesKey) {
  roamtest::FaultProxy keys;
  keys.SetUpstreamPort(m_pServer->Port());
  std::string strBig = PutOversize();
  RoamRun put = Roam("a", {"put", "--app", std::to_string(kApp), "/big.bin", strBig}, "",
                     {{"ZeltoLogFile", LogFile()}, {"ZeltoKeyService", keys.HostPort()}});
  EXPECT_EQ(put.nCode, 1) << put.strErr;
  EXPECT_NE(put.strErr.find("is 8388609 bytes; the store takes files up to 8388608 bytes"), std::string::npos)
      << put.strErr;
  // Key requests are the proxy's requests outside /zt/.
  EXPECT_EQ(keys.Requests(""), 1u) << "roam put fetched a store key of its own";
}

// A refused file is listed apart from the dirty ones, and is not one of
// the earlier changes a later command says it uploads.
TEST_F(RefusalTest, StatusListsARefusedFileApartAndNeverCountsItAsUploading) {
  ASSERT_EQ(RoamA({"put", "--app", std::to_string(kApp), "/big.bin", PutOversize()}, true).nCode, 1);
  StopServer();
  ASSERT_EQ(RoamA({"put", "--app", std::to_string(kApp), "/waiting.txt", "-"}, false, "waits").nCode, 3);
  RestartServer();

  RoamRun status = RoamA({"status"});
  EXPECT_EQ(status.nCode, 0) << status.strErr;
  size_t nRefused = status.strOut.find("  refused    app 1001 /big.bin: ");
  ASSERT_NE(nRefused, std::string::npos) << status.strOut;
  EXPECT_NE(status.strOut.find("size limit of 8388608 bytes", nRefused), std::string::npos) << status.strOut;
  EXPECT_EQ(status.strOut.find("  dirty      app 1001 /big.bin"), std::string::npos) << status.strOut;
  EXPECT_NE(status.strOut.find(", 0 dirty, 1 refused, "), std::string::npos) << status.strOut;

  RoamRun json = RoamA({"status", "--json"});
  ASSERT_EQ(json.nCode, 0) << json.strErr;
  json_object* pDoc = json_tokener_parse(json.strOut.c_str());
  ASSERT_NE(pDoc, nullptr) << json.strOut;
  json_object* pRefused = nullptr;
  json_object* pDirty = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(pDoc, "refused", &pRefused)) << json.strOut;
  ASSERT_TRUE(json_object_object_get_ex(pDoc, "dirty", &pDirty)) << json.strOut;
  EXPECT_EQ(json_object_array_length(pDirty), 0u) << json.strOut;
  ASSERT_EQ(json_object_array_length(pRefused), 1u) << json.strOut;
  json_object* pFile = json_object_array_get_idx(pRefused, 0);
  json_object* pValue = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(pFile, "path", &pValue));
  EXPECT_STREQ(json_object_get_string(pValue), "/big.bin");
  ASSERT_TRUE(json_object_object_get_ex(pFile, "reason", &pValue));
  EXPECT_NE(std::string(json_object_get_string(pValue)).find("size limit of 8388608 bytes"), std::string::npos);
  json_object_put(pDoc);

  RoamRun put = RoamA({"put", "--app", std::to_string(kApp), "/other.txt", "-"}, false, "other");
  EXPECT_EQ(put.nCode, 0) << put.strErr;
  EXPECT_EQ(put.strErr.find("earlier change"), std::string::npos) << put.strErr;
}

}  // namespace
