// A fresh folder in the system's temporary folder ($TMPDIR, else /tmp; on
// Windows %TEMP%) for one test, removed with its contents at the end unless
// ROAM_KEEP_TEMP is set (for looking at a failure). Builds on Linux and
// Windows alike. One owner thread per object.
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
  // strRel below the folder.
  std::string Path(const std::string& strRel) const { return m_strPath + "/" + strRel; }

 private:
  std::string m_strPath;
};

// Points HOME at a fresh TempDir for its lifetime, with XDG_DOCUMENTS_DIR
// unset, so that the module's Documents folder is $HOME/Documents; HOME is
// restored at the end. Environment changes are process-wide: one at a time.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& Path() const { return m_dir.Path(); }

 private:
  TempDir m_dir;
  std::string m_strOldHome;
  bool m_bHadHome = false;
};

// Whole-file helpers over the real file system, whatever a test installed.
bool ReadWholeFile(const std::string& strPath, std::string* pstrData);
bool WriteWholeFile(const std::string& strPath, const std::string& strData);
bool PathExists(const std::string& strPath);
// Every regular file below strDir, as paths relative to it.
std::vector<std::string> ListFilesBelow(const std::string& strDir);

}  // namespace roamtest
