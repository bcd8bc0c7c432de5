// Uploads of 4 KiB from many clients at once, each client a user of its
// own with its own connection, spread over one or more rfsd instances:
//
//   roam_upload_load NAME HOST[,HOST...] CLIENTS
//
// Client i is user ROAM_BENCH_UIN_BASE + i (password ROAM_BENCH_PASSWORD)
// on host i modulo the number of hosts; it takes its store key from that
// host, then overwrites its files (1,000 names, one after another) until
// the time is up. After four seconds (keys, warm-up) it counts the uploads
// answered 200 within ROAM_BENCH_LOAD_SECONDS (5) and reports
// "NAME_uploads_per_second" and "NAME_upload_failures" (other answers).
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "store_key_fetch.h"

namespace {

constexpr size_t kFileSize = 4096;
constexpr int kFilesPerClient = 1000;

size_t Discard(char*, size_t nSize, size_t nCount, void*) { return nSize * nCount; }

struct Window {
  uint64_t nStart;
  uint64_t nEnd;
  uint64_t nStop;
};

void RunClient(const std::string& strHost, uint32_t nUin, const std::string& strPassword, const Window& window,
               std::atomic<uint64_t>* pnDone, std::atomic<uint64_t>* pnFailed, std::atomic<int>* pnNoKey) {
  std::string strKey, strOption;
  // The key service takes a few password checks per address at a time and
  // turns the rest away for a moment.
  int nAttempt = 0;
  while (!roambench::FetchStoreKey(strHost, nUin, strPassword, &strKey, &strOption)) {
    if (++nAttempt == 100) {
      ++*pnNoKey;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  CURL* pCurl = curl_easy_init();
  std::string strBody(kFileSize, 'x');
  curl_slist* pHeaders = nullptr;
  pHeaders = curl_slist_append(pHeaders, ("ZeltoAuthKey: " + strKey).c_str());
  pHeaders = curl_slist_append(pHeaders, ("cookie: " + strKey).c_str());
  pHeaders = curl_slist_append(pHeaders, "Content-Type: application/octet-stream");
  pHeaders = curl_slist_append(pHeaders, "Expect:");
  curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, pHeaders);
  curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, strBody.data());
  curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(strBody.size()));
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, 30L);
  for (int n = 0; roambench::NowNanos() < window.nStop; n = (n + 1) % kFilesPerClient) {
    char szName[32];
    std::snprintf(szName, sizeof(szName), "f%05d.dat", n);
    std::string strUrl = "http://" + strHost + "/zt/store_file_overwrite_ex?uin=" + std::to_string(nUin) +
                         "&dir_path=%2Fload%2F&name=" + szName + "&option=" + strOption;
    curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
    long nStatus = 0;
    bool bOk = curl_easy_perform(pCurl) == CURLE_OK &&
               curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nStatus) == CURLE_OK && nStatus == 200;
    uint64_t nNow = roambench::NowNanos();
    if (nNow < window.nStart || nNow > window.nEnd) continue;
    ++*(bOk ? pnDone : pnFailed);
  }
  curl_slist_free_all(pHeaders);
  curl_easy_cleanup(pCurl);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s NAME HOST[,HOST...] CLIENTS\n", argv[0]);
    return 2;
  }
  std::string strName = argv[1];
  std::vector<std::string> hosts;
  std::stringstream list(argv[2]);
  for (std::string strHost; std::getline(list, strHost, ',');) hosts.push_back(strHost);
  int nClients = std::atoi(argv[3]);
  if (hosts.empty() || nClients <= 0) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  uint32_t nUinBase = roambench::SettingNumber("ROAM_BENCH_UIN_BASE", 5000);
  std::string strPassword = roambench::Setting("ROAM_BENCH_PASSWORD");
  uint64_t nSeconds = roambench::SettingNumber("ROAM_BENCH_LOAD_SECONDS", 5);
  uint64_t nNow = roambench::NowNanos();
  // Keys are fetched (slow password hashes) before the window opens.
  Window window{nNow + 4'000'000'000ull, nNow + (4 + nSeconds) * 1'000'000'000ull, 0};
  window.nStop = window.nEnd + 200'000'000ull;
  std::atomic<uint64_t> nDone{0}, nFailed{0};
  std::atomic<int> nNoKey{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < nClients; ++i) {
    threads.emplace_back(RunClient, hosts[static_cast<size_t>(i) % hosts.size()], nUinBase + static_cast<uint32_t>(i),
                         strPassword, std::cref(window), &nDone, &nFailed, &nNoKey);
  }
  for (std::thread& thread : threads) thread.join();
  curl_global_cleanup();
  if (nNoKey) {
    std::fprintf(stderr, "%d clients got no store key\n", nNoKey.load());
    return 1;
  }
  double dRate = static_cast<double>(nDone) / static_cast<double>(nSeconds);
  std::fprintf(stderr, "%s: %llu uploads in %llu s (%.0f/s), %llu failed\n", strName.c_str(),
               static_cast<unsigned long long>(nDone.load()), static_cast<unsigned long long>(nSeconds), dRate,
               static_cast<unsigned long long>(nFailed.load()));
  roambench::Report(strName + "_uploads_per_second", nFailed ? 0 : dRate);
  roambench::Report(strName + "_upload_failures", static_cast<double>(nFailed));
  return 0;
}
