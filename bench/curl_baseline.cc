// The cloud path without the module: the same 1,000 uploads and downloads
// of 4 KiB, with the same URLs and header lines as the module's requests,
// sent to rfsd with libcurl's multi interface directly, and the same cap of
// connections per host as ZLHttp.so (ZeltoHttpMaxHostConnections, 8).
//
//   roam_curl_baseline cloud   warm-up, then 1,000 uploads, 1,000 downloads,
//                              and 200 single uploads one at a time (the
//                              request's own latency)
//   roam_curl_baseline index   uploads ROAM_BENCH_FILES files spread ten to
//                              a folder below /7/ (a user's index for the
//                              memory benchmark)
//   roam_curl_baseline files DIR
//                              reads every file of DIR from disk and uploads
//                              them all at once (folder /tree/), the
//                              baseline of a roam put -r through a running
//                              host; reports the seconds from the first read
//                              to the last answer
//   roam_curl_baseline seed    uploads the files that the server benchmark
//                              downloads under wrk (folder /wrk/), writes the
//                              same bytes below ROAM_BENCH_WWW/wrk/ for the
//                              static server, and prints the store key and
//                              its option string on stdout for bench/run to
//                              hand to wrk (never to a terminal or a file)
//
// The cloud run downloads the 1,000 files twice: as they come, and with
// each answer appended to one local file and made durable (write and
// fdatasync, on the thread that runs the transfers) before the next
// completion is taken, the least a client that keeps each download safely
// on disk must add.
//
// Settings: ROAM_BENCH_STORE, ROAM_BENCH_UIN, ROAM_BENCH_PASSWORD,
// ROAM_BENCH_FILES (1000), ROAM_BENCH_WRITES (200); the durable copies go
// below TMPDIR (or /tmp) and are removed.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "store_key_fetch.h"

namespace {

using roambench::NowNanos;
using roambench::Report;

constexpr size_t kFileSize = 4096;
constexpr int kWarmupFiles = 64;

struct Store {
  std::string strHost;
  uint32_t ulUin = 0;
  std::string strKey;
  std::string strOption;
};

struct Transfer {
  CURL* pEasy = nullptr;
  curl_slist* pHeaders = nullptr;
  std::vector<uint8_t> vecBody;    // what is sent
  std::vector<uint8_t> vecAnswer;  // what came back
};

size_t Collect(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto* pvec = static_cast<std::vector<uint8_t>*>(pUser);
  pvec->insert(pvec->end(), pData, pData + nSize * nCount);
  return nSize * nCount;
}

std::vector<uint8_t> FileData(int i) {
  std::vector<uint8_t> vecData(kFileSize);
  for (size_t n = 0; n < kFileSize; ++n) vecData[n] = static_cast<uint8_t>((n * 31 + static_cast<size_t>(i)) & 0xff);
  return vecData;
}

// pszFolder "*" spreads the files ten to a folder below /7/, as an index
// of one application's files.
std::string Url(const Store& store, const char* pszCmd, const char* pszFolder, int i) {
  char szName[32];
  std::snprintf(szName, sizeof(szName), "f%05d.dat", i);
  char szSpread[32];
  std::snprintf(szSpread, sizeof(szSpread), "7%%2Fd%04d", i / 10);
  std::string strFolder = std::string(pszFolder) == "*" ? szSpread : pszFolder;
  return "http://" + store.strHost + "/zt/" + pszCmd + "?uin=" + std::to_string(store.ulUin) + "&dir_path=%2F" +
         strFolder + "%2F&name=" + szName + "&option=" + store.strOption;
}

// One request per file (numbers nFirst to nEnd - 1), all handed to one multi
// handle at once; the count of new connections through *pulConnects. With
// nDurableFd, each download's answer is appended there and synced as it
// completes. False when an answer was not a complete success.
bool RunBatch(CURLM* pMulti, const Store& store, bool bUpload, const char* pszFolder, int nFirst, int nEnd,
              uint64_t* pulConnects, int nDurableFd = -1,
              std::vector<std::vector<uint8_t>>* pvecBodies = nullptr) {
  int nFiles = nEnd - nFirst;
  std::vector<Transfer> vecTransfers(static_cast<size_t>(nFiles));
  std::string strCookie = "cookie: " + store.strKey;
  std::string strAuth = "ZeltoAuthKey: " + store.strKey;
  for (int i = nFirst; i < nEnd; ++i) {
    Transfer& t = vecTransfers[static_cast<size_t>(i - nFirst)];
    t.pEasy = curl_easy_init();
    t.pHeaders = curl_slist_append(nullptr, strCookie.c_str());
    t.pHeaders = curl_slist_append(t.pHeaders, "Expect:");
    t.pHeaders = curl_slist_append(t.pHeaders, strAuth.c_str());
    std::string strUrl = Url(store, bUpload ? "store_file_overwrite_ex" : "store_file_download", pszFolder, i);
    curl_easy_setopt(t.pEasy, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(t.pEasy, CURLOPT_HTTPHEADER, t.pHeaders);
    curl_easy_setopt(t.pEasy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(t.pEasy, CURLOPT_WRITEDATA, &t.vecAnswer);
    curl_easy_setopt(t.pEasy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.pEasy, CURLOPT_PRIVATE, &t);
    if (bUpload) {
      t.vecBody = pvecBodies ? std::move((*pvecBodies)[static_cast<size_t>(i - nFirst)]) : FileData(i);
      t.pHeaders = curl_slist_append(t.pHeaders, "Content-Type: application/octet-stream");
      curl_easy_setopt(t.pEasy, CURLOPT_POSTFIELDS, t.vecBody.data());
      curl_easy_setopt(t.pEasy, CURLOPT_POSTFIELDSIZE, static_cast<long>(t.vecBody.size()));
    }
    curl_multi_add_handle(pMulti, t.pEasy);
  }
  int nRunning = 1;
  int nBad = 0;
  while (nRunning) {
    curl_multi_perform(pMulti, &nRunning);
    int nQueued = 0;
    while (CURLMsg* pMsg = curl_multi_info_read(pMulti, &nQueued)) {
      if (pMsg->msg != CURLMSG_DONE) continue;
      long nCode = 0;
      long nConnects = 0;
      curl_easy_getinfo(pMsg->easy_handle, CURLINFO_RESPONSE_CODE, &nCode);
      curl_easy_getinfo(pMsg->easy_handle, CURLINFO_NUM_CONNECTS, &nConnects);
      *pulConnects += static_cast<uint64_t>(nConnects);
      Transfer* pTransfer = nullptr;
      curl_easy_getinfo(pMsg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&pTransfer));
      bool bOk = pMsg->data.result == CURLE_OK && nCode == 200 &&
                 (bUpload || pTransfer->vecAnswer.size() == kFileSize);
      if (bOk && nDurableFd >= 0) {
        const std::vector<uint8_t>& vecAnswer = pTransfer->vecAnswer;
        bOk = ::write(nDurableFd, vecAnswer.data(), vecAnswer.size()) == static_cast<ssize_t>(vecAnswer.size()) &&
              ::fdatasync(nDurableFd) == 0;
      }
      if (!bOk) ++nBad;
      curl_multi_remove_handle(pMulti, pMsg->easy_handle);
    }
    if (nRunning) curl_multi_poll(pMulti, nullptr, 0, 1000, nullptr);
  }
  for (Transfer& t : vecTransfers) {
    curl_easy_cleanup(t.pEasy);
    curl_slist_free_all(t.pHeaders);
  }
  if (nBad) std::fprintf(stderr, "%d of %d requests failed\n", nBad, nFiles);
  return nBad == 0;
}

CURLM* NewMulti() {
  CURLM* pMulti = curl_multi_init();
  long nPerHost = static_cast<long>(roambench::SettingNumber("ZeltoHttpMaxHostConnections", 8));
  curl_multi_setopt(pMulti, CURLMOPT_MAX_HOST_CONNECTIONS, nPerHost);
  curl_multi_setopt(pMulti, CURLMOPT_MAX_TOTAL_CONNECTIONS, 64L);
  curl_multi_setopt(pMulti, CURLMOPT_MAXCONNECTS, 64L);
  return pMulti;
}

int RunCloud(const Store& store, int nFiles, int nWrites) {
  CURLM* pMulti = NewMulti();
  uint64_t ulWarm = 0;
  if (!RunBatch(pMulti, store, true, "bwarm", 0, kWarmupFiles, &ulWarm) ||
      !RunBatch(pMulti, store, false, "bwarm", 0, kWarmupFiles, &ulWarm))
    return 1;
  Report("baseline_warmup_connections", static_cast<double>(ulWarm));
  uint64_t ulConnects = 0;
  uint64_t t0 = NowNanos();
  if (!RunBatch(pMulti, store, true, "base", 0, nFiles, &ulConnects)) return 1;
  uint64_t t1 = NowNanos();
  if (!RunBatch(pMulti, store, false, "base", 0, nFiles, &ulConnects)) return 1;
  uint64_t t2 = NowNanos();
  Report("baseline_upload_seconds", static_cast<double>(t1 - t0) / 1e9);
  Report("baseline_upload_files_per_second", nFiles / (static_cast<double>(t1 - t0) / 1e9));
  Report("baseline_download_seconds", static_cast<double>(t2 - t1) / 1e9);
  Report("baseline_download_files_per_second", nFiles / (static_cast<double>(t2 - t1) / 1e9));
  // The same downloads again, each kept durably on arrival.
  std::string strDurable = roambench::Setting("TMPDIR", "/tmp") + "/roam-bench-durable-" + std::to_string(getpid());
  int nDurableFd = ::open(strDurable.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (nDurableFd < 0) {
    std::perror(strDurable.c_str());
    return 1;
  }
  uint64_t t3 = NowNanos();
  bool bDurableOk = RunBatch(pMulti, store, false, "base", 0, nFiles, &ulConnects, nDurableFd);
  uint64_t t4 = NowNanos();
  ::close(nDurableFd);
  ::unlink(strDurable.c_str());
  if (!bDurableOk) return 1;
  Report("baseline_download_durable_seconds", static_cast<double>(t4 - t3) / 1e9);
  Report("baseline_download_durable_files_per_second", nFiles / (static_cast<double>(t4 - t3) / 1e9));
  Report("baseline_new_connections", static_cast<double>(ulConnects));
  Report("baseline_total_connections", static_cast<double>(ulWarm + ulConnects));

  // One upload at a time over a kept connection: the request's own time.
  std::vector<double> vecMs;
  uint64_t ulSingle = 0;
  for (int i = 0; i < nWrites; ++i) {
    uint64_t tStart = NowNanos();
    if (!RunBatch(pMulti, store, true, "bsingle", 0, 1, &ulSingle)) return 1;
    vecMs.push_back(static_cast<double>(NowNanos() - tStart) / 1e6);
  }
  Report("baseline_write_latency_p50_ms", roambench::Percentile(vecMs, 50));
  Report("baseline_write_latency_p99_ms", roambench::Percentile(vecMs, 99));
  curl_multi_cleanup(pMulti);
  return 0;
}

// Every regular file of strDir, read whole, uploaded with one multi
// handle; the files as roam put -r takes them.
int RunFiles(const Store& store, const std::string& strDir) {
  uint64_t t0 = NowNanos();
  std::vector<std::string> vecPaths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(strDir))
    if (entry.is_regular_file()) vecPaths.push_back(entry.path().string());
  std::sort(vecPaths.begin(), vecPaths.end());
  std::vector<std::vector<uint8_t>> vecBodies;
  for (const std::string& strPath : vecPaths) {
    std::ifstream file(strPath, std::ios::binary);
    vecBodies.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  CURLM* pMulti = NewMulti();
  uint64_t ulConnects = 0;
  bool bOk = RunBatch(pMulti, store, true, "tree", 0, static_cast<int>(vecBodies.size()), &ulConnects, -1, &vecBodies);
  uint64_t t1 = NowNanos();
  curl_multi_cleanup(pMulti);
  if (!bOk) return 1;
  Report("baseline_tree_upload_seconds", static_cast<double>(t1 - t0) / 1e9);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string strMode = argc > 1 ? argv[1] : "";
  if ((strMode != "cloud" && strMode != "seed" && strMode != "index" && strMode != "files") ||
      (strMode == "files" && argc != 3)) {
    std::fprintf(stderr, "usage: %s cloud|seed|index|files DIR\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Store store;
  store.strHost = roambench::Setting("ROAM_BENCH_STORE");
  store.ulUin = roambench::SettingNumber("ROAM_BENCH_UIN", 0);
  if (!roambench::FetchStoreKey(store.strHost, store.ulUin, roambench::Setting("ROAM_BENCH_PASSWORD"), &store.strKey,
                                &store.strOption)) {
    std::fprintf(stderr, "no store key from %s\n", store.strHost.c_str());
    return 1;
  }
  int nFiles = static_cast<int>(roambench::SettingNumber("ROAM_BENCH_FILES", 1000));
  int nResult = 0;
  if (strMode == "cloud") {
    nResult = RunCloud(store, nFiles, static_cast<int>(roambench::SettingNumber("ROAM_BENCH_WRITES", 200)));
  } else if (strMode == "files") {
    nResult = RunFiles(store, argv[2]);
  } else if (strMode == "index") {
    CURLM* pMulti = NewMulti();
    uint64_t ulConnects = 0;
    // In batches: the multi handle walks its pending list for every start.
    for (int nFirst = 0; nResult == 0 && nFirst < nFiles; nFirst += 1000) {
      nResult = RunBatch(pMulti, store, true, "*", nFirst, std::min(nFiles, nFirst + 1000), &ulConnects) ? 0 : 1;
    }
    curl_multi_cleanup(pMulti);
  } else {
    CURLM* pMulti = NewMulti();
    uint64_t ulConnects = 0;
    nResult = RunBatch(pMulti, store, true, "wrk", 0, nFiles, &ulConnects) ? 0 : 1;
    curl_multi_cleanup(pMulti);
    std::string strWww = roambench::Setting("ROAM_BENCH_WWW");
    for (int i = 0; nResult == 0 && !strWww.empty() && i < nFiles; ++i) {
      char szName[32];
      std::snprintf(szName, sizeof(szName), "/wrk/f%05d.dat", i);
      std::vector<uint8_t> vecData = FileData(i);
      if (!roambench::WriteWholeFile(strWww + szName, vecData.data(), vecData.size())) nResult = 1;
    }
    if (nResult == 0) std::printf("%s %s\n", store.strKey.c_str(), store.strOption.c_str());
  }
  curl_global_cleanup();
  return nResult;
}
