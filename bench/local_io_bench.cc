// Local store speed: StoreWriteFile and StoreReadFile answered from the
// cache, offline, beside the raw file operations that do the same work
// without the module, on the same 4 KiB files in the same folder.
//
// Write: the module writes the cache file (temporary file, fsync, rename,
// folder fsync) and updates the index entry. Baselines: create+write+close
// over the file, temp+write+rename, and temp+write+fsync+rename+folder
// fsync (the module's own durability, for reference).
// Read: a batch of StoreReadFile calls answered from the local cache, each
// result posted to the window and delivered to the callback by pumping this
// thread's queue. Baseline: open+read+close of the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/paths.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"
#include "in_process_host.h"
#include "module_exports.h"

namespace {

constexpr uint32_t kAppId = 7;
constexpr uint32_t kUin = 4242;
constexpr int kFiles = 1000;
constexpr int kReadBatch = 64;
constexpr size_t kFileSize = 4096;

std::string g_strFolder;  // the app's cache folder of the benchmark files
std::vector<std::string> g_vecAppPaths;    // application paths: /bench/f0000.dat
std::vector<std::string> g_vecCachePaths;  // their cache files
std::vector<std::string> g_vecTempPaths;   // temporary names beside them
std::vector<uint8_t> g_vecData(kFileSize, 0x5a);

void BM_StoreWriteFile(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    // Offline the export writes locally and answers false (nothing queued).
    StoreWriteFile(kAppId, g_vecAppPaths[i].c_str(), g_vecData.data(), kFileSize);
    i = (i + 1) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawCreateWriteClose(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    int fd = ::open(g_vecCachePaths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, g_vecData.data(), kFileSize) != static_cast<ssize_t>(kFileSize)) {
      state.SkipWithError("raw write failed");
    }
    ::close(fd);
    i = (i + 1) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
}

void RawTempRename(benchmark::State& state, bool bDurable) {
  size_t i = 0;
  int nDir = bDurable ? ::open(g_strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  for (auto _ : state) {
    int fd = ::open(g_vecTempPaths[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, g_vecData.data(), kFileSize) != static_cast<ssize_t>(kFileSize)) {
      state.SkipWithError("raw temp write failed");
    }
    if (bDurable) ::fsync(fd);
    ::close(fd);
    if (::rename(g_vecTempPaths[i].c_str(), g_vecCachePaths[i].c_str()) != 0) state.SkipWithError("rename failed");
    if (bDurable) ::fsync(nDir);
    i = (i + 1) % kFiles;
  }
  if (nDir >= 0) ::close(nDir);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawTempWriteRename(benchmark::State& state) { RawTempRename(state, false); }
void BM_RawTempWriteFsyncRename(benchmark::State& state) { RawTempRename(state, true); }

struct ReadCounter {
  int nDone = 0;
  int nFailed = 0;
};

void OnRead(const char*, bool bFailed, const uint8_t* pData, uint32_t ulSize, void* pUserData) {
  auto* pCounter = static_cast<ReadCounter*>(pUserData);
  ++pCounter->nDone;
  if (bFailed || ulSize != kFileSize) {
    ++pCounter->nFailed;
    return;
  }
  benchmark::DoNotOptimize(pData[ulSize - 1]);
}

void BM_StoreReadFileBatch(benchmark::State& state) {
  size_t i = 0;
  ReadCounter counter;
  for (auto _ : state) {
    counter.nDone = 0;
    for (int n = 0; n < kReadBatch; ++n) {
      StoreReadFile(kAppId, g_vecAppPaths[i].c_str(), &OnRead, &counter);
      i = (i + 1) % kFiles;
    }
    roambench::InProcessHost::PumpUntil([&] { return counter.nDone == kReadBatch; }, 10000);
  }
  if (counter.nFailed) state.SkipWithError("a read failed");
  state.SetItemsProcessed(state.iterations() * kReadBatch);
}

void BM_RawOpenReadClose(benchmark::State& state) {
  size_t i = 0;
  std::vector<uint8_t> vecBuf(kFileSize);
  for (auto _ : state) {
    for (int n = 0; n < kReadBatch; ++n) {
      int fd = ::open(g_vecCachePaths[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::read(fd, vecBuf.data(), kFileSize) != static_cast<ssize_t>(kFileSize)) {
        state.SkipWithError("raw read failed");
      }
      ::close(fd);
      benchmark::DoNotOptimize(vecBuf[kFileSize - 1]);
      i = (i + 1) % kFiles;
    }
  }
  state.SetItemsProcessed(state.iterations() * kReadBatch);
}

// StoreWriteFile of a file the index does not hold yet, with the index
// first filled to state.range(0) files (entries added in memory, spread ten
// to a folder; the index only grows, so a later size starts from the files
// an earlier one wrote, and the sizes must run in order, without other
// benchmarks interleaved). A new entry is recorded in dirinfo.json before the
// cache file is written, so this shows what the size of the whole index
// adds to one write.
void BM_StoreWriteNewFile(benchmark::State& state) {
  static int s_nFilled = 0;
  AppDataRoamImpl* pEngine = Singlton<AppDataRoamImpl>::Instance();
  {
    CriticalSectionLock lock(pEngine->m_csLock);
    for (; s_nFilled < state.range(0); ++s_nFilled) {
      char szFolder[32];
      char szName[32];
      std::snprintf(szFolder, sizeof(szFolder), "/%u/fill/d%04d/", kAppId, s_nFilled / 10);
      std::snprintf(szName, sizeof(szName), "f%05d.dat", s_nFilled);
      VirtualDirNode oEntry(false, Utf8ToWide(szName), 1700000000, 1700000001, 4096, std::string(), false, false);
      pEngine->m_oVirtualDirMgr.AddFileNode(Utf8ToWide(szFolder), oEntry);
    }
  }
  static int s_nNew = 0;
  for (auto _ : state) {
    char szPath[48];
    std::snprintf(szPath, sizeof(szPath), "/new/n%07d.dat", s_nNew++);
    StoreWriteFile(kAppId, szPath, g_vecData.data(), kFileSize);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StoreWriteFile)->UseRealTime();
BENCHMARK(BM_RawCreateWriteClose)->UseRealTime();
BENCHMARK(BM_RawTempWriteRename)->UseRealTime();
BENCHMARK(BM_RawTempWriteFsyncRename)->UseRealTime();
BENCHMARK(BM_StoreReadFileBatch)->UseRealTime();
BENCHMARK(BM_RawOpenReadClose)->UseRealTime();
BENCHMARK(BM_StoreWriteNewFile)->Arg(100)->Arg(1000)->Arg(10000)->ArgName("index")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  roambench::ScratchDir home("local");
  roambench::SetHostSettings(home.Path(), kUin, false);
  g_strFolder = home.Path() + "/Documents/Varnok Files/Zelto/" + std::to_string(kUin) + "/appdata/" +
                std::to_string(kAppId) + "/bench";
  for (int i = 0; i < kFiles; ++i) {
    char szName[32];
    std::snprintf(szName, sizeof(szName), "f%04d.dat", i);
    g_vecAppPaths.push_back(std::string("/bench/") + szName);
    g_vecCachePaths.push_back(g_strFolder + "/" + szName);
    g_vecTempPaths.push_back(g_strFolder + "/." + szName + ".tmp");
  }
  // The first use creates the engine and its window on this thread, which
  // then pumps the read results. Every file exists before any benchmark runs.
  for (const std::string& strPath : g_vecAppPaths) StoreWriteFile(kAppId, strPath.c_str(), g_vecData.data(), kFileSize);
  if (::access(g_vecCachePaths.back().c_str(), R_OK) != 0) {
    std::fprintf(stderr, "the module did not write %s\n", g_vecCachePaths.back().c_str());
    return 1;
  }
  // A host starts the roaming system before it reads, and the start looks
  // the user's folder up for the session; offline, this program has no
  // start, so it does that part here.
  ResolveUserFolder();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
