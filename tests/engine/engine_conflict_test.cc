// Conflicts at the tree merge: a file changed here while another machine
// changed it in the cloud. The side the merge keeps is as before; the other
// is kept (the local copy in the conflicts folder, durable before the
// merged index is saved; the cloud's copy as the store's version of the
// stamp the re-upload replaces) and recorded in conflicts.json.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/paths.h"
#include "engine_harness.h"
#include "localstore/conflict_record.h"
#include "native_path.h"
#include "fault_fs.h"
#include "power_cut_fs.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;

class ConflictTest : public EngineTest {
 protected:
  // The file's cloud copy is downloaded here, then changed while offline
  // to strLocal; after a stop another machine writes strCloud (a new stamp).
  void ChangeBothSidesWhileApart(const std::string& strLocal, const std::string& strCloud) {
    m_store.PutFile("/123/a.dat", "cloud-before");
    StartReady();
    ASSERT_EQ(Read(kApp, "/a.dat").data, "cloud-before");
    m_nStampSeen = m_store.UpdateTime("/123/a.dat");
    SetOnline(false);
    ASSERT_TRUE(Write(kApp, "/a.dat", strLocal));
    StopAsAProcessEnds();
    m_store.PutFile("/123/a.dat", strCloud);
    SetOnline(true);
  }
  void StopAsAProcessEnds() {
    StoreStopAppDataRoamSystem();
    ASSERT_TRUE(WaitForNoRequestInFlight());
    EngineTestPeer::ForgetAsANewProcessWould(Engine());
  }
  static std::vector<ConflictRecord> Records() {
    std::vector<ConflictRecord> vecRecords;
    EXPECT_TRUE(LoadConflictRecords(ConflictRecordFile(kUin), &vecRecords));
    return vecRecords;
  }
  static std::string CopyPath(int32_t nCloudStamp) {
    return GetUserDataPath(kUin) + NativeSeparators("conflicts/123/a.dat.conflict-") + std::to_string(nCloudStamp);
  }
  static std::optional<std::string> FileAt(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  int32_t m_nStampSeen = 0;
};

// The cloud's copy wins, as it always did: the local copy is found byte
// for byte in the conflicts folder, and the record says so.
TEST_F(ConflictTest, CloudCopyWinsLocalCopyIsKeptAndRecorded) {
  const std::string strLocal("local\0bytes\xff", 12);
  ChangeBothSidesWhileApart(strLocal, "cloud-after");
  StartReady();
  int32_t nCloudStamp = m_store.UpdateTime("/123/a.dat");
  EXPECT_EQ(Read(kApp, "/a.dat").data, "cloud-after");
  EXPECT_EQ(FileAt(CopyPath(nCloudStamp)), strLocal);
  std::vector<ConflictRecord> vecRecords = Records();
  ASSERT_EQ(vecRecords.size(), 1u);
  EXPECT_EQ(vecRecords[0].ulAppId, kApp);
  EXPECT_EQ(vecRecords[0].strPath, "/a.dat");
  EXPECT_EQ(vecRecords[0].nLocalStamp, m_nStampSeen);
  EXPECT_EQ(vecRecords[0].nCloudStamp, nCloudStamp);
  EXPECT_TRUE(vecRecords[0].bCloudKept);
  EXPECT_EQ(vecRecords[0].strOther, CopyPath(nCloudStamp));
  EXPECT_EQ(m_store.File("/123/a.dat"), "cloud-after");
}

// The local copy wins where its own upload may have made the cloud's
// stamp (a failed upload): it goes up again, and the record names the
// stamp of the cloud's copy it replaced, kept by the store as a version.
TEST_F(ConflictTest, LocalCopyWinsRecordedWithTheCloudStamp) {
  m_store.PutFile("/123/a.dat", "cloud-before");
  StartReady();
  ASSERT_EQ(Read(kApp, "/a.dat").data, "cloud-before");
  int32_t nStampSeen = m_store.UpdateTime("/123/a.dat");
  roamtest::TestResponse oRefusal;
  oRefusal.nStatus = 500;
  m_store.SetAnswer(kUpload, oRefusal);
  ASSERT_TRUE(Write(kApp, "/a.dat", "mine"));
  ASSERT_TRUE(PumpUntil([&] { return Entry("/123/a.dat") && Entry("/123/a.dat")->bUnconfirmed; }));
  StopAsAProcessEnds();
  m_store.ClearAnswer(kUpload);
  m_store.PutFile("/123/a.dat", "theirs");
  int32_t nTheirStamp = m_store.UpdateTime("/123/a.dat");
  StartReady();
  ASSERT_TRUE(PumpUntil([&] { return m_store.File("/123/a.dat") == "mine"; }));
  std::vector<ConflictRecord> vecRecords = Records();
  ASSERT_EQ(vecRecords.size(), 1u);
  EXPECT_EQ(vecRecords[0].strPath, "/a.dat");
  EXPECT_EQ(vecRecords[0].nLocalStamp, nStampSeen);
  EXPECT_EQ(vecRecords[0].nCloudStamp, nTheirStamp);
  EXPECT_FALSE(vecRecords[0].bCloudKept);
  EXPECT_EQ(vecRecords[0].strOther, "version in the store, stamp " + std::to_string(nTheirStamp));
  EXPECT_FALSE(fs::exists(GetUserDataPath(kUin) + "conflicts"));
}

// A local copy that cannot be kept (the disk is full) is not given up:
// the local copy wins after all and goes up over the cloud's, which the
// store keeps as a version; the record says so.
TEST_F(ConflictTest, LocalCopyThatCannotBeKeptIsUploadedInstead) {
  ChangeBothSidesWhileApart("local, no room", "cloud-after");
  roamtest::FaultFs oFs;
  roamtest::ScopedFaultFs oScopedFs(&oFs);
  oFs.AddRule({GetUserDataPath(kUin) + "conflicts", 1, platform::fserr::kNoSpace, true, {}});
  // Taken before the start: the upload that follows it gives a new stamp.
  int32_t nCloudStamp = m_store.UpdateTime("/123/a.dat");
  StartReady();
  ASSERT_TRUE(PumpUntil([&] { return m_store.File("/123/a.dat") == "local, no room"; }));
  // The upload's answer is applied (and the index saved through the faulty
  // file system) before the file system goes with the test.
  ASSERT_TRUE(PumpUntil([&] { return Entry("/123/a.dat") && !Entry("/123/a.dat")->bDirty; }));
  EXPECT_EQ(Read(kApp, "/a.dat").data, "local, no room");
  std::vector<ConflictRecord> vecRecords = Records();
  ASSERT_EQ(vecRecords.size(), 1u);
  EXPECT_FALSE(vecRecords[0].bCloudKept);
  EXPECT_EQ(vecRecords[0].strOther, "version in the store, stamp " + std::to_string(nCloudStamp));
  StoreStopAppDataRoamSystem();
  ASSERT_TRUE(WaitForNoRequestInFlight());
}

// Only one side changed: no conflict.
TEST_F(ConflictTest, OneSideChangedIsNoConflict) {
  m_store.PutFile("/123/a.dat", "cloud-before");
  m_store.PutFile("/123/b.dat", "cloud-before");
  StartReady();
  ASSERT_EQ(Read(kApp, "/a.dat").data, "cloud-before");
  ASSERT_EQ(Read(kApp, "/b.dat").data, "cloud-before");
  SetOnline(false);
  ASSERT_TRUE(Write(kApp, "/a.dat", "local only"));
  StopAsAProcessEnds();
  m_store.PutFile("/123/b.dat", "cloud only");
  SetOnline(true);
  StartReady();
  ASSERT_TRUE(PumpUntil([&] { return m_store.File("/123/a.dat") == "local only"; }));
  EXPECT_EQ(Read(kApp, "/b.dat").data, "cloud only");
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(fs::exists(ConflictRecordFile(kUin)));
  EXPECT_FALSE(fs::exists(GetUserDataPath(kUin) + "conflicts"));
}

// The record is a file of its own: a later conflict is added to the one
// found before the restart, and finding the same conflict again (a crash
// before the merged index was saved) does not repeat it.
TEST_F(ConflictTest, RecordSurvivesRestartsAndGrows) {
  ChangeBothSidesWhileApart("first local", "first cloud");
  StartReady();
  int32_t nFirstStamp = m_store.UpdateTime("/123/a.dat");
  ASSERT_EQ(Records().size(), 1u);
  ASSERT_EQ(Read(kApp, "/a.dat").data, "first cloud");
  SetOnline(false);
  ASSERT_TRUE(Write(kApp, "/a.dat", "second local"));
  StopAsAProcessEnds();
  m_store.PutFile("/123/a.dat", "second cloud");
  SetOnline(true);
  StartReady();
  int32_t nSecondStamp = m_store.UpdateTime("/123/a.dat");
  std::vector<ConflictRecord> vecRecords = Records();
  ASSERT_EQ(vecRecords.size(), 2u);
  EXPECT_EQ(vecRecords[0].nCloudStamp, nFirstStamp);
  EXPECT_EQ(vecRecords[1].nCloudStamp, nSecondStamp);
  EXPECT_EQ(vecRecords[1].nLocalStamp, nFirstStamp);
  EXPECT_EQ(FileAt(CopyPath(nFirstStamp)), "first local");
  EXPECT_EQ(FileAt(CopyPath(nSecondStamp)), "second local");

  ConflictRecord oAgain = vecRecords[1];
  ASSERT_TRUE(AddConflictRecords(ConflictRecordFile(kUin), {oAgain}));
  EXPECT_EQ(Records().size(), 2u);
}

#ifndef _WIN32
// Cuts the power right after the merged index (which no longer holds the
// local change) is put in place.
class CutAfterIndexInstall : public roamtest::PowerCutFs {
 public:
  explicit CutAfterIndexInstall(std::string strDirInfo) : m_strDirInfo(std::move(strDirInfo)) {}
  void Arm() { m_bArmed = true; }
  int Rename(const std::string& strFrom, const std::string& strTo) override {
    int nErr = PowerCutFs::Rename(strFrom, strTo);
    if (nErr == platform::fserr::kOk && strTo == m_strDirInfo && m_bArmed.exchange(false)) CutNow();
    return nErr;
  }

 private:
  const std::string m_strDirInfo;
  std::atomic<bool> m_bArmed{false};
};

// The local copy is durable before the index that forgets it: a power cut
// just after the index is replaced finds the copy and its record on disk.
TEST_F(ConflictTest, PowerCutAfterTheMergedIndexFindsTheLocalCopy) {
  CutAfterIndexInstall oFs(LocalPath("/dirinfo.json"));
  platform::SetFileSystemForTesting(&oFs);
  ASSERT_TRUE(oFs.PowerCutFs::Arm(m_strHome));
  ChangeBothSidesWhileApart("local only here", "cloud-after");
  oFs.Arm();
  StartReady();
  ASSERT_TRUE(oFs.IsCut());
  int32_t nCloudStamp = m_store.UpdateTime("/123/a.dat");
  StopAsAProcessEnds();
  ASSERT_TRUE(oFs.Reboot());
  EXPECT_EQ(FileAt(CopyPath(nCloudStamp)), "local only here");
  std::vector<ConflictRecord> vecRecords = Records();
  ASSERT_EQ(vecRecords.size(), 1u);
  EXPECT_EQ(vecRecords[0].strOther, CopyPath(nCloudStamp));
  platform::SetFileSystemForTesting(nullptr);
}
#endif

}  // namespace
}  // namespace enginetest
