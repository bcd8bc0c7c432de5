// A file the store refuses for good (over its size limit): the put says so
// and fails, the file is kept on this machine only and marked refused in
// the index, and no later start sends it again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "e2e_fixture.h"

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

class RefusalTest : public RoamE2eTest {
 protected:
  // roam on machine "a", its module log appended to one file.
  RoamRun RoamA(const std::vector<std::string>& vecArgs) {
    return Roam("a", vecArgs, "", {{"ZeltoLogFile", LogFile()}});
  }
  std::string LogFile() const { return m_strDir + "/a-module.log"; }
  std::string PutOversize() {
    std::string strLocal = m_strDir + "/big.bin";
    // One byte over rfsd's default largest file (8 MiB).
    WriteFileBytes(strLocal, Bytes((8u << 20) + 1, 0x5a));
    return strLocal;
  }
};

TEST_F(RefusalTest, OversizeUploadIsRefusedOnceToldAndNeverSentAgain) {
  RoamRun put = RoamA({"put", "--app", std::to_string(kApp), "/big.bin", PutOversize()});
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
  ASSERT_EQ(RoamA({"put", "--app", std::to_string(kApp), "/big.bin", PutOversize()}).nCode, 1);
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

}  // namespace
