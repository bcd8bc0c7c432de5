// The direct exports in a program that links the frame without the engine:
// no engine registered itself, so every export refuses its work, as it does
// while the library unloads, instead of calling through a null accessor.
#include <gtest/gtest.h>

#include <cstdint>

#include "frame/direct_exports.h"
#include "frame/roam_engine.h"
#include "zelto/appdataroam.h"

namespace {

TEST(ExportsWithoutEngineTest, EveryExportRefuses) {
  ASSERT_FALSE(IsRoamEngineRegistered());
  const uint8_t kData[] = {1, 2, 3};
  EXPECT_FALSE(StoreStartAppDataRoamSystem());
  EXPECT_FALSE(IsAppDataRoamStatusOK());
  EXPECT_FALSE(StoreWriteFile(7, "/a.txt", kData, sizeof(kData)));
  EXPECT_FALSE(StoreDeleteFile(7, "/a.txt"));
  EXPECT_FALSE(GetAppDataRoamIndex([](const char*, uint32_t, void*) {}, nullptr));
  StoreStopAppDataRoamSystem();
  CancelAllReadRequest();
}

TEST(ExportsWithoutEngineTest, RefusedReadCallsItsDropFunction) {
  bool bCalled = false;
  bool bDropped = false;
  struct Flags {
    bool* pCalled;
    bool* pDropped;
  } oFlags{&bCalled, &bDropped};
  StoreReadFileWithDrop(
      7, "/a.txt", [](const char*, bool, const uint8_t*, uint32_t, void* pUser) { *static_cast<Flags*>(pUser)->pCalled = true; },
      &oFlags, [](void* pUser) { *static_cast<Flags*>(pUser)->pDropped = true; });
  EXPECT_TRUE(bDropped);
  EXPECT_FALSE(bCalled);
}

}  // namespace
