// The module loader driving the real libappdataroam.so: loading, the life
// cycle of its entry points, result delivery to OnResult, and unloading.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host_api_call.h"
#include "host_objects.h"
#include "host_platform.h"
#include "module_loader.h"

namespace {

// The build has to define ROAM_MODULE_PATH as a string literal; the failure cases below append a
// suffix to it to get a path that does not exist.
constexpr char kModulePath[] = ROAM_MODULE_PATH;
constexpr char kAnswerApi[] = "Zelto::Test::Answer";
// Differs from 0 and 1, which the other entry points return as false and true, so a step expecting
// it proves that the call reached the dispatcher.
constexpr uintptr_t kAnswer = 42;

struct AnswerDispatcher : ZeltoApiDispatcher {
  uintptr_t Invoke(IZeltoApiCall*) override { return kAnswer; }
};

struct LoadFailureCase {
  const char* pszName;
  std::string strPath;
};
void PrintTo(const LoadFailureCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class LoadFailureTest : public ::testing::TestWithParam<LoadFailureCase> {};

// After a failed Load the loader must stay usable: its calls answer false, null or 0 and do not
// jump through entry points that were never found.
TEST_P(LoadFailureTest, LeavesNothingLoaded) {
  ModuleLoader loader;
  EXPECT_FALSE(loader.Load(GetParam().strPath));
  EXPECT_FALSE(loader.LastError().empty());
  EXPECT_FALSE(loader.IsLoaded());
  EXPECT_EQ(loader.GetExport("Startup"), nullptr);
  HostPlatform platform;
  EXPECT_FALSE(loader.Startup(&platform));
  EXPECT_FALSE(loader.Cleanup());
  EXPECT_EQ(loader.OnCallAPI(nullptr), 0u);
}

// The second case names a library without the module's entry points, so Load has to fail on the
// missing exports and not on the file.
INSTANTIATE_TEST_SUITE_P(Loader, LoadFailureTest,
                         ::testing::Values(LoadFailureCase{"MissingFile", std::string(kModulePath) + ".missing"},
                                           LoadFailureCase{"NoEntryPoints", ROAM_ENGINE_LIBRARY_PATH}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST(ModuleLoaderTest, LoadsTheModuleAndFindsItsExports) {
  ModuleLoader loader;
  ASSERT_TRUE(loader.Load(kModulePath)) << loader.LastError();
  EXPECT_TRUE(loader.IsLoaded());
  EXPECT_NE(loader.GetExportAs<PFN_StoreWriteFile>("StoreWriteFile"), nullptr);
  EXPECT_EQ(loader.GetExport("AppModule"), nullptr);
  // A loader holds one module at a time; a second Load is refused, even for the same path.
  EXPECT_FALSE(loader.Load(kModulePath));
  loader.Unload();
  EXPECT_FALSE(loader.IsLoaded());
}

// --- Life cycle of the entry points ---

enum class Op { kStartupNull, kStartup, kRun, kUpdate, kExit, kCleanup, kCall, kResultNull, kResult };

struct Step {
  Op op;
  // Compared with the entry point's return value converted to an integer: 1 for true, 0 for false,
  // and kAnswer for a dispatched call.
  uintptr_t nExpected;
};

struct LifecycleCase {
  const char* pszName;
  std::vector<Step> steps;
};
void PrintTo(const LifecycleCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class LifecycleTest : public ::testing::TestWithParam<LifecycleCase> {};

// Plays the steps of a case against one loader and one platform, so the state left by a step
// decides what the next may answer.
TEST_P(LifecycleTest, EntryPointsAnswerByState) {
  // Declared before the loader so that it is destroyed after it; the module may hold a pointer to
  // the platform until it is unloaded.
  HostPlatform platform;
  (*platform.GetApiTable())[kAnswerApi] = new AnswerDispatcher;
  ModuleLoader loader;
  ASSERT_TRUE(loader.Load(kModulePath)) << loader.LastError();
  auto pResult = std::make_shared<HostApiResult>(9, 0, "", std::vector<uint8_t>{4, 0, 0, 0});
  int nStep = 0;
  for (const Step& step : GetParam().steps) {
    HostApiCall call(kAnswerApi, {4, 0, 0, 0});
    uintptr_t nActual = 0;
    switch (step.op) {
      case Op::kStartupNull: nActual = loader.Startup(nullptr); break;
      case Op::kStartup: nActual = loader.Startup(&platform); break;
      case Op::kRun: nActual = loader.Run(1, 2); break;
      case Op::kUpdate: nActual = loader.Update(1, 2); break;
      case Op::kExit: nActual = loader.Exit(); break;
      case Op::kCleanup: nActual = loader.Cleanup(); break;
      case Op::kCall: nActual = loader.OnCallAPI(&call); break;
      case Op::kResultNull: nActual = loader.OnResult(nullptr); break;
      case Op::kResult: nActual = loader.OnResult(pResult.get()); break;
    }
    // Does not stop the test on a mismatch, so the remaining steps still run; the step number
    // tells which one failed.
    EXPECT_EQ(nActual, step.nExpected) << "step " << nStep;
    ++nStep;
  }
  // The module's Exit keeps the platform and does not report an exit.
  EXPECT_EQ(platform.ModuleExitCount(), 0);
  loader.Unload();
}

// Exit leaves calls and results working, while Cleanup ends them until the next Startup. Cleanup
// succeeds even when nothing was started, and a second Startup without a Cleanup between fails but
// leaves the first in force.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, LifecycleTest,
    ::testing::Values(
        LifecycleCase{"StartupNullThenValid", {{Op::kStartupNull, 0}, {Op::kStartup, 1}, {Op::kCleanup, 1}}},
        LifecycleCase{"SecondStartupFails", {{Op::kStartup, 1}, {Op::kStartup, 0}, {Op::kCall, kAnswer}}},
        LifecycleCase{"NotStarted",
                      {{Op::kRun, 0}, {Op::kUpdate, 0}, {Op::kExit, 0}, {Op::kCall, 0}, {Op::kResultNull, 0},
                       {Op::kResult, 0}}},
        LifecycleCase{"Started",
                      {{Op::kStartup, 1}, {Op::kRun, 1}, {Op::kUpdate, 1}, {Op::kCall, kAnswer}, {Op::kResultNull, 0},
                       {Op::kResult, 1}}},
        LifecycleCase{"ExitKeepsThePlatform",
                      {{Op::kStartup, 1}, {Op::kExit, 1}, {Op::kCall, kAnswer}, {Op::kResult, 1}, {Op::kCleanup, 1},
                       {Op::kCall, 0}, {Op::kRun, 0}, {Op::kUpdate, 0}, {Op::kExit, 0}, {Op::kResult, 0}}},
        LifecycleCase{"CleanupWithoutStartup", {{Op::kCleanup, 1}, {Op::kCleanup, 1}}},
        LifecycleCase{"StartupAgainAfterCleanup",
                      {{Op::kStartup, 1}, {Op::kCleanup, 1}, {Op::kStartup, 1}, {Op::kCall, kAnswer}}}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(ModuleLoaderTest, StartupConnectsResultDeliveryAndCleanupCutsIt) {
  HostPlatform platform;
  ModuleLoader loader;
  ASSERT_TRUE(loader.Load(kModulePath)) << loader.LastError();
  ASSERT_TRUE(loader.Startup(&platform));
  platform.PostResult(9, 0, "", {4, 0, 0, 0});
  ASSERT_TRUE(platform.WaitResultsDelivered(10000));
  EXPECT_EQ(platform.AcceptedResultCount(), 1);  // OnResult answered true
  EXPECT_TRUE(loader.Cleanup());
  // The platform still drains its queue after Cleanup, but the module no longer accepts what is
  // posted, so the count stays at 1.
  platform.PostResult(9, 0, "", {4, 0, 0, 0});
  ASSERT_TRUE(platform.WaitResultsDelivered(10000));
  EXPECT_EQ(platform.AcceptedResultCount(), 1);
}

// Unloading runs the singletons' tear-down inside the library; the child
// process reports how far it got through its exit status.
TEST(ModuleLoaderTest, UnloadTearsDownTheEngineAndReallyUnloads) {
  // A crash during the tear-down then ends just the child, and the parent can report the signal.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 0 means both rounds passed, 10 that the module did not load, 11 that an export was missing
    // or Startup failed, 12 that the status was already OK, and 13 that the library was still in
    // memory after Unload.
    int nCode = 0;
    {
      // Lives in an inner block so that it is destroyed before _exit, which runs no destructors.
      HostPlatform platform;
      // The second round shows that the module can be loaded and started afresh after a full
      // unload.
      for (int nRound = 0; nRound < 2 && nCode == 0; ++nRound) {
        ModuleLoader loader;
        if (!loader.Load(kModulePath)) {
          nCode = 10;
          break;
        }
        auto pfnStatusOk = loader.GetExportAs<PFN_IsAppDataRoamStatusOK>("IsAppDataRoamStatusOK");
        auto pfnWrite = loader.GetExportAs<PFN_StoreWriteFile>("StoreWriteFile");
        if (!pfnStatusOk || !pfnWrite || !loader.Startup(&platform)) {
          nCode = 11;
          break;
        }
        // Creates the engine singleton (and with it the registry).
        const uint8_t data[] = {1, 2, 3};
        if (pfnStatusOk()) nCode = 12;
        pfnWrite(1, "/cfg/a.dat", data, sizeof(data));
        // pfnStatusOk and pfnWrite point into the library and must not be called from here on.
        loader.Unload();
        // RTLD_NOLOAD loads nothing: it returns a handle just when the library is still resident.
        // Such a handle adds a reference, which the dlclose gives back.
        if (void* hStill = ::dlopen(kModulePath, RTLD_NOW | RTLD_NOLOAD)) {
          ::dlclose(hStill);
          nCode = 13;
        }
      }
    }
    ::_exit(nCode);
  }
  int nStatus = 0;
  ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
  // Checked before the exit status, since WEXITSTATUS has a meaning only for a child that exited
  // normally.
  ASSERT_TRUE(WIFEXITED(nStatus)) << "child died with signal " << (WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0);
  EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

}  // namespace
