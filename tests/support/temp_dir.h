// A fresh folder under $TMPDIR for one test, removed with its contents at
// the end unless ROAM_KEEP_TEMP is set (for looking at a failure).
#pragma once

#include <string>
#include <vector>

namespace roamtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;
};

// Whole-file helpers over the real file system, whatever a test installed.
bool ReadWholeFile(const std::string& strPath, std::string* pstrData);
bool WriteWholeFile(const std::string& strPath, const std::string& strData);
bool PathExists(const std::string& strPath);
// Every regular file below strDir, as paths relative to it.
std::vector<std::string> ListFilesBelow(const std::string& strDir);

}  // namespace roamtest
