/*
 * Gives the benchmark programs their settings, scratch space, timing and figures. Settings are
 * environment variables that Setting reads anew on each call; the scratch folder's base, the
 * numeric settings and the result file's name all come through it. SetHostSettings goes the other
 * way and writes variables for the module to find. Report prints a figure even when no result file
 * is set.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace roambench {

namespace {

int RemoveEntry(const char* pszPath, const struct stat*, int, struct FTW*) {
  ::remove(pszPath);
  // nftw stops at the first nonzero return, so an entry that can't be removed is passed over and
  // the walk goes on.
  return 0;
}

}  // namespace

ScratchDir::ScratchDir(const char* pszTag) {
  std::string strBase = Setting("TMPDIR", "/tmp");
  std::string strTemplate = strBase + "/roam-bench-" + pszTag + "-XXXXXX";
  std::vector<char> vecName(strTemplate.begin(), strTemplate.end());
  // mkdtemp fills in the six X's in place, so it needs a writable, zero-terminated copy.
  vecName.push_back('\0');
  if (!::mkdtemp(vecName.data())) throw std::runtime_error("mkdtemp failed for " + strTemplate);
  m_strPath = vecName.data();
}

ScratchDir::~ScratchDir() { RemoveTree(m_strPath); }

// Content is visited before its folder (FTW_DEPTH), because remove takes only empty folders; links
// are removed, not followed (FTW_PHYS).
void RemoveTree(const std::string& strPath) {
  if (strPath.empty()) return;
  ::nftw(strPath.c_str(), &RemoveEntry, 64, FTW_DEPTH | FTW_PHYS);
}

bool WriteWholeFile(const std::string& strPath, const void* pData, size_t nLen) {
  int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool bOk = ::write(fd, pData, nLen) == static_cast<ssize_t>(nLen);
  // The descriptor is closed even after a failed or short write, and either one makes the result
  // false.
  return ::close(fd) == 0 && bOk;
}

void SetHostSettings(const std::string& strHome, uint32_t ulUin, bool bOnline) {
  ::setenv("HOME", strHome.c_str(), 1);
  ::unsetenv("XDG_DOCUMENTS_DIR");
  ::setenv("ZeltoLogFile", (strHome + "/roam.log").c_str(), 1);
  ::setenv("ZeltoUin", std::to_string(ulUin).c_str(), 1);
  ::setenv("ZeltoOnlineState", bOnline ? "2" : "0", 1);
}

std::string Setting(const char* pszName, const std::string& strDefault) {
  const char* pszValue = std::getenv(pszName);
  return pszValue && *pszValue ? std::string(pszValue) : strDefault;
}

uint32_t SettingNumber(const char* pszName, uint32_t ulDefault) {
  std::string strValue = Setting(pszName);
  if (strValue.empty()) return ulDefault;
  // Text that doesn't start with a number gives 0, not ulDefault.
  return static_cast<uint32_t>(std::strtoul(strValue.c_str(), nullptr, 10));
}

uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

double Percentile(std::vector<double> vecValues, double dPercent) {
  if (vecValues.empty()) return 0;
  std::sort(vecValues.begin(), vecValues.end());
  // Of 10 values, 95 percent gives ceil(9.5) = rank 10, index 9; 0 percent gives rank 0, raised to
  // 1 so the index can't wrap.
  size_t nRank = static_cast<size_t>(std::ceil(dPercent / 100.0 * static_cast<double>(vecValues.size())));
  if (nRank == 0) nRank = 1;
  return vecValues[std::min(nRank, vecValues.size()) - 1];
}

void Report(const std::string& strName, double dValue) {
  std::printf("  %-40s %.6g\n", strName.c_str(), dValue);
  std::fflush(stdout);
  std::string strFile = Setting("ROAM_BENCH_RESULTS");
  if (strFile.empty()) return;
  if (FILE* pOut = std::fopen(strFile.c_str(), "a")) {
    std::fprintf(pOut, "%s %.9g\n", strName.c_str(), dValue);
    std::fclose(pOut);
  }
}

}  // namespace roambench
