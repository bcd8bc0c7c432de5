// Two machines change one file while the server is away; whichever comes
// back second finds the cloud's copy (the first one's) winning its merge,
// and its own copy byte for byte where `roam conflicts` says it is kept.
#include <gtest/gtest.h>

#include <string>

#include "e2e_fixture.h"

namespace {

constexpr uint32_t kApp = 1001;
const std::string kPath = "/saves/slot.sav";

class ConflictE2eTest : public RoamE2eTest, public testing::WithParamInterface<bool> {
 protected:
  RoamRun Put(const std::string& strMachine, const Bytes& vecData) {
    return Roam(strMachine, {"put", "--app", std::to_string(kApp), kPath}, Text(vecData));
  }
  RoamRun Get(const std::string& strMachine) { return Roam(strMachine, {"get", "--app", std::to_string(kApp), kPath}); }
  // The path `roam conflicts` names as the other copy ("" when none).
  static std::string OtherCopyOf(const std::string& strListing) {
    const std::string strLabel = "  other copy   ";
    size_t nAt = strListing.find(strLabel);
    if (nAt == std::string::npos) return std::string();
    size_t nStart = nAt + strLabel.size();
    return strListing.substr(nStart, strListing.find('\n', nStart) - nStart);
  }
};

TEST_P(ConflictE2eTest, TheLaterMachinesCopyIsKeptInItsConflictsFolder) {
  const bool bAFirst = GetParam();
  const std::string strFirst = bAFirst ? "a" : "b";
  const std::string strSecond = bAFirst ? "b" : "a";
  ASSERT_EQ(Put("a", BinaryContent("base")).nCode, 0);
  ASSERT_EQ(Get("b").strOut, Text(BinaryContent("base")));

  StopServer();
  const Bytes vecFirst = BinaryContent("written on " + strFirst);
  const Bytes vecSecond = BinaryContent("written on " + strSecond);
  ASSERT_EQ(Put(strFirst, vecFirst).nCode, 3);
  ASSERT_EQ(Put(strSecond, vecSecond).nCode, 3);
  RestartServer();

  ASSERT_EQ(Roam(strFirst, {"status"}).nCode, 0);
  RoamRun status = Roam(strSecond, {"status"});
  ASSERT_EQ(status.nCode, 0) << status.strErr;
  EXPECT_NE(status.strOut.find("conflicts    1 (see roam conflicts)"), std::string::npos) << status.strOut;
  EXPECT_EQ(Roam(strFirst, {"status"}).strOut.find("conflicts"), std::string::npos);

  // The cloud's copy won on the second machine; its own is in the folder.
  EXPECT_EQ(Get(strSecond).strOut, Text(vecFirst));
  RoamRun listing = Roam(strSecond, {"conflicts"});
  ASSERT_EQ(listing.nCode, 0) << listing.strErr;
  EXPECT_NE(listing.strOut.find("app 1001 " + kPath), std::string::npos) << listing.strOut;
  EXPECT_NE(listing.strOut.find("kept         the cloud's copy"), std::string::npos) << listing.strOut;
  EXPECT_NE(listing.strOut.find("1 conflict(s)"), std::string::npos) << listing.strOut;
  std::string strCopy = OtherCopyOf(listing.strOut);
  ASSERT_FALSE(strCopy.empty()) << listing.strOut;
  EXPECT_EQ(strCopy.rfind(Home(strSecond), 0), 0u) << strCopy;
  EXPECT_EQ(ReadFileBytes(strCopy), vecSecond);
  EXPECT_EQ(Roam(strFirst, {"conflicts"}).strOut, "0 conflict(s)\n");

  RoamRun clear = Roam(strSecond, {"conflicts", "--clear"});
  ASSERT_EQ(clear.nCode, 0) << clear.strErr;
  EXPECT_NE(clear.strOut.find("removing " + strCopy), std::string::npos) << clear.strOut;
  EXPECT_TRUE(ReadFileBytes(strCopy).empty());
  EXPECT_EQ(Roam(strSecond, {"conflicts"}).strOut, "0 conflict(s)\n");
  EXPECT_EQ(Roam(strSecond, {"status"}).strOut.find("conflicts"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EachOrderOfComingBack, ConflictE2eTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AComesBackFirst" : "BComesBackFirst");
                         });

}  // namespace
