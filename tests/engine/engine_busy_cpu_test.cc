// The worker on a machine whose every core is busy: it runs at the lowest
// normal priority, which yields to the busy threads but still gets its
// turn, so a write reaches the cloud. The deadline is generous: the check
// is that the upload happens at all.
#ifdef _WIN32
#include "platform/win32_api.h"
#else
#include <sched.h>
#endif

#include <algorithm>
#include <bitset>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine_harness.h"

namespace enginetest {
namespace {

// The cores this process may run on; 0 when unknown.
int CoresOfThisProcess() {
#ifdef _WIN32
  DWORD_PTR nProcessMask = 0;
  DWORD_PTR nSystemMask = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &nProcessMask, &nSystemMask)) return 0;
  return static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(nProcessMask).count());
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
#endif
}

// One spinning thread per core this process may run on, each ending when
// the burner goes or after kMaxBurn at the latest.
class CpuBurner {
 public:
  CpuBurner() {
    int nCores = CoresOfThisProcess();
    if (nCores <= 0) nCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    auto tEnd = std::chrono::steady_clock::now() + kMaxBurn;
    for (int i = 0; i < nCores; ++i) {
      m_vecThreads.emplace_back([this, tEnd] {
        while (!m_bStop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < tEnd) {
        }
      });
    }
  }
  ~CpuBurner() {
    m_bStop = true;
    for (std::thread& thread : m_vecThreads) thread.join();
  }
  size_t Threads() const { return m_vecThreads.size(); }

 private:
  static constexpr std::chrono::seconds kMaxBurn{60};
  std::atomic<bool> m_bStop{false};
  std::vector<std::thread> m_vecThreads;
};

using BusyCpuTest = EngineTest;

TEST_F(BusyCpuTest, WriteReachesTheCloudWhileEveryCoreIsBusy) {
  StartReady();
  CpuBurner burner;
  ASSERT_GT(burner.Threads(), 0u);
  ASSERT_TRUE(Write(kApp, "/busy.dat", "written on a busy machine"));
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool bUploaded = false;
  while (!bUploaded && std::chrono::steady_clock::now() < tDeadline) {
    bUploaded = PumpUntil([&] { return m_store.File("/123/busy.dat").has_value(); });
  }
  EXPECT_TRUE(bUploaded) << "no upload within 30 s with " << burner.Threads() << " cores busy";
  EXPECT_EQ(m_store.File("/123/busy.dat"), "written on a busy machine");
}

}  // namespace
}  // namespace enginetest
