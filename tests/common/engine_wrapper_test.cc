#include "common/engine_wrapper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/paths.h"
#include "common/text_util.h"

namespace fs = std::filesystem;

namespace {

// The process starts with an empty engine folder: the wrapper must answer
// "no user, not online" and try again on each call, until a library with the
// factory appears.
TEST(EngineWrapper, RetriesUntilTheLibraryWithItsFactoryAppears) {
  fs::path target = WideToUtf8(GetEngineLibraryPath());
  fs::create_directories(target.parent_path());
  fs::remove(target);

  EXPECT_EQ(Singlton<zelto_engine_wrapper>::Instance()->GetEngine(), nullptr);
  EXPECT_EQ(EngineGetUin(), 0);
  EXPECT_FALSE(EngineIsOnline());

  fs::copy_file(ROAM_ENGINE_WITHOUT_FACTORY, target);
  EXPECT_EQ(Singlton<zelto_engine_wrapper>::Instance()->GetEngine(), nullptr);
  EXPECT_EQ(EngineGetUin(), 0);

  fs::remove(target);
  fs::copy_file(ROAM_ENGINE_LIB, target);
  ZeltoEngine* pTable = Singlton<zelto_engine_wrapper>::Instance()->GetEngine();
  ASSERT_NE(pTable, nullptr);
  EXPECT_EQ(Singlton<zelto_engine_wrapper>::Instance()->GetEngine(), pTable);
  // The full unsigned range of user numbers comes through the signed entry.
  EXPECT_EQ(static_cast<uint32_t>(EngineGetUin()), 4294967295u);
  EXPECT_TRUE(EngineIsOnline());
}

}  // namespace
