// Local store speed: StoreWriteFile and StoreReadFile answered from the
// cache, offline, beside the raw file operations that do the same work
// without the module, on the same 4 KiB files in the same folder.
//
// Write: StoreWriteFile of an existing entry that is already dirty (its
// index record needs no change), of an existing clean entry (the write
// marks it dirty), of a new entry into an index of 100, 1,000 or 10,000
// files, and of existing entries from one and from eight threads at once.
// Baselines: create+write+close over the file, temp+write+rename,
// temp+write+fsync+rename+folder fsync, and the physical floor of a durable
// write: an append of the same 4 KiB to one file plus fdatasync, from one
// thread and from eight threads sharing that one file.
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
#include "zelto/appdataroam.h"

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
std::vector<std::string> g_vecCleanPaths;  // a second set, made clean before each pass
std::string g_strAppendPath;               // the one file of the append baseline
int g_nAppendFd = -1;
std::vector<uint8_t> g_vecData(kFileSize, 0x5a);

AppDataRoamImpl* Engine() { return Singlton<AppDataRoamImpl>::Instance(); }

// Rewrites existing entries that an earlier write has left dirty. With
// several threads, thread t takes the files t, t + threads, ... (kFiles is a
// multiple of the thread counts), so no two threads write the same file.
void BM_StoreWriteFile(benchmark::State& state) {
  const size_t nStep = static_cast<size_t>(state.threads());
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    // Offline the export writes locally and answers false (nothing queued).
    StoreWriteFile(kAppId, g_vecAppPaths[i].c_str(), g_vecData.data(), kFileSize);
    i = (i + nStep) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
}

// Marks the entries of the given application paths as stored in the cloud
// (not dirty), as an answered upload leaves them; false when one is missing.
bool MarkClean(const std::vector<std::string>& vecPaths) {
  CriticalSectionLock lock(Engine()->m_csLock);
  for (const std::string& strPath : vecPaths) {
    VirtualDirNode* pNode = Engine()->m_oVirtualDirMgr.FindNode(Utf8ToWide(MakeRoamPath(kAppId, strPath.c_str())));
    if (!pNode) return false;
    pNode->SetDirty(false);
  }
  return true;
}

// Writes existing entries that are clean: each write has to record that the
// entry changed. The set is made clean again (untimed) before each pass.
void BM_StoreWriteCleanFile(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    if (i == 0) {
      state.PauseTiming();
      if (!MarkClean(g_vecCleanPaths)) state.SkipWithError("a clean entry is missing from the index");
      state.ResumeTiming();
    }
    StoreWriteFile(kAppId, g_vecCleanPaths[i].c_str(), g_vecData.data(), kFileSize);
    i = (i + 1) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor of any durable write: the same 4 KiB appended to one file and
// made durable with fdatasync. With several threads they share the file
// (O_APPEND), so the file system may combine their flushes as a journal's
// group commit would. The first thread empties the file before the threads
// start (they meet at the start of the timed loop).
void BM_RawAppendFdatasync(benchmark::State& state) {
  if (state.thread_index() == 0 && ::ftruncate(g_nAppendFd, 0) != 0) state.SkipWithError("truncate failed");
  for (auto _ : state) {
    if (::write(g_nAppendFd, g_vecData.data(), kFileSize) != static_cast<ssize_t>(kFileSize) ||
        ::fdatasync(g_nAppendFd) != 0) {
      state.SkipWithError("raw append failed");
      break;
    }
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

// The two I/Os a journaled write makes, raw: the record appended to one
// file and fdatasync'ed, then the cache file replaced (temporary file and
// rename) without a sync.
void BM_RawAppendFdatasyncThenReplace(benchmark::State& state) {
  if (::ftruncate(g_nAppendFd, 0) != 0) state.SkipWithError("truncate failed");
  size_t i = 0;
  for (auto _ : state) {
    if (::write(g_nAppendFd, g_vecData.data(), kFileSize) != static_cast<ssize_t>(kFileSize) ||
        ::fdatasync(g_nAppendFd) != 0) {
      state.SkipWithError("raw append failed");
      break;
    }
    int fd = ::open(g_vecTempPaths[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, g_vecData.data(), kFileSize) != static_cast<ssize_t>(kFileSize)) {
      state.SkipWithError("raw temp write failed");
    }
    ::close(fd);
    if (::rename(g_vecTempPaths[i].c_str(), g_vecCachePaths[i].c_str()) != 0) state.SkipWithError("rename failed");
    i = (i + 1) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
}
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
  // The write rows left contents in memory until their cache files are
  // written at a checkpoint: written now, the reads come from the files.
  if (!Engine()->WriteCheckpoint()) state.SkipWithError("the checkpoint failed");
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

// Replaces the engine's index with one of nFiles clean entries, spread ten
// to a folder.
void FillIndex(int nFiles) {
  CriticalSectionLock lock(Engine()->m_csLock);
  VirtualDirMgr& oMgr = Engine()->m_oVirtualDirMgr;
  oMgr.ResetForUser(oMgr.GetUin());
  for (int n = 0; n < nFiles; ++n) {
    char szFolder[32];
    char szName[32];
    std::snprintf(szFolder, sizeof(szFolder), "/%u/fill/d%04d/", kAppId, n / 10);
    std::snprintf(szName, sizeof(szName), "f%05d.dat", n);
    VirtualDirNode oEntry(false, Utf8ToWide(szName), 1700000000, 1700000001, 4096, std::string(), false, false);
    oMgr.AddFileNode(Utf8ToWide(szFolder), oEntry);
  }
}

// StoreWriteFile of a file the index does not hold yet, into an index of
// exactly state.range(0) files: before each write (untimed) the index is
// rebuilt with that many entries, so the sizes stay what they say however
// many iterations run, and their repetitions may interleave. This shows
// what the size of the whole index adds to one write.
void BM_StoreWriteNewFile(benchmark::State& state) {
  static int s_nNew = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FillIndex(static_cast<int>(state.range(0)));
    char szPath[48];
    std::snprintf(szPath, sizeof(szPath), "/new/n%07d.dat", s_nNew++);
    state.ResumeTiming();
    StoreWriteFile(kAppId, szPath, g_vecData.data(), kFileSize);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StoreWriteFile)->UseRealTime();
BENCHMARK(BM_StoreWriteCleanFile)->UseRealTime();
BENCHMARK(BM_RawAppendFdatasync)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StoreWriteFile)->Name("BM_StoreWriteFileThreads")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawCreateWriteClose)->UseRealTime();
BENCHMARK(BM_RawTempWriteRename)->UseRealTime();
BENCHMARK(BM_RawAppendFdatasyncThenReplace)->UseRealTime();
BENCHMARK(BM_RawTempWriteFsyncRename)->UseRealTime();
BENCHMARK(BM_StoreReadFileBatch)->UseRealTime();
BENCHMARK(BM_RawOpenReadClose)->UseRealTime();
// A fixed count: each iteration rebuilds the index (up to 10,000 entries)
// untimed, which would otherwise stretch the run.
BENCHMARK(BM_StoreWriteNewFile)->Arg(100)->Arg(1000)->Arg(10000)->ArgName("index")->Iterations(100)->UseRealTime();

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
    g_vecCleanPaths.push_back(std::string("/clean/") + szName);
  }
  g_strAppendPath = home.Path() + "/append.bin";
  g_nAppendFd = ::open(g_strAppendPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_nAppendFd < 0) {
    std::perror(g_strAppendPath.c_str());
    return 1;
  }
  // The first use creates the engine and its window on this thread, which
  // then pumps the read results. Every file exists before any benchmark runs.
  for (const std::string& strPath : g_vecAppPaths) StoreWriteFile(kAppId, strPath.c_str(), g_vecData.data(), kFileSize);
  for (const std::string& strPath : g_vecCleanPaths) StoreWriteFile(kAppId, strPath.c_str(), g_vecData.data(), kFileSize);
  // Offline, the module keeps the written data locally (its cache files
  // at the next checkpoint): the write rows measure nothing if it does not.
  if (!Engine()->WriteCheckpoint() || ::access(g_vecCachePaths.back().c_str(), R_OK) != 0 ||
      !MarkClean(g_vecCleanPaths)) {
    std::fprintf(stderr, "the module did not write %s\n", g_vecCachePaths.back().c_str());
    return 1;
  }
  // A host starts the roaming system before it reads, and the start looks
  // the user's folder up for the session; offline, this program has no
  // start, so it does that part here.
  ResolveUserFolder();
  // The worker runs, as in a started module (offline it sends nothing): it
  // writes the checkpoints, cache files included, beside the writers.
  Engine()->StartThread();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Engine()->StopThread(10000);
  ::close(g_nAppendFd);
  return 0;
}
