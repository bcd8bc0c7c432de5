/*
 * Gives a test its own temporary folder and, through TempHome, its own HOME, and adds plain file
 * helpers. TempHome holds a TempDir, which is built before the constructor body points HOME at it.
 * An empty m_strPath marks a folder that could not be made.
 */
#include "temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace roamtest {

TempDir::TempDir() {
  std::error_code ec;
  std::filesystem::path oBase = std::filesystem::temp_directory_path(ec);
  if (ec) oBase = "/tmp";
  std::string strTemplate = (oBase / "roam-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so strTemplate is the real name only after success; on
  // failure m_strPath stays empty and the destructor removes nothing.
  if (mkdtemp(strTemplate.data())) m_strPath = strTemplate;
}

TempDir::~TempDir() {
  if (m_strPath.empty() || ::getenv("ROAM_KEEP_TEMP")) return;
  std::error_code ec;
  std::filesystem::remove_all(m_strPath, ec);
}

TempHome::TempHome() {
  const char* pszOld = ::getenv("HOME");
  m_bHadHome = pszOld != nullptr;
  if (pszOld) m_strOldHome = pszOld;
  ::setenv("HOME", m_dir.Path().c_str(), 1);
  ::unsetenv("XDG_DOCUMENTS_DIR");
  // The user-dirs file below the real configuration folder would name the
  // real user's Documents folder.
  ::unsetenv("XDG_CONFIG_HOME");
}

// Runs before m_dir is destroyed, so HOME no longer names the folder when it is removed.
TempHome::~TempHome() {
  if (m_bHadHome)
    ::setenv("HOME", m_strOldHome.c_str(), 1);
  else
    ::unsetenv("HOME");
}

bool ReadWholeFile(const std::string& strPath, std::string* pstrData) {
  std::ifstream in(strPath, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  // An empty file sets only out's failbit, so the result is still true, with empty data.
  out << in.rdbuf();
  *pstrData = out.str();
  return !in.bad();
}

bool WriteWholeFile(const std::string& strPath, const std::string& strData) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(strPath).parent_path(), ec);
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out << strData;
  return static_cast<bool>(out);
}

bool PathExists(const std::string& strPath) {
  struct stat st {};
  return ::stat(strPath.c_str(), &st) == 0;
}

std::vector<std::string> ListFilesBelow(const std::string& strDir) {
  std::vector<std::string> vecFiles;
  std::error_code ec;
  // A missing folder sets ec at once and yields an empty list; the order of entries is
  // unspecified.
  for (auto it = std::filesystem::recursive_directory_iterator(strDir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) vecFiles.push_back(std::filesystem::relative(it->path(), strDir, ec).string());
  }
  return vecFiles;
}

}  // namespace roamtest
