// Two rfsd instances on one PostgreSQL database, as behind a load balancer:
// machine A talks to instance 1, machine B to instance 2, and each takes its
// store key from the other instance, so a key issued by one is honoured by
// the other (the key secret and generations are the database's).
#include <stdlib.h>

#include "e2e_fixture.h"
#include "pg_cluster.h"

namespace {

constexpr uint32_t kGame = 2002;

class ScaleOutTest : public RoamE2eTest {
 protected:
  void SetUp() override {
    std::string strMissing = roamtest::PgCluster::Missing();
    if (!strMissing.empty()) GTEST_SKIP() << strMissing;
    std::string strError;
    roamtest::PgCluster* pCluster = roamtest::SharedPgCluster(&strError);
    ASSERT_NE(pCluster, nullptr) << strError;
    ASSERT_TRUE(pCluster->CreateDatabase(&m_strDatabase, &m_strConninfo, &strError)) << strError;
    // Both instances (and "rfsd user add") inherit the database.
    ::setenv("RFSD_DATABASE_URL", m_strConninfo.c_str(), 1);
    RoamE2eTest::SetUp();
    if (HasFatalFailure()) return;
    m_pSecond = std::make_unique<RfsdRunner>(std::string(ROAM_BIN_DIR) + "/rfsd", m_strDir + "/server2",
                                             m_strDir + "/rfsd2.log");
    ASSERT_TRUE(m_pSecond->Start(0, &strError)) << strError;
  }
  void TearDown() override {
    m_pSecond.reset();
    RoamE2eTest::TearDown();
    ::unsetenv("RFSD_DATABASE_URL");
    std::string strError;
    if (roamtest::PgCluster* pCluster = roamtest::SharedPgCluster(&strError); pCluster && !m_strDatabase.empty()) {
      pCluster->DropDatabase(m_strDatabase, &strError);
    }
  }

  // Machine A stores through instance 1 with a key of instance 2; B the
  // other way round.
  std::vector<std::pair<std::string, std::string>> Through(const std::string& strMachine) const {
    bool bA = strMachine == "a";
    return {{"ZeltoStoreHost", bA ? m_strServer : m_pSecond->HostPort()},
            {"ZeltoKeyService", bA ? m_pSecond->HostPort() : m_strServer}};
  }
  RoamRun Put(const std::string& strMachine, const std::string& strPath, const Bytes& vecData) {
    std::string strLocal = m_strDir + "/put-" + std::to_string(++m_nFiles);
    WriteFileBytes(strLocal, vecData);
    return Roam(strMachine, {"put", "--app", std::to_string(kGame), strPath, strLocal}, "", Through(strMachine));
  }
  Bytes Get(const std::string& strMachine, const std::string& strPath, RoamRun* pRun) {
    std::string strLocal = m_strDir + "/get-" + std::to_string(++m_nFiles);
    *pRun = Roam(strMachine, {"get", "--app", std::to_string(kGame), strPath, strLocal}, "", Through(strMachine));
    return ReadFileBytes(strLocal);
  }

  std::string m_strDatabase;
  std::string m_strConninfo;
  std::unique_ptr<RfsdRunner> m_pSecond;
  int m_nFiles = 0;
};

TEST_F(ScaleOutTest, WhatAWritesThroughOneInstanceBReadsThroughTheOtherAndBack) {
  const Bytes vecSave = BinaryContent("slot on instance 1");
  RoamRun run = Put("a", "/saves/slot1.sav", vecSave);
  ASSERT_EQ(run.nCode, 0) << run.strErr;
  EXPECT_EQ(Get("b", "/saves/slot1.sav", &run), vecSave);
  EXPECT_EQ(run.nCode, 0) << run.strErr;

  const Bytes vecReply = BinaryContent("written on instance 2");
  run = Put("b", "/saves/slot1.sav", vecReply);
  ASSERT_EQ(run.nCode, 0) << run.strErr;
  run = Put("b", "/saves/deeper/slot2.sav", BytesOf("second file"));
  ASSERT_EQ(run.nCode, 0) << run.strErr;
  EXPECT_EQ(Get("a", "/saves/slot1.sav", &run), vecReply);
  EXPECT_EQ(run.nCode, 0) << run.strErr;
  EXPECT_EQ(Get("a", "/saves/deeper/slot2.sav", &run), BytesOf("second file"));
  EXPECT_EQ(run.nCode, 0) << run.strErr;
}

}  // namespace
