// A download whose bytes do not match the Repr-Digest the store sent is a
// failed download: the cache file and the index entry stay as they were,
// and the read is not answered with those bytes. A right digest, or none,
// is taken as before.
#include "digest/repr_digest.h"
#include "engine_harness.h"

namespace enginetest {
namespace {

class DigestTest : public EngineTest {
 protected:
  static roamtest::TestResponse Answer(const std::string& strBody, const std::string& strDigest) {
    roamtest::TestResponse oAnswer;
    oAnswer.strBody = strBody;
    if (!strDigest.empty()) oAnswer.vecHeaders.emplace_back("Repr-Digest", strDigest);
    return oAnswer;
  }
};

TEST_F(DigestTest, DownloadWithAWrongDigestChangesNothingLocal) {
  m_store.PutFile("/123/a.dat", "cloud copy");
  PutLocalFile("/123/a.dat", "old local copy");
  StartReady();
  ASSERT_TRUE(Entry("/123/a.dat")->bStale);
  std::optional<EntryState> before = Entry("/123/a.dat");

  m_store.SetAnswer(kDownload, Answer("damaged copy", MakeReprDigest("cloud copy", 10)), "/123/a.dat");
  ReadOutcome damaged = Read(kApp, "/a.dat");
  EXPECT_NE(damaged.data, std::optional<std::string>("damaged copy"));
  EXPECT_EQ(LocalFile("/123/a.dat"), "old local copy");
  std::optional<EntryState> after = Entry("/123/a.dat");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->bStale);
  EXPECT_EQ(after->nUpdateTime, before->nUpdateTime);
  EXPECT_EQ(after->nFileSize, before->nFileSize);

  enum class Digest { kRight, kNone, kUnknownOnly };
  struct Case {
    const char* pszName;
    Digest eDigest;
  } cases[] = {
      {"right digest", Digest::kRight},
      {"no digest", Digest::kNone},
      {"unknown algorithm only", Digest::kUnknownOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // A new cloud copy each time makes the entry stale again.
    std::string strCopy = std::string("copy, ") + c.pszName;
    m_store.PutFile("/123/a.dat", strCopy);
    StoreStopAppDataRoamSystem();
    StartReady();
    ASSERT_TRUE(Entry("/123/a.dat")->bStale);
    std::string strDigest = c.eDigest == Digest::kRight ? MakeReprDigest(strCopy.data(), strCopy.size())
                            : c.eDigest == Digest::kUnknownOnly ? "sha-512=:AAAA:"
                                                                : "";
    m_store.SetAnswer(kDownload, Answer(strCopy, strDigest), "/123/a.dat");
    ReadOutcome taken = Read(kApp, "/a.dat");
    EXPECT_FALSE(taken.bFailed);
    EXPECT_EQ(taken.data, strCopy);
    EXPECT_EQ(LocalFile("/123/a.dat"), strCopy);
    EXPECT_FALSE(Entry("/123/a.dat")->bStale);
  }
}

}  // namespace
}  // namespace enginetest
