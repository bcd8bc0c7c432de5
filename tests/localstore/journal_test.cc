// The local journal on real files in a private folder: what comes back at
// Open after clean, torn and damaged ends, checkpoints (base changes, Reset
// and rotations, with their failures and the rotation's recovery), failed
// writes and syncs, and group commit of concurrent writers, also while a
// rotation runs.
#include "localstore/journal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_fs.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "test_support.h"

namespace {

constexpr uint64_t kBaseSize = 1234;
constexpr uint32_t kBaseCrc = 0xC0FFEE01u;

std::string RandomBytes(size_t nLen, uint32_t ulSeed) {
  std::mt19937 rng(ulSeed);
  std::string str(nLen, '\0');
  for (char& ch : str) ch = static_cast<char>(rng() & 0xFF);
  return str;
}

// The records a journal is expected to replay, without their numbers.
struct Item {
  uint8_t nType;
  std::string strPayload;
};

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_home.Path().empty());
    m_strPath = m_home.Path() + platform::kPathSeparator + "journal";
  }

  // Opens a fresh Journal object on the file; its replay in *pReplay.
  std::unique_ptr<Journal> OpenJournal(std::vector<JournalRecord>* pReplay, uint64_t ulBaseSize = kBaseSize,
                                       uint32_t ulBaseCrc = kBaseCrc) {
    auto pJournal = std::make_unique<Journal>(m_strPath);
    EXPECT_TRUE(pJournal->Open(ulBaseSize, ulBaseCrc, pReplay));
    return pJournal;
  }
  std::vector<JournalRecord> Reopen(uint64_t ulBaseSize = kBaseSize, uint32_t ulBaseCrc = kBaseCrc) {
    std::vector<JournalRecord> vecReplay;
    OpenJournal(&vecReplay, ulBaseSize, ulBaseCrc)->Close();
    return vecReplay;
  }
  // Stages and waits; the record's number.
  static uint64_t Append(Journal& oJournal, uint8_t nType, const std::string& strPayload) {
    uint64_t ulSeq = oJournal.Stage(nType, strPayload);
    EXPECT_NE(ulSeq, 0u);
    EXPECT_TRUE(oJournal.WaitDurable(ulSeq));
    return ulSeq;
  }
  static void ExpectReplay(const std::vector<JournalRecord>& vecReplay, uint64_t ulFirstSeq,
                           const std::vector<Item>& vecExpected) {
    ASSERT_EQ(vecReplay.size(), vecExpected.size());
    for (size_t i = 0; i < vecReplay.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(vecReplay[i].ulSeq, ulFirstSeq + i);
      EXPECT_EQ(vecReplay[i].nType, vecExpected[i].nType);
      EXPECT_TRUE(vecReplay[i].strPayload == vecExpected[i].strPayload);
    }
  }
  uint64_t FileSize() const {
    platform::FileInfo info;
    EXPECT_EQ(platform::DefaultFileSystem()->Stat(m_strPath, &info), platform::fserr::kOk);
    return info.ulSize;
  }

  roamtest::TempHome m_home;
  std::string m_strPath;
};

TEST_F(JournalTest, RecordsComeBackInOrder) {
  const std::vector<Item> vecItems = {
      {1, "first"},
      {2, ""},  // a record may carry nothing (a delete)
      {255, RandomBytes(1 << 20, 7)},
      {0, std::string("\0\xFF\0", 3)},
  };
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  EXPECT_TRUE(vecReplay.empty());
  EXPECT_EQ(pJournal->LastSeq(), 0u);
  EXPECT_EQ(pJournal->SizeBytes(), Journal::kHeaderBytes);
  EXPECT_EQ(FileSize(), Journal::kHeaderBytes);  // created at Open, not at the first write

  uint64_t ulExpectedSize = Journal::kHeaderBytes;
  for (size_t i = 0; i < vecItems.size(); ++i) {
    EXPECT_EQ(Append(*pJournal, vecItems[i].nType, vecItems[i].strPayload), i + 1);
    ulExpectedSize += Journal::kRecordHeaderBytes + vecItems[i].strPayload.size();
  }
  EXPECT_EQ(pJournal->SizeBytes(), ulExpectedSize);
  EXPECT_EQ(FileSize(), ulExpectedSize);
  pJournal->Close();

  ExpectReplay(Reopen(), 1, vecItems);
  // Opening again changes nothing.
  ExpectReplay(Reopen(), 1, vecItems);
  EXPECT_EQ(FileSize(), ulExpectedSize);
}

TEST_F(JournalTest, FlushedAndClosedRecordsReachTheFile) {
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  uint64_t ulFirst = pJournal->Stage(3, "flushed");
  EXPECT_EQ(pJournal->SizeBytes(), Journal::kHeaderBytes + Journal::kRecordHeaderBytes + 7);
  EXPECT_EQ(FileSize(), Journal::kHeaderBytes);  // staging does no I/O
  pJournal->Flush();
  EXPECT_EQ(FileSize(), Journal::kHeaderBytes + Journal::kRecordHeaderBytes + 7);
  // A later synced batch covers the flushed record too.
  uint64_t ulSecond = pJournal->Stage(4, "synced");
  EXPECT_TRUE(pJournal->WaitDurable(ulSecond));
  EXPECT_TRUE(pJournal->WaitDurable(ulFirst));
  pJournal->Stage(5, "written at close");
  pJournal->Close();
  ExpectReplay(Reopen(), 1, {{3, "flushed"}, {4, "synced"}, {5, "written at close"}});
}

TEST_F(JournalTest, RefusesWhatItCannotKeep) {
  Journal oJournal(m_strPath);
  EXPECT_EQ(oJournal.Stage(1, "x"), 0u);  // not open
  EXPECT_FALSE(oJournal.WaitDurable(1));
  EXPECT_FALSE(oJournal.Reset(1, 1));
  EXPECT_FALSE(oJournal.Open(kBaseSize, kBaseCrc, nullptr));

  std::vector<JournalRecord> vecReplay;
  ASSERT_TRUE(oJournal.Open(kBaseSize, kBaseCrc, &vecReplay));
  EXPECT_FALSE(oJournal.Open(kBaseSize, kBaseCrc, &vecReplay));  // open already
  EXPECT_FALSE(oJournal.WaitDurable(0));
  EXPECT_FALSE(oJournal.WaitDurable(1));  // never handed out
  uint64_t ulSeq = oJournal.Stage(1, "kept");
  EXPECT_EQ(ulSeq, 1u);
  EXPECT_TRUE(oJournal.WaitDurable(ulSeq));
  EXPECT_FALSE(oJournal.Failed());
  oJournal.Close();
  EXPECT_EQ(oJournal.Stage(1, "after close"), 0u);

  // A folder where the journal should be: nothing to open.
  Journal oInFolder(m_home.Path());
  EXPECT_FALSE(oInFolder.Open(kBaseSize, kBaseCrc, &vecReplay));
  EXPECT_EQ(oInFolder.Stage(1, "x"), 0u);
}

// Three good records, then the last one (or what follows it) damaged: the
// replay stops before the damage, Open cuts it off, and a new record
// follows the good part.
TEST_F(JournalTest, ReplayStopsAtATornOrBadTail) {
  const std::vector<Item> vecItems = {{1, "alpha"}, {2, "bravo-bravo"}, {3, "charlie, the last one"}};
  {
    std::vector<JournalRecord> vecReplay;
    auto pJournal = OpenJournal(&vecReplay);
    for (const Item& item : vecItems) Append(*pJournal, item.nType, item.strPayload);
  }
  std::string strGood;
  strGood = ReadTestFile(m_strPath);
  const size_t nLastStart = strGood.size() - Journal::kRecordHeaderBytes - vecItems[2].strPayload.size();

  struct Case {
    std::string strName;
    std::function<std::string(std::string)> fnDamage;
    size_t nGoodRecords;
  };
  std::vector<Case> vecCases;
  for (size_t nCut = nLastStart; nCut < strGood.size(); ++nCut) {
    vecCases.push_back({"cut at " + std::to_string(nCut), [nCut](std::string str) { return str.substr(0, nCut); }, 2});
  }
  struct Field {
    const char* pszName;
    size_t nOffset;  // in the last record
  } aFields[] = {{"crc", 0}, {"crc high byte", 3}, {"len", 4},  {"len high byte", 7},
                 {"seq", 8}, {"seq high byte", 15}, {"type", 16}, {"payload", 17},
                 {"payload end", Journal::kRecordHeaderBytes + vecItems[2].strPayload.size() - 1}};
  for (const Field& field : aFields) {
    for (int nBit : {0, 7}) {
      size_t nAt = nLastStart + field.nOffset;
      vecCases.push_back({std::string("bit ") + std::to_string(nBit) + " of " + field.pszName,
                          [nAt, nBit](std::string str) {
                            str[nAt] = static_cast<char>(str[nAt] ^ (1 << nBit));
                            return str;
                          },
                          2});
    }
  }
  vecCases.push_back({"garbage appended", [](std::string str) { return str + RandomBytes(100, 3); }, 3});
  vecCases.push_back({"zeros appended", [](std::string str) { return str + std::string(4096, '\0'); }, 3});
  vecCases.push_back({"a record repeated",
                      [nLastStart](std::string str) { return str + str.substr(nLastStart); }, 3});

  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.strName);
    WriteTestFile(m_strPath, c.fnDamage(strGood));
    std::vector<JournalRecord> vecReplay;
    auto pJournal = OpenJournal(&vecReplay);
    std::vector<Item> vecExpected(vecItems.begin(), vecItems.begin() + c.nGoodRecords);
    ExpectReplay(vecReplay, 1, vecExpected);
    EXPECT_FALSE(pJournal->Failed());
    EXPECT_EQ(pJournal->LastSeq(), c.nGoodRecords);
    size_t nGoodEnd = c.nGoodRecords == 3 ? strGood.size() : nLastStart;
    EXPECT_EQ(FileSize(), nGoodEnd);
    EXPECT_EQ(Append(*pJournal, 9, "after the cut"), c.nGoodRecords + 1);
    pJournal->Close();
    vecExpected.push_back({9, "after the cut"});
    ExpectReplay(Reopen(), 1, vecExpected);
  }
}

TEST_F(JournalTest, ABadHeaderStartsAfresh) {
  struct Case {
    const char* pszName;
    std::function<std::string(std::string)> fnDamage;
  } cases[] = {
      {"empty file", [](std::string) { return std::string(); }},
      {"short header", [](std::string str) { return str.substr(0, Journal::kHeaderBytes - 1); }},
      {"magic", [](std::string str) { return str.replace(0, 1, "X"); }},
      {"version 2", [](std::string str) { return str.replace(4, 1, "\x02"); }},
      {"base bit", [](std::string str) { return str.replace(8, 1, "\x01"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    {
      std::vector<JournalRecord> vecReplay;
      auto pJournal = OpenJournal(&vecReplay);
      Append(*pJournal, 1, "in a journal whose header is damaged later");
    }
    std::string strData;
    strData = ReadTestFile(m_strPath);
    WriteTestFile(m_strPath, c.fnDamage(strData));
    std::vector<JournalRecord> vecReplay;
    auto pJournal = OpenJournal(&vecReplay);
    EXPECT_TRUE(vecReplay.empty());
    EXPECT_EQ(FileSize(), Journal::kHeaderBytes);
    EXPECT_EQ(Append(*pJournal, 2, "fresh"), 1u);
    pJournal->Close();
    ExpectReplay(Reopen(), 1, {{2, "fresh"}});
    ASSERT_EQ(platform::DefaultFileSystem()->Unlink(m_strPath), platform::fserr::kOk);
  }
}

// A journal written for another dirinfo.json (a checkpoint was saved, then
// the machine stopped before the journal was reset) replays nothing and
// starts over for the new base; numbers go on.
TEST_F(JournalTest, AnotherBaseReplaysNothing) {
  struct Case {
    const char* pszName;
    uint64_t ulBaseSize;
    uint32_t ulBaseCrc;
  } cases[] = {
      {"other size", kBaseSize + 1, kBaseCrc},
      {"other crc", kBaseSize, kBaseCrc ^ 1},
      {"no dirinfo.json", 0, 0},
  };
  uint64_t ulNextSeq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    {
      std::vector<JournalRecord> vecReplay;
      auto pJournal = OpenJournal(&vecReplay);
      ulNextSeq = pJournal->LastSeq() + 1;
      for (int i = 0; i < 3; ++i) Append(*pJournal, 1, "old " + std::to_string(i));
      ulNextSeq += 3;
    }
    std::vector<JournalRecord> vecReplay;
    auto pJournal = OpenJournal(&vecReplay, c.ulBaseSize, c.ulBaseCrc);
    EXPECT_TRUE(vecReplay.empty());
    EXPECT_EQ(pJournal->LastSeq(), ulNextSeq - 1);
    EXPECT_EQ(FileSize(), Journal::kHeaderBytes);
    EXPECT_EQ(Append(*pJournal, 2, "new"), ulNextSeq);
    pJournal->Close();
    ExpectReplay(Reopen(c.ulBaseSize, c.ulBaseCrc), ulNextSeq, {{2, "new"}});
    // Back to the test's base: once more a mismatch, for the next case.
    EXPECT_TRUE(Reopen().empty());
  }
}

TEST_F(JournalTest, ResetStartsAnEmptyJournalForTheNewBase) {
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  Append(*pJournal, 1, "before");
  Append(*pJournal, 1, "the checkpoint");
  ASSERT_TRUE(pJournal->Reset(2222, 0x22222222u));
  EXPECT_EQ(pJournal->SizeBytes(), Journal::kHeaderBytes);
  EXPECT_EQ(FileSize(), Journal::kHeaderBytes);
  EXPECT_EQ(pJournal->LastSeq(), 2u);
  EXPECT_TRUE(pJournal->WaitDurable(2));  // in the checkpoint
  EXPECT_EQ(Append(*pJournal, 2, "after"), 3u);
  pJournal->Close();
  // Nothing is left of the temporary file.
  EXPECT_EQ(ListFolder(m_home.Path()), std::vector<std::string>{"journal"});

  ExpectReplay(Reopen(2222, 0x22222222u), 3, {{2, "after"}});
  // The old base finds a journal of another checkpoint; numbers go on even
  // so.
  pJournal = OpenJournal(&vecReplay);
  EXPECT_TRUE(vecReplay.empty());
  EXPECT_EQ(pJournal->LastSeq(), 3u);
  ASSERT_TRUE(pJournal->Reset(3333, 3));
  EXPECT_EQ(Append(*pJournal, 3, "third base"), 4u);
  pJournal->Close();
  ExpectReplay(Reopen(3333, 3), 4, {{3, "third base"}});
}

// A file system that can hold a journal's Sync until the test lets it go,
// and fail its Truncate and SyncDirectory calls.
class GatedFs : public roamtest::FaultFs {
 public:
  explicit GatedFs(std::string strJournal) : m_strJournal(std::move(strJournal)) {}

  int Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) override {
    int nErr = roamtest::FaultFs::Open(strPath, nFlags, phFile);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nErr == platform::fserr::kOk && strPath == m_strJournal) m_hJournal = *phFile;
    return nErr;
  }
  int Sync(platform::FileHandle hFile) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (hFile == m_hJournal && m_fnHoldSync) {
      ++m_nHeldSyncs;
      m_cv.notify_all();
      // The deadline only keeps a broken journal from hanging the test.
      m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return !m_fnHoldSync || !m_fnHoldSync(); });
    }
    lock.unlock();
    return roamtest::FaultFs::Sync(hFile);
  }
  int Truncate(platform::FileHandle hFile, uint64_t ulSize) override {
    if (m_bFailTruncate.load()) return platform::fserr::kIo;
    return roamtest::FaultFs::Truncate(hFile, ulSize);
  }
  int SyncDirectory(const std::string& strPath) override {
    if (m_bFailSyncDirectory.load()) return platform::fserr::kIo;
    return roamtest::FaultFs::SyncDirectory(strPath);
  }

  // While fnHold answers true, a Sync of the journal waits. fnHold runs
  // with the gate's mutex held; call Recheck when its answer may change.
  void HoldSyncWhile(std::function<bool()> fnHold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fnHoldSync = std::move(fnHold);
    m_cv.notify_all();
  }
  void Recheck() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
  }
  bool WaitForHeldSyncs(size_t nCount) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_nHeldSyncs >= nCount; });
  }

  std::atomic<bool> m_bFailTruncate{false};
  std::atomic<bool> m_bFailSyncDirectory{false};

 private:
  const std::string m_strJournal;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  platform::FileHandle m_hJournal = platform::kInvalidFile;
  std::function<bool()> m_fnHoldSync;
  size_t m_nHeldSyncs = 0;
};

size_t CountOps(const std::vector<std::string>& vecTrace, const char* pszOp) {
  size_t nCount = 0;
  std::string strPrefix = std::string(pszOp) + " ";
  for (const std::string& strLine : vecTrace) nCount += strLine.compare(0, strPrefix.size(), strPrefix) == 0;
  return nCount;
}

// The N-th write or sync of the journal fails: every record not yet
// durable fails with it, and so does everything staged later, until a
// Reset; what failed never comes back at the next start.
TEST_F(JournalTest, AFailedWriteOrSyncFailsEverythingAfterItUntilReset) {
  struct Case {
    const char* pszName;
    size_t nFailAt;  // among the journal's calls after Open: Write, Sync, Write, Sync
    int nErr;
    bool bPersistent;  // the cut back fails as well
    size_t nKept;      // records durable before the failure
  } cases[] = {
      {"first write", 1, platform::fserr::kNoSpace, false, 0},
      {"first sync", 2, platform::fserr::kIo, false, 0},
      {"second write", 3, platform::fserr::kNoSpace, false, 1},
      {"second sync", 4, platform::fserr::kIo, false, 1},
      {"second sync, and everything after", 4, platform::fserr::kIo, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    platform::DefaultFileSystem()->Unlink(m_strPath);
    roamtest::FaultFs oFs;
    roamtest::ScopedFaultFs scoped(&oFs);
    std::vector<JournalRecord> vecReplay;
    auto pJournal = OpenJournal(&vecReplay);
    size_t nRule = oFs.AddRule({m_strPath, c.nFailAt, c.nErr, c.bPersistent, {}});

    bool bFirst = pJournal->WaitDurable(pJournal->Stage(1, "one"));
    EXPECT_EQ(bFirst, c.nKept >= 1);
    if (bFirst) {
      uint64_t ulSecond = pJournal->Stage(1, "two");
      EXPECT_FALSE(pJournal->WaitDurable(ulSecond));
    }
    EXPECT_GE(oFs.FaultsOf(nRule), 1u);
    EXPECT_TRUE(pJournal->Failed());
    EXPECT_EQ(pJournal->Stage(1, "refused"), 0u);
    EXPECT_EQ(pJournal->WaitDurable(1), bFirst);
    EXPECT_FALSE(pJournal->WaitDurable(pJournal->LastSeq()));
    pJournal->Flush();  // nothing to write, no harm done
    EXPECT_EQ(pJournal->SizeBytes(), Journal::kHeaderBytes + c.nKept * (Journal::kRecordHeaderBytes + 3));
    if (!c.bPersistent) {
      EXPECT_EQ(FileSize(), Journal::kHeaderBytes + c.nKept * (Journal::kRecordHeaderBytes + 3));
    }

    oFs.DisarmAll();
    uint64_t ulLast = pJournal->LastSeq();
    ASSERT_TRUE(pJournal->Reset(4444, 4));
    EXPECT_FALSE(pJournal->Failed());
    EXPECT_EQ(Append(*pJournal, 2, "after the reset"), ulLast + 1);
    // The failed numbers stay failed.
    EXPECT_FALSE(pJournal->WaitDurable(ulLast));
    pJournal->Close();
    ExpectReplay(Reopen(4444, 4), ulLast + 1, {{2, "after the reset"}});
  }
}

TEST_F(JournalTest, WhatFailedDoesNotComeBackAtTheNextStart) {
  roamtest::FaultFs oFs;
  roamtest::ScopedFaultFs scoped(&oFs);
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  Append(*pJournal, 1, "durable");
  uint64_t ulFlushed = pJournal->Stage(1, "flushed, never synced");
  pJournal->Flush();
  // After the flush's write the journal's next call is the sync.
  oFs.AddRule({m_strPath, 2, platform::fserr::kIo, false, {}});
  uint64_t ulSynced = pJournal->Stage(1, "its sync fails");
  EXPECT_FALSE(pJournal->WaitDurable(ulSynced));
  EXPECT_FALSE(pJournal->WaitDurable(ulFlushed));
  pJournal->Close();  // no Reset: the machine stops here
  oFs.ClearRules();
  ExpectReplay(Reopen(), 1, {{1, "durable"}});
}

TEST_F(JournalTest, AFailedResetKeepsRefusingUntilOneSucceeds) {
  roamtest::FaultFs oFs;
  roamtest::ScopedFaultFs scoped(&oFs);
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  Append(*pJournal, 1, "before the checkpoint");
  // The replacement's temporary file cannot be written.
  std::string strTempPrefix = m_home.Path() + platform::kPathSeparator + ".journal";
  size_t nRule = oFs.AddRule({strTempPrefix, 1, platform::fserr::kNoSpace, true, {}});
  EXPECT_FALSE(pJournal->Reset(5555, 5));
  EXPECT_GE(oFs.FaultsOf(nRule), 1u);
  EXPECT_TRUE(pJournal->Failed());
  EXPECT_EQ(pJournal->Stage(1, "refused"), 0u);
  EXPECT_TRUE(pJournal->WaitDurable(1));
  pJournal->Flush();
  oFs.DisarmAll();
  ASSERT_TRUE(pJournal->Reset(5555, 5));
  EXPECT_EQ(Append(*pJournal, 2, "after"), 2u);
  pJournal->Close();
  ExpectReplay(Reopen(5555, 5), 2, {{2, "after"}});
}

// A Reset with a record staged after the caller's last wait breaks its
// precondition (asserted in debug builds): the record would go to a journal
// that the next start ignores, so it fails instead of being acknowledged.
TEST_F(JournalTest, AResetWithARecordPendingFailsTheRecord) {
#ifndef NDEBUG
  GTEST_SKIP() << "the precondition is asserted in this build";
#else
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  Append(*pJournal, 1, "in the checkpoint");
  uint64_t ulLate = pJournal->Stage(1, "staged after the checkpoint");
  EXPECT_FALSE(pJournal->Reset(7777, 7));
  EXPECT_TRUE(pJournal->Failed());
  EXPECT_FALSE(pJournal->WaitDurable(ulLate));
  EXPECT_TRUE(pJournal->WaitDurable(1));
  EXPECT_EQ(pJournal->Stage(1, "refused"), 0u);
  ASSERT_TRUE(pJournal->Reset(7777, 7));
  EXPECT_EQ(Append(*pJournal, 2, "after"), ulLate + 1);
  EXPECT_FALSE(pJournal->WaitDurable(ulLate));
#endif
}

// When the torn tail cannot be cut off, the good records still come back,
// but nothing may be appended behind the damage until a checkpoint.
TEST_F(JournalTest, ATailThatCannotBeCutFailsTheJournal) {
  {
    std::vector<JournalRecord> vecReplay;
    auto pJournal = OpenJournal(&vecReplay);
    Append(*pJournal, 1, "good");
  }
  std::string strData;
  strData = ReadTestFile(m_strPath);
  WriteTestFile(m_strPath, strData + "torn");
  GatedFs oFs(m_strPath);
  oFs.m_bFailTruncate = true;
  roamtest::ScopedFaultFs scoped(&oFs);
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  ExpectReplay(vecReplay, 1, {{1, "good"}});
  EXPECT_TRUE(pJournal->Failed());
  EXPECT_EQ(pJournal->Stage(1, "refused"), 0u);
  ASSERT_TRUE(pJournal->Reset(6666, 6));
  EXPECT_EQ(Append(*pJournal, 2, "after"), 2u);
}

// One leader syncs while the others stage: they all go in the next batch,
// one write and one sync for all of them.
TEST_F(JournalTest, WritersArrivingDuringASyncShareTheNextOne) {
  constexpr int kLate = 7;
  GatedFs oFs(m_strPath);
  roamtest::ScopedFaultFs scoped(&oFs);
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  size_t nRule = oFs.AddRule({m_strPath, 0, 0, false, {}});

  std::atomic<bool> bRelease{false};
  oFs.HoldSyncWhile([&] { return !bRelease.load(); });
  std::atomic<int> nDurable{0};
  std::thread leader([&] { nDurable += pJournal->WaitDurable(pJournal->Stage(1, "leader")); });
  ASSERT_TRUE(oFs.WaitForHeldSyncs(1));
  // The leader is inside its sync; the journal's lock is free meanwhile.
  std::vector<std::thread> vecLate;
  std::atomic<int> nStaged{0};
  for (int i = 0; i < kLate; ++i) {
    vecLate.emplace_back([&, i] {
      uint64_t ulSeq = pJournal->Stage(2, "late " + std::to_string(i));
      ++nStaged;
      nDurable += pJournal->WaitDurable(ulSeq);
    });
  }
  while (nStaged.load() < kLate) std::this_thread::yield();
  EXPECT_EQ(pJournal->LastSeq(), 1u + kLate);
  oFs.HoldSyncWhile(nullptr);
  leader.join();
  for (std::thread& t : vecLate) t.join();
  EXPECT_EQ(nDurable.load(), 1 + kLate);
  std::vector<std::string> vecTrace = oFs.Trace(nRule);
  EXPECT_EQ(CountOps(vecTrace, "Sync"), 2u);
  EXPECT_EQ(CountOps(vecTrace, "Write"), 2u);
  pJournal->Close();
  EXPECT_EQ(Reopen().size(), 1u + kLate);
}

// Writers on 8 threads: every record is durable when its writer is told
// so, every one replays, and they share syncs. Each sync waits until every
// writer still running has its next record staged, so the batches are as
// large as concurrency allows on any machine.
TEST_F(JournalTest, ConcurrentWritersShareSyncs) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  GatedFs oFs(m_strPath);
  roamtest::ScopedFaultFs scoped(&oFs);
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  size_t nRule = oFs.AddRule({m_strPath, 0, 0, false, {}});

  std::atomic<int> nRunning{kThreads};  // writers not yet done
  std::atomic<int> nWaiting{0};         // writers with a record staged, not yet answered
  oFs.HoldSyncWhile([&] { return nWaiting.load() < nRunning.load(); });
  std::atomic<int> nFailed{0};
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kThreads; ++t) {
    vecThreads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uint64_t ulSeq = pJournal->Stage(static_cast<uint8_t>(t), std::to_string(t) + ":" + std::to_string(i));
        ++nWaiting;
        oFs.Recheck();
        if (!pJournal->WaitDurable(ulSeq)) ++nFailed;
        --nWaiting;
      }
      --nRunning;
      oFs.Recheck();
    });
  }
  for (std::thread& t : vecThreads) t.join();
  EXPECT_EQ(nFailed.load(), 0);
  // A writer waits for each record before its next, so a sync holds at
  // most one record of each. Of two syncs in a row the second holds every
  // writer the first did not (about two syncs a round, as the writers fall
  // into two groups that take turns); the bound leaves room for a few
  // rounds that split further, when a writer is counted as waiting in the
  // moment between its answer and its next record.
  size_t nSyncs = CountOps(oFs.Trace(nRule), "Sync");
  EXPECT_GE(nSyncs, static_cast<size_t>(kPerThread));
  EXPECT_LE(nSyncs, static_cast<size_t>(kThreads * kPerThread / 3));
  pJournal->Close();

  // Every thread's records come back, each thread's in its own order.
  vecReplay = Reopen();
  ASSERT_EQ(vecReplay.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> vecNext(kThreads, 0);
  for (size_t i = 0; i < vecReplay.size(); ++i) {
    const JournalRecord& oRecord = vecReplay[i];
    EXPECT_EQ(oRecord.ulSeq, i + 1);
    ASSERT_LT(oRecord.nType, kThreads);
    EXPECT_EQ(oRecord.strPayload, std::to_string(oRecord.nType) + ":" + std::to_string(vecNext[oRecord.nType]++));
  }
}

// Without any gate: the real scheduling of writers, Flush calls and size
// queries on several threads at once (the case the thread sanitizer sees).
TEST_F(JournalTest, ConcurrentWritersAndFlushesOnTheRealFileSystem) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  std::atomic<int> nFailed{0};
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kThreads; ++t) {
    vecThreads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uint64_t ulSeq = pJournal->Stage(static_cast<uint8_t>(t), RandomBytes(64 + i, t * 100 + i));
        if (i % 5 == 4) {
          pJournal->Flush();
          EXPECT_GE(pJournal->SizeBytes(), Journal::kHeaderBytes);
        } else if (!pJournal->WaitDurable(ulSeq)) {
          ++nFailed;
        }
      }
    });
  }
  for (std::thread& t : vecThreads) t.join();
  EXPECT_EQ(nFailed.load(), 0);
  EXPECT_EQ(pJournal->LastSeq(), static_cast<uint64_t>(kThreads * kPerThread));
  pJournal->Close();
  vecReplay = Reopen();
  ASSERT_EQ(vecReplay.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> vecNext(kThreads, 0);
  for (const JournalRecord& oRecord : vecReplay) {
    ASSERT_LT(oRecord.nType, kThreads);
    int i = vecNext[oRecord.nType]++;
    EXPECT_TRUE(oRecord.strPayload == RandomBytes(64 + i, oRecord.nType * 100 + i));
  }
}

// --- Rotation: a checkpoint that keeps the records after its snapshot ---

constexpr uint64_t kNewSize = 777;
constexpr uint32_t kNewCrc = 0x0BADF00Du;
const DirInfoIdentity kNewBase{kNewSize, kNewCrc};

class JournalRotateTest : public JournalTest {
 protected:
  std::string NextPath() const { return m_strPath + ".new"; }

  // Records 1..3 durable, 4 staged when the mark is taken, 5 durable and 6
  // staged after it: the snapshot holds 1..4.
  JournalMark Prepare(Journal& oJournal) {
    for (int i = 1; i <= 3; ++i) Append(oJournal, 1, "r" + std::to_string(i));
    EXPECT_EQ(oJournal.Stage(1, "r4"), 4u);
    JournalMark oMark = oJournal.Mark();
    EXPECT_EQ(oMark.ulSeq, 4u);
    Append(oJournal, 1, "r5");
    EXPECT_EQ(oJournal.Stage(1, "r6"), 6u);
    return oMark;
  }
  static std::vector<Item> Items(int nFirst, int nLast) {
    std::vector<Item> vecItems;
    for (int i = nFirst; i <= nLast; ++i) vecItems.push_back({1, "r" + std::to_string(i)});
    return vecItems;
  }
};

// The new file holds exactly the records after the mark, also those staged
// while the rotation ran; every number stays answerable, and the journal
// goes on in the new file under the new base.
TEST_F(JournalRotateTest, TheRecordsAfterTheMarkGoOnInTheNewFile) {
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  JournalMark oMark = Prepare(*pJournal);
  uint64_t ulDuring = 0;
  bool bNextThere = false;
  auto eResult = pJournal->Rotate(oMark, kNewBase, [&] {
    // The copy is in place before the install; writers go on meanwhile.
    bNextThere = TestPathExists(NextPath());
    ulDuring = pJournal->Stage(1, "r7");
    return DirInfoInstall::kDurable;
  });
  ASSERT_EQ(eResult, Journal::RotateResult::kRotated);
  EXPECT_TRUE(bNextThere);
  EXPECT_EQ(ulDuring, 7u);
  EXPECT_FALSE(pJournal->Failed());
  for (uint64_t ulSeq = 1; ulSeq <= 7; ++ulSeq) EXPECT_TRUE(pJournal->WaitDurable(ulSeq)) << ulSeq;
  EXPECT_EQ(Append(*pJournal, 1, "r8"), 8u);
  EXPECT_EQ(pJournal->SizeBytes(), FileSize());
  pJournal->Close();
  EXPECT_EQ(ListFolder(m_home.Path()), std::vector<std::string>{"journal"});
  ExpectReplay(Reopen(kNewSize, kNewCrc), 5, Items(5, 8));

  // A rotation right after another, with nothing after its mark: the new
  // file is a header for the next base, numbers going on.
  pJournal = OpenJournal(&vecReplay, kNewSize, kNewCrc);
  oMark = pJournal->Mark();
  EXPECT_EQ(oMark.ulSeq, 8u);
  ASSERT_EQ(pJournal->Rotate(oMark, DirInfoIdentity{1, 1}, [] { return DirInfoInstall::kDurable; }),
            Journal::RotateResult::kRotated);
  EXPECT_EQ(FileSize(), Journal::kHeaderBytes);
  EXPECT_EQ(Append(*pJournal, 1, "r9"), 9u);
  pJournal->Close();
  ExpectReplay(Reopen(1, 1), 9, Items(9, 9));
}

// A rotation that stops before its install changes nothing: the old
// journal, with every record, goes on for the old dirinfo.json, and no copy
// is left. A stale mark and a failed batch of the old journal are refused
// the same way (the latter fails the journal, as any failed sync does).
TEST_F(JournalRotateTest, ARotationThatDoesNotInstallLeavesTheOldJournal) {
  struct Case {
    const char* pszName;
    std::function<void(GatedFs&, size_t* pnRule)> fnArm;  // before the Rotate
    DirInfoInstall eInstall;
    bool bInstallCalled;
    void (*fnAfterMark)(Journal&);  // null: nothing
    bool bJournalFails;
  } cases[] = {
      {"the copy cannot be created",
       [this](GatedFs& fs, size_t* pn) { *pn = fs.AddRule({NextPath(), 1, platform::fserr::kNoSpace, false, {}}); },
       DirInfoInstall::kDurable, false, nullptr, false},
      {"the copy cannot be written",
       [this](GatedFs& fs, size_t* pn) { *pn = fs.AddRule({NextPath(), 2, platform::fserr::kNoSpace, false, {}}); },
       DirInfoInstall::kDurable, false, nullptr, false},
      {"the copy cannot be synced",
       [this](GatedFs& fs, size_t* pn) { *pn = fs.AddRule({NextPath(), 3, platform::fserr::kIo, false, {}}); },
       DirInfoInstall::kDurable, false, nullptr, false},
      {"the folder cannot be synced", [](GatedFs& fs, size_t*) { fs.m_bFailSyncDirectory = true; },
       DirInfoInstall::kDurable, false, nullptr, false},
      {"the install fails", [](GatedFs&, size_t*) {}, DirInfoInstall::kNotInstalled, true, nullptr, false},
      {"a stale mark", [](GatedFs&, size_t*) {}, DirInfoInstall::kDurable, false, [](Journal& o) { o.Mark(); },
       false},
      {"a dropped mark", [](GatedFs&, size_t*) {}, DirInfoInstall::kDurable, false,
       [](Journal& o) { o.DropMark(); }, false},
      {"the old journal's sync fails",
       [this](GatedFs& fs, size_t* pn) { *pn = fs.AddRule({m_strPath, 2, platform::fserr::kIo, false, {}}); },
       DirInfoInstall::kDurable, false, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    platform::DefaultFileSystem()->Unlink(m_strPath);
    GatedFs oFs(m_strPath);
    roamtest::ScopedFaultFs scoped(&oFs);
    std::vector<JournalRecord> vecReplay;
    auto pJournal = OpenJournal(&vecReplay);
    JournalMark oMark = Prepare(*pJournal);
    if (c.fnAfterMark) c.fnAfterMark(*pJournal);
    size_t nRule = 0;
    c.fnArm(oFs, &nRule);
    bool bInstallCalled = false;
    auto eResult = pJournal->Rotate(oMark, kNewBase, [&] {
      bInstallCalled = true;
      return c.eInstall;
    });
    oFs.DisarmAll();
    oFs.m_bFailSyncDirectory = false;
    EXPECT_EQ(eResult, Journal::RotateResult::kNotInstalled);
    EXPECT_EQ(bInstallCalled, c.bInstallCalled);
    EXPECT_FALSE(TestPathExists(NextPath()));
    EXPECT_EQ(pJournal->Failed(), c.bJournalFails);
    for (uint64_t ulSeq = 1; ulSeq <= 5; ++ulSeq) EXPECT_TRUE(pJournal->WaitDurable(ulSeq)) << ulSeq;
    if (c.bJournalFails) {
      EXPECT_FALSE(pJournal->WaitDurable(6));
      pJournal->Close();
      ExpectReplay(Reopen(), 1, Items(1, 5));
      continue;
    }
    EXPECT_TRUE(pJournal->WaitDurable(6));
    EXPECT_EQ(Append(*pJournal, 1, "r7"), 7u);
    // A second try with a new mark succeeds.
    JournalMark oAgain = pJournal->Mark();
    ASSERT_EQ(pJournal->Rotate(oAgain, kNewBase, [] { return DirInfoInstall::kDurable; }),
              Journal::RotateResult::kRotated);
    EXPECT_EQ(Append(*pJournal, 1, "r8"), 8u);
    pJournal->Close();
    ExpectReplay(Reopen(kNewSize, kNewCrc), 8, Items(8, 8));
  }
}

// A failure once the new dirinfo.json may be in place fails the journal
// (records up to the copy's end stay answered true, later ones fail), and
// Open finds every record after the mark whichever dirinfo.json survived.
TEST_F(JournalRotateTest, AFailureAfterTheInstallFailsTheJournalAndLosesNothing) {
  struct Case {
    const char* pszName;
    DirInfoInstall eInstall;
    bool bFailRename;            // the copy cannot be renamed over the journal
    bool bOldBaseMayComeBack;    // the previous dirinfo.json may be found after a power cut
  } cases[] = {
      {"the install's folder sync fails", DirInfoInstall::kNotDurable, false, true},
      {"the copy cannot be put in place", DirInfoInstall::kDurable, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    platform::DefaultFileSystem()->Unlink(m_strPath);
    GatedFs oFs(m_strPath);
    roamtest::ScopedFaultFs scoped(&oFs);
    std::vector<JournalRecord> vecReplay;
    auto pJournal = OpenJournal(&vecReplay);
    JournalMark oMark = Prepare(*pJournal);
    uint64_t ulDuring = 0;
    auto eResult = pJournal->Rotate(oMark, kNewBase, [&] {
      ulDuring = pJournal->Stage(1, "r7");
      // Open, Write, Sync, Close of the copy came before: the next call on
      // it is its rename.
      if (c.bFailRename) oFs.AddRule({NextPath(), 1, platform::fserr::kAccessDenied, false, {}});
      return c.eInstall;
    });
    oFs.ClearRules();
    EXPECT_EQ(eResult, Journal::RotateResult::kFailedAfterInstall);
    EXPECT_TRUE(pJournal->Failed());
    for (uint64_t ulSeq = 1; ulSeq <= 6; ++ulSeq) EXPECT_TRUE(pJournal->WaitDurable(ulSeq)) << ulSeq;
    EXPECT_FALSE(pJournal->WaitDurable(ulDuring));
    EXPECT_EQ(pJournal->Stage(1, "refused"), 0u);
    pJournal->Close();
    ASSERT_TRUE(TestPathExists(NextPath()));
    std::string strJournal = ReadTestFile(m_strPath);
    std::string strNext = ReadTestFile(NextPath());
    if (c.bOldBaseMayComeBack) {
      // The previous dirinfo.json: the old journal holds all.
      ExpectReplay(Reopen(), 1, Items(1, 6));
      EXPECT_FALSE(TestPathExists(NextPath()));
      WriteTestFile(m_strPath, strJournal);
      WriteTestFile(NextPath(), strNext);
    }
    ExpectReplay(Reopen(kNewSize, kNewCrc), 5, Items(5, 6));
    EXPECT_EQ(ListFolder(m_home.Path()), std::vector<std::string>{"journal"});
    // A Reset then makes the journal whole again.
    pJournal = OpenJournal(&vecReplay, kNewSize, kNewCrc);
    ASSERT_TRUE(pJournal->Reset(3, 3));
    EXPECT_EQ(Append(*pJournal, 1, "r7"), 7u);
  }
}

// Open's rule for the state between the two renames of a rotation, made by
// hand: a journal for the previous dirinfo.json and the copy for the new.
TEST_F(JournalRotateTest, OpenTakesTheCopyOnlyWhenItNamesTheLoadedCheckpoint) {
  std::string strJournal, strNext;
  {
    std::vector<JournalRecord> vecReplay;
    auto pJournal = OpenJournal(&vecReplay);
    JournalMark oMark = Prepare(*pJournal);
    ASSERT_EQ(pJournal->Rotate(oMark, kNewBase,
                               [&] {
                                 strJournal = ReadTestFile(m_strPath);
                                 strNext = ReadTestFile(NextPath());
                                 return DirInfoInstall::kDurable;
                               }),
              Journal::RotateResult::kRotated);
  }
  struct Case {
    const char* pszName;
    bool bJournalThere;
    bool bTornCopy;  // (never installed: it is synced before the install)
    uint64_t ulBaseSize;
    uint32_t ulBaseCrc;
    uint64_t ulFirstSeq;
    std::vector<Item> vecReplay;
  } cases[] = {
      {"the new dirinfo.json survived", true, false, kNewSize, kNewCrc, 5, Items(5, 6)},
      {"the new dirinfo.json survived, no journal", false, false, kNewSize, kNewCrc, 5, Items(5, 6)},
      {"the previous dirinfo.json survived", true, false, kBaseSize, kBaseCrc, 1, Items(1, 6)},
      {"another dirinfo.json", true, false, 99, 99, 7, {}},
      {"a torn copy", true, true, kNewSize, kNewCrc, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    platform::DefaultFileSystem()->Unlink(m_strPath);
    if (c.bJournalThere) WriteTestFile(m_strPath, strJournal);
    WriteTestFile(NextPath(), c.bTornCopy ? strNext.substr(0, Journal::kHeaderBytes - 1) : strNext);
    std::vector<JournalRecord> vecReplay;
    auto pJournal = OpenJournal(&vecReplay, c.ulBaseSize, c.ulBaseCrc);
    ExpectReplay(vecReplay, c.ulFirstSeq, c.vecReplay);
    EXPECT_EQ(ListFolder(m_home.Path()), std::vector<std::string>{"journal"});
    uint64_t ulNext = pJournal->LastSeq() + 1;
    EXPECT_EQ(Append(*pJournal, 2, "after"), ulNext);
    pJournal->Close();
    std::vector<Item> vecExpected = c.vecReplay;
    vecExpected.push_back({2, "after"});
    ExpectReplay(Reopen(c.ulBaseSize, c.ulBaseCrc), c.ulFirstSeq, vecExpected);
  }

  // A copy that cannot be read may be the one needed: Open fails and
  // touches nothing; once it can be read, it is taken.
  WriteTestFile(m_strPath, strJournal);
  WriteTestFile(NextPath(), strNext);
  {
    roamtest::FaultFs oFs;
    roamtest::ScopedFaultFs scoped(&oFs);
    oFs.AddRule({NextPath(), 1, platform::fserr::kIo, false, {}});
    Journal oJournal(m_strPath);
    std::vector<JournalRecord> vecReplay;
    EXPECT_FALSE(oJournal.Open(kNewSize, kNewCrc, &vecReplay));
  }
  EXPECT_EQ(ReadTestFile(m_strPath), strJournal);
  EXPECT_EQ(ReadTestFile(NextPath()), strNext);
  ExpectReplay(Reopen(kNewSize, kNewCrc), 5, Items(5, 6));
}

// Writers stage and wait while a rotation holds the I/O turn, which it
// asks for while a leader's sync may still hold it: every one is answered
// true once its record is in a file, none waits for ever.
TEST_F(JournalRotateTest, WritersWaitingDuringARotationAreAnswered) {
  constexpr int kWriters = 6;
  GatedFs oFs(m_strPath);
  roamtest::ScopedFaultFs scoped(&oFs);
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  Append(*pJournal, 1, "in the snapshot");
  JournalMark oMark = pJournal->Mark();

  // A leader inside its sync when the rotation starts.
  std::atomic<bool> bRelease{false};
  oFs.HoldSyncWhile([&] { return !bRelease.load(); });
  std::atomic<int> nTrue{0};
  std::thread leader([&] { nTrue += pJournal->WaitDurable(pJournal->Stage(2, "leader")); });
  ASSERT_TRUE(oFs.WaitForHeldSyncs(1));
  std::mutex mutex;
  std::condition_variable cv;
  int nStaged = 0;
  std::vector<std::thread> vecWriters;
  std::atomic<Journal::RotateResult> eResult{Journal::RotateResult::kNotInstalled};
  std::thread rotator([&] {
    eResult = pJournal->Rotate(oMark, kNewBase, [&] {
      // Every writer stages while the rotation holds the turn.
      for (int i = 0; i < kWriters; ++i) {
        vecWriters.emplace_back([&, i] {
          uint64_t ulSeq = pJournal->Stage(3, "writer " + std::to_string(i));
          {
            std::lock_guard<std::mutex> lock(mutex);
            ++nStaged;
          }
          cv.notify_all();
          nTrue += pJournal->WaitDurable(ulSeq);
        });
      }
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return nStaged == kWriters; }));
      return DirInfoInstall::kDurable;
    });
  });
  // The rotation waits for the leader's turn (if it asked before this);
  // let the sync go.
  oFs.HoldSyncWhile(nullptr);
  leader.join();
  rotator.join();
  for (std::thread& t : vecWriters) t.join();
  EXPECT_EQ(eResult.load(), Journal::RotateResult::kRotated);
  EXPECT_EQ(nTrue.load(), 1 + kWriters);
  pJournal->Close();
  vecReplay = Reopen(kNewSize, kNewCrc);
  ASSERT_EQ(vecReplay.size(), 1u + kWriters);
  EXPECT_EQ(vecReplay[0].strPayload, "leader");
  for (size_t i = 1; i < vecReplay.size(); ++i) EXPECT_EQ(vecReplay[i].nType, 3);
}

// Without any gate (the case the thread sanitizer sees): writers on four
// threads stage and wait throughout while the owner rotates again and
// again; after the last rotation its base replays every record after its
// mark, and every record was answered true.
TEST_F(JournalRotateTest, RotationsWhileWritersRunOnTheRealFileSystem) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  constexpr uint32_t kRotations = 12;
  std::vector<JournalRecord> vecReplay;
  auto pJournal = OpenJournal(&vecReplay);
  std::atomic<int> nFailed{0};
  std::atomic<int> nRunning{kThreads};
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kThreads; ++t) {
    vecThreads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uint64_t ulSeq = pJournal->Stage(static_cast<uint8_t>(t), std::to_string(t) + ":" + std::to_string(i));
        if (ulSeq == 0 || !pJournal->WaitDurable(ulSeq)) ++nFailed;
      }
      --nRunning;
    });
  }
  JournalMark oMark;
  uint32_t ulRotations = 0;
  // At least kRotations, and until the writers are done.
  while (ulRotations < kRotations || nRunning.load() > 0) {
    oMark = pJournal->Mark();
    ++ulRotations;
    ASSERT_EQ(pJournal->Rotate(oMark, DirInfoIdentity{ulRotations, ulRotations},
                               [] { return DirInfoInstall::kDurable; }),
              Journal::RotateResult::kRotated);
  }
  for (std::thread& t : vecThreads) t.join();
  EXPECT_EQ(nFailed.load(), 0);
  uint64_t ulLast = pJournal->LastSeq();
  EXPECT_EQ(ulLast, static_cast<uint64_t>(kThreads * kPerThread));
  pJournal->Close();
  vecReplay = Reopen(ulRotations, ulRotations);
  ASSERT_EQ(vecReplay.size(), ulLast - oMark.ulSeq);
  for (size_t i = 0; i < vecReplay.size(); ++i) EXPECT_EQ(vecReplay[i].ulSeq, oMark.ulSeq + 1 + i);
}

}  // namespace
