// Shared pieces of the benchmark programs: a scratch folder that is removed
// at exit, the process settings a host would set, a monotonic clock, and the
// result file that bench/run turns into its table.
//
// Everything here is for one thread at a time (the program's main thread),
// except NowNanos, which any thread may call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace roambench {

// A fresh folder below $TMPDIR (or /tmp), removed with its content by the
// destructor.
class ScratchDir {
 public:
  explicit ScratchDir(const char* pszTag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;
};

// Points HOME (and so the Documents folder) at strHome, the log at
// strHome/roam.log, and sets the signed-in user and connection state that
// the engine library reports from its first load on. Must run before the
// module is first used.
void SetHostSettings(const std::string& strHome, uint32_t ulUin, bool bOnline);

// Value of a setting, or strDefault when it is unset or empty.
std::string Setting(const char* pszName, const std::string& strDefault = std::string());
uint32_t SettingNumber(const char* pszName, uint32_t ulDefault);

uint64_t NowNanos();

// The p-th percentile (0..100) by nearest rank; 0 for no values.
double Percentile(std::vector<double> vecValues, double dPercent);

// Prints a figure, and appends it as a line "name value" to the file named
// by the setting ROAM_BENCH_RESULTS when that is set.
void Report(const std::string& strName, double dValue);

// Recursively removes a folder; missing is fine.
void RemoveTree(const std::string& strPath);
// Writes a whole file (creating or truncating it); false on failure.
bool WriteWholeFile(const std::string& strPath, const void* pData, size_t nLen);

}  // namespace roambench
