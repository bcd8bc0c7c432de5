// A checkpoint by rotation (dirinfo.json written outside the engine lock,
// the journal rotated around its install) cut by a power failure at each of
// its file-system calls in turn, under the pessimistic and the journalling
// rules of PowerCutFs. After the reboot, recovery (load the dirinfo.json
// that survived, open the journal for it) must give back every record that
// was acknowledged before the cut: in the surviving dirinfo.json or in the
// replay; no dirinfo.json or record may be torn.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/text_util.h"
#include "figures.h"
#include "localstore/journal.h"
#include "localstore/virtual_dir_mgr.h"
#include "platform/fs.h"
#include "fault_fs.h"
#include "power_cut_fs.h"
#include "test_support.h"

namespace {

std::string Payload(uint64_t ulSeq) { return "record " + std::to_string(ulSeq) + std::string(ulSeq * 7, 'x'); }
std::u16string EntryPath(uint64_t ulSeq) { return u"/1/r" + Utf8ToWide(std::to_string(ulSeq)) + u".dat"; }

class JournalPowerCutTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    m_strFolder = TestAppData();
    m_strJournal = m_strFolder + "/dirinfo.journal";
    m_fs.SetNewFoldersDurable(GetParam());
    m_fs.SetUnlinksDurable(GetParam());
  }
  void TearDown() override { roamtest::RecordFigure("power_cut_points", m_nPoints); }

  // A change of the index and its record: the entry goes into the tree,
  // the record is staged; 0 when the journal refused it.
  uint64_t Change(VirtualDirMgr& oMgr, Journal& oJournal) {
    uint64_t ulSeq = oJournal.LastSeq() + 1;
    EXPECT_TRUE(oMgr.AddFileNode(u"/1/", VirtualDirNode(false, EntryPath(ulSeq).substr(3), static_cast<int32_t>(ulSeq),
                                                        0, 1, std::string(), false, true)));
    uint64_t ulStaged = oJournal.Stage(1, Payload(ulSeq));
    EXPECT_TRUE(ulStaged == 0 || ulStaged == ulSeq);
    return ulStaged;
  }
  // Waits for the record; acknowledged when it was answered true before
  // the machine went off.
  void Acknowledge(Journal& oJournal, uint64_t ulSeq) {
    if (ulSeq && oJournal.WaitDurable(ulSeq) && !m_fs.IsCut()) m_setAcknowledged.insert(ulSeq);
  }

  // One run: a journal with records, then a checkpoint by rotation with
  // writers before, during and after it, the power cut at call nCutAt of
  // the checkpoint (0: none). True when the cut came before the end.
  bool RunPoint(size_t nCutAt) {
    m_setAcknowledged.clear();
    VirtualDirMgr oMgr;
    EXPECT_TRUE(oMgr.AddFileNode(u"/1/", VirtualDirNode(false, u"base.dat", 0, 0, 1, std::string(), false, false)));
    DirInfoIdentity oOld;
    EXPECT_TRUE(oMgr.SaveDirInfo(&oOld));
    EXPECT_TRUE(platform::ReadFileContents(m_strFolder + "/dirinfo.json", &m_strOldText) == platform::fserr::kOk);
    auto pJournal = std::make_unique<Journal>(m_strJournal);
    std::vector<JournalRecord> vecReplay;
    EXPECT_TRUE(pJournal->Open(oOld.ulSize, oOld.ulCrc, &vecReplay));
    for (int i = 0; i < 3; ++i) Acknowledge(*pJournal, Change(oMgr, *pJournal));
    pJournal->Close();
    // What is there now is durable; the model follows files opened from
    // here on.
    EXPECT_TRUE(m_fs.Arm(m_strFolder));
    EXPECT_TRUE(pJournal->Open(oOld.ulSize, oOld.ulCrc, &vecReplay));
    EXPECT_EQ(vecReplay.size(), 3u);
    uint64_t ulPendingAtMark = Change(oMgr, *pJournal);

    // Under the engine lock: the mark and the snapshot.
    JournalMark oMark = pJournal->Mark();
    m_ulMarkSeq = oMark.ulSeq;
    DirInfoSnapshot oSnapshot;
    EXPECT_TRUE(oMgr.SnapshotDirInfo(&oSnapshot));
    m_strNewText = oSnapshot.strText;
    if (nCutAt) m_fs.CutAtCall(nCutAt);
    // Outside it: writers go on while the file work runs.
    uint64_t ulAfterMark = Change(oMgr, *pJournal);
    Acknowledge(*pJournal, ulPendingAtMark);
    Acknowledge(*pJournal, ulAfterMark);
    uint64_t ulStagedBefore = Change(oMgr, *pJournal);
    DirInfoTempFile oTemp;
    uint64_t ulDuring = 0;
    if (VirtualDirMgr::WriteDirInfoTemp(oSnapshot, &oTemp)) {
      auto eResult = pJournal->Rotate(oMark, oTemp.oId, [&] {
        ulDuring = Change(oMgr, *pJournal);
        return VirtualDirMgr::InstallDirInfo(oTemp);
      });
      if (eResult == Journal::RotateResult::kNotInstalled) VirtualDirMgr::DiscardDirInfoTemp(oTemp);
      EXPECT_TRUE(eResult == Journal::RotateResult::kRotated || m_fs.IsCut()) << static_cast<int>(eResult);
    }
    Acknowledge(*pJournal, ulStagedBefore);
    Acknowledge(*pJournal, ulDuring);
    for (int i = 0; i < 2; ++i) Acknowledge(*pJournal, Change(oMgr, *pJournal));
    bool bReached = m_fs.IsCut();
    m_vecTrace = m_fs.Trace();
    m_strCut = bReached ? m_fs.CutCall() : std::string("after the end");
    m_fs.CutNow();
    pJournal->Close();
    pJournal.reset();
    EXPECT_TRUE(m_fs.Reboot());
    ++m_nPoints;
    return bReached;
  }

  // Recovery as the engine does it, and the check of what it found.
  void CheckRecovery(const std::string& strWhen) {
    SCOPED_TRACE(strWhen);
    std::string strText;
    ASSERT_EQ(platform::ReadFileContents(m_strFolder + "/dirinfo.json", &strText), platform::fserr::kOk);
    bool bNew = strText == m_strNewText;
    ASSERT_TRUE(bNew || strText == m_strOldText) << "a torn dirinfo.json";
    VirtualDirMgr oMgr;
    DirInfoIdentity oId;
    ASSERT_TRUE(oMgr.LoadDirInfo(&oId));
    Journal oJournal(m_strJournal);
    std::vector<JournalRecord> vecReplay;
    ASSERT_TRUE(oJournal.Open(oId.ulSize, oId.ulCrc, &vecReplay));
    std::set<uint64_t> setReplayed;
    for (const JournalRecord& oRecord : vecReplay) {
      EXPECT_EQ(oRecord.strPayload, Payload(oRecord.ulSeq));
      setReplayed.insert(oRecord.ulSeq);
    }
    if (!vecReplay.empty()) {
      // The records after the checkpoint, from the first one on.
      EXPECT_EQ(vecReplay.front().ulSeq, bNew ? m_ulMarkSeq + 1 : 1);
    }
    for (uint64_t ulSeq : m_setAcknowledged) {
      bool bInBase = oMgr.FindNode(EntryPath(ulSeq)) != nullptr;
      EXPECT_TRUE(setReplayed.count(ulSeq) || (bNew && ulSeq <= m_ulMarkSeq && bInBase))
          << "acknowledged record " << ulSeq << " lost (dirinfo.json " << (bNew ? "new" : "old") << ", cut at "
          << m_strCut << ")";
    }
    // Nothing of a rotation is left over, and the journal takes records.
    EXPECT_FALSE(TestPathExists(m_strJournal + ".new"));
    uint64_t ulNext = oJournal.Stage(2, "after the reboot");
    EXPECT_TRUE(oJournal.WaitDurable(ulNext));
    oJournal.Close();
    if (HasFailure()) {
      for (const std::string& strCall : m_vecTrace) ADD_FAILURE() << strCall;
    }
  }

  void Clear() {
    for (const std::string& strName : ListFolder(m_strFolder)) {
      platform::DefaultFileSystem()->Unlink(m_strFolder + "/" + strName);
    }
  }

  roamtest::TempHome m_home;
  roamtest::PowerCutFs m_fs;
  std::string m_strFolder;
  std::string m_strJournal;
  std::string m_strOldText;
  std::string m_strNewText;
  uint64_t m_ulMarkSeq = 0;
  std::set<uint64_t> m_setAcknowledged;
  std::vector<std::string> m_vecTrace;
  std::string m_strCut;
  size_t m_nPoints = 0;
};

TEST_P(JournalPowerCutTest, EveryCallOfARotation) {
  roamtest::ScopedFaultFs scoped(&m_fs);
  size_t nCutAt = 1;
  for (; nCutAt < 200; ++nCutAt) {
    Clear();
    bool bReached = RunPoint(nCutAt);
    CheckRecovery("cut at call " + std::to_string(nCutAt));
    if (HasFailure() || !bReached) break;
  }
  EXPECT_LT(nCutAt, 200u) << "the run never ended before its cut";
  // The run ended before the cut: the whole checkpoint was made, with
  // every record after its mark in the new journal.
  EXPECT_GT(nCutAt, 10u);
  Clear();
  EXPECT_FALSE(RunPoint(0));
  CheckRecovery("no cut");
}

INSTANTIATE_TEST_SUITE_P(Rules, JournalPowerCutTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Journalling") : std::string("Strict");
                         });

}  // namespace
