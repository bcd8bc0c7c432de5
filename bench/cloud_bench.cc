// The cloud path through the module: the worker, RfsApi and ZLHttp.so
// against rfsd on loopback.
//
//   roam_cloud_bench upload    warm-up, then 1,000 StoreWriteFile calls of
//                              4 KiB while online until every upload is
//                              answered; then 200 writes at random moments,
//                              each timed from the call to its answer.
//   roam_cloud_bench download  a second machine of the same user (a fresh
//                              Documents folder): the tree answer lists the
//                              uploaded files as not yet here, so each
//                              StoreReadFile goes to the cloud; warm-up, then
//                              1,000 reads until every callback has run.
//
// Settings: ROAM_BENCH_STORE (rfsd's addr:port), ROAM_BENCH_UIN,
// ROAM_BENCH_PASSWORD, ROAM_BENCH_FILES (1000), ROAM_BENCH_WRITES (200),
// ZeltoBinPath. Figures go to ROAM_BENCH_RESULTS (see bench_support.h).
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"
#include "in_process_host.h"
#include "zelto/appdataroam.h"

namespace {

using roambench::InProcessHost;
using roambench::NowNanos;
using roambench::Report;

constexpr uint32_t kAppId = 7;
constexpr size_t kFileSize = 4096;
// Enough requests at once that every connection slot of the host is used
// before the measured batch (64 reads were served one after another on one
// connection).
constexpr int kWarmupFiles = 200;
constexpr uint32_t kWaitMs = 120000;

AppDataRoamImpl* Engine() { return Singlton<AppDataRoamImpl>::Instance(); }

std::string AppPath(const char* pszFolder, int i) {
  char szPath[64];
  std::snprintf(szPath, sizeof(szPath), "/%s/f%05d.dat", pszFolder, i);
  return szPath;
}

std::vector<uint8_t> FileData(int i) {
  std::vector<uint8_t> vecData(kFileSize);
  for (size_t n = 0; n < kFileSize; ++n) vecData[n] = static_cast<uint8_t>((n * 31 + static_cast<size_t>(i)) & 0xff);
  return vecData;
}

double Seconds(uint64_t tFrom, uint64_t tTo) { return static_cast<double>(tTo - tFrom) / 1e9; }

// Writes the files and waits until the engine has no upload left; false
// when a write was not queued or an upload was not confirmed. *ptWritten,
// when given, gets the moment the last StoreWriteFile call returned.
bool UploadAll(const char* pszFolder, int nFiles, uint64_t* ptWritten = nullptr) {
  for (int i = 0; i < nFiles; ++i) {
    std::vector<uint8_t> vecData = FileData(i);
    if (!StoreWriteFile(kAppId, AppPath(pszFolder, i).c_str(), vecData.data(), kFileSize)) {
      std::fprintf(stderr, "StoreWriteFile did not queue %s\n", AppPath(pszFolder, i).c_str());
      return false;
    }
  }
  if (ptWritten) *ptWritten = NowNanos();
  if (!InProcessHost::PumpUntil([] { return Engine()->PendingTaskCount() == 0; }, kWaitMs)) {
    std::fprintf(stderr, "uploads still pending after %u ms\n", kWaitMs);
    return false;
  }
  // An answered upload clears the entry's dirty flag.
  CriticalSectionLock lock(Engine()->m_csLock);
  for (int i = 0; i < nFiles; ++i) {
    VirtualDirNode* pNode = Engine()->m_oVirtualDirMgr.FindNode(Utf8ToWide(MakeRoamPath(kAppId, AppPath(pszFolder, i).c_str())));
    if (!pNode || pNode->IsDirty()) {
      std::fprintf(stderr, "upload of %s not confirmed\n", AppPath(pszFolder, i).c_str());
      return false;
    }
  }
  return true;
}

int RunUpload(int nFiles, int nWrites) {
  if (!UploadAll("warm", kWarmupFiles)) return 1;
  uint64_t ulConnections = InProcessHost::HttpConnectionCount();
  uint64_t t0 = NowNanos();
  uint64_t tWritten = 0;
  if (!UploadAll("up", nFiles, &tWritten)) return 1;
  uint64_t t1 = NowNanos();
  Report("module_upload_seconds", Seconds(t0, t1));
  // The part spent in the StoreWriteFile calls themselves (cache file and
  // index written on the caller's thread), and the rest, from the last call
  // until every upload was answered.
  Report("module_upload_local_write_seconds", Seconds(t0, tWritten));
  Report("module_upload_after_writes_seconds", Seconds(tWritten, t1));
  Report("module_upload_files_per_second", nFiles / Seconds(t0, t1));
  Report("module_upload_new_connections", static_cast<double>(InProcessHost::HttpConnectionCount() - ulConnections));

  // Writes at random moments (gaps drawn from an exponential distribution),
  // so that they meet the worker's 500 ms pass at every phase; each is timed
  // from the call until its upload task is gone.
  std::mt19937 oRandom(12345);
  std::exponential_distribution<double> oGap(1.0 / 0.075);
  std::vector<std::string> vecPaths;
  std::vector<uint64_t> vecStart(static_cast<size_t>(nWrites), 0);
  std::vector<double> vecLatencyMs;
  std::vector<double> vecCallMs;  // the part inside StoreWriteFile
  std::vector<int> vecOpen;
  std::vector<uint8_t> vecData = FileData(1);
  uint64_t tNext = NowNanos();
  int nIssued = 0;
  uint64_t ulLatencyConnections = InProcessHost::HttpConnectionCount();
  uint64_t tDeadline = NowNanos() + static_cast<uint64_t>(kWaitMs) * 1000000;
  while ((nIssued < nWrites || !vecOpen.empty()) && NowNanos() < tDeadline) {
    if (nIssued < nWrites && NowNanos() >= tNext) {
      std::string strPath = AppPath("lat", nIssued);
      vecStart[static_cast<size_t>(nIssued)] = NowNanos();
      if (!StoreWriteFile(kAppId, strPath.c_str(), vecData.data(), kFileSize)) {
        std::fprintf(stderr, "StoreWriteFile did not queue %s\n", strPath.c_str());
        return 1;
      }
      vecCallMs.push_back(static_cast<double>(NowNanos() - vecStart[static_cast<size_t>(nIssued)]) / 1e6);
      vecPaths.push_back(MakeRoamPath(kAppId, strPath.c_str()));
      vecOpen.push_back(nIssued);
      ++nIssued;
      tNext += static_cast<uint64_t>(oGap(oRandom) * 1e9);
    }
    for (size_t n = 0; n < vecOpen.size();) {
      int nWrite = vecOpen[n];
      if (!Engine()->IsTaskPending(vecPaths[static_cast<size_t>(nWrite)])) {
        vecLatencyMs.push_back(static_cast<double>(NowNanos() - vecStart[static_cast<size_t>(nWrite)]) / 1e6);
        vecOpen.erase(vecOpen.begin() + static_cast<long>(n));
      } else {
        ++n;
      }
    }
    InProcessHost::Pump();
    struct timespec ts = {0, 200000};
    nanosleep(&ts, nullptr);
  }
  if (static_cast<int>(vecLatencyMs.size()) != nWrites) {
    std::fprintf(stderr, "only %zu of %d timed writes finished\n", vecLatencyMs.size(), nWrites);
    return 1;
  }
  Report("module_write_latency_p50_ms", roambench::Percentile(vecLatencyMs, 50));
  Report("module_write_latency_p99_ms", roambench::Percentile(vecLatencyMs, 99));
  Report("module_write_latency_max_ms", roambench::Percentile(vecLatencyMs, 100));
  Report("module_write_latency_call_p50_ms", roambench::Percentile(vecCallMs, 50));
  Report("module_latency_new_connections",
         static_cast<double>(InProcessHost::HttpConnectionCount() - ulLatencyConnections));
  Report("module_upload_total_connections", static_cast<double>(InProcessHost::HttpConnectionCount()));
  return 0;
}

struct ReadState {
  int nDone = 0;
  int nBad = 0;
  std::vector<uint64_t> vecDoneAt;
};

void OnRead(const char* pszPath, bool bFailed, const uint8_t* pData, uint32_t ulSize, void* pUserData) {
  auto* pState = static_cast<ReadState*>(pUserData);
  ++pState->nDone;
  pState->vecDoneAt.push_back(NowNanos());
  // The path ends in the file number: its content is known.
  const char* pszNumber = pszPath ? std::strrchr(pszPath, 'f') : nullptr;
  int nFile = pszNumber ? std::atoi(pszNumber + 1) : -1;
  if (bFailed || ulSize != kFileSize || !pData || std::memcmp(pData, FileData(nFile).data(), kFileSize) != 0)
    ++pState->nBad;
}

// Reads the files and pumps until every callback has run; *ptFirst gets the
// moment of the first one.
bool ReadAll(const char* pszFolder, int nFiles, uint64_t* ptFirst) {
  ReadState state;
  for (int i = 0; i < nFiles; ++i) StoreReadFile(kAppId, AppPath(pszFolder, i).c_str(), &OnRead, &state);
  if (!InProcessHost::PumpUntil([&] { return state.nDone == nFiles; }, kWaitMs)) {
    std::fprintf(stderr, "%d of %d reads answered\n", state.nDone, nFiles);
    return false;
  }
  if (state.nBad) {
    std::fprintf(stderr, "%d of %d reads failed or gave wrong bytes\n", state.nBad, nFiles);
    return false;
  }
  *ptFirst = state.vecDoneAt.front();
  return true;
}

int RunDownload(int nFiles) {
  {
    // Every file is in the tree, stale: the reads must go to the cloud.
    CriticalSectionLock lock(Engine()->m_csLock);
    VirtualDirNode* pNode = Engine()->m_oVirtualDirMgr.FindNode(Utf8ToWide(MakeRoamPath(kAppId, AppPath("up", 0).c_str())));
    if (!pNode || !pNode->IsStale()) {
      std::fprintf(stderr, "the tree answer does not list the uploaded files as stale\n");
      return 1;
    }
  }
  uint64_t tFirst = 0;
  if (!ReadAll("warm", kWarmupFiles, &tFirst)) return 1;
  uint64_t ulConnections = InProcessHost::HttpConnectionCount();
  uint64_t t0 = NowNanos();
  if (!ReadAll("up", nFiles, &tFirst)) return 1;
  uint64_t t1 = NowNanos();
  // Until the worker's next pass issues the downloads, nothing arrives.
  Report("module_download_first_result_ms", static_cast<double>(tFirst - t0) / 1e6);
  Report("module_download_seconds", Seconds(t0, t1));
  Report("module_download_files_per_second", nFiles / Seconds(t0, t1));
  Report("module_download_new_connections", static_cast<double>(InProcessHost::HttpConnectionCount() - ulConnections));
  Report("module_download_total_connections", static_cast<double>(InProcessHost::HttpConnectionCount()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string strPhase = argc > 1 ? argv[1] : "";
  if (strPhase != "upload" && strPhase != "download") {
    std::fprintf(stderr, "usage: %s upload|download\n", argv[0]);
    return 2;
  }
  std::string strStore = roambench::Setting("ROAM_BENCH_STORE");
  uint32_t ulUin = roambench::SettingNumber("ROAM_BENCH_UIN", 0);
  if (strStore.empty() || !ulUin) {
    std::fprintf(stderr, "ROAM_BENCH_STORE and ROAM_BENCH_UIN must be set\n");
    return 2;
  }
  int nFiles = static_cast<int>(roambench::SettingNumber("ROAM_BENCH_FILES", 1000));
  int nWrites = static_cast<int>(roambench::SettingNumber("ROAM_BENCH_WRITES", 200));

  roambench::ScratchDir home(strPhase.c_str());
  roambench::SetHostSettings(home.Path(), ulUin, true);
  setenv("ZeltoStoreHost", strStore.c_str(), 1);
  int nResult = 1;
  {
    InProcessHost host(strStore, ulUin, roambench::Setting("ROAM_BENCH_PASSWORD"));
    if (!host.Start(30000)) {
      std::fprintf(stderr, "the roaming system did not get ready (status %d)\n", host.Status());
      return 1;
    }
    nResult = strPhase == "upload" ? RunUpload(nFiles, nWrites) : RunDownload(nFiles);
  }
  return nResult;
}
