// Environment variables and the Documents folder.
#include "platform/env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fs.h"

namespace platform {
namespace {

// A set variable that names a folder from the root. A relative name would
// put the user's files below whatever the working directory is.
bool GetAbsolute(const char* pszName, std::string* pstrValue) {
  // A relative value is still left in *pstrValue when this returns false, so callers must go by
  // the result and not by the text.
  return GetEnvironmentVariable(pszName, pstrValue) && IsAbsolutePath(*pstrValue);
}

// The Documents folder of the user-dirs file, if it names one.
bool GetUserDirsDocuments(std::string* pstrDir) {
  std::string strHome;
  bool bHome = GetAbsolute("HOME", &strHome);
  std::string strFile;
  if (GetAbsolute("XDG_CONFIG_HOME", &strFile)) {
    strFile += "/user-dirs.dirs";
  } else if (bHome) {
    strFile = strHome + "/.config/user-dirs.dirs";
  } else {
    return false;
  }
  std::ifstream file(strFile, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  // A rejected relative HOME is still in strHome here, so an empty text is passed in its place.
  // The file is read even without HOME, since entries with a full path do not need it.
  return ParseUserDirsDocuments(text.str(), bHome ? strHome : std::string(), pstrDir);
}

// VALUE of one line, unquoted and unescaped; false unless it is a quoted text.
bool QuotedValue(const std::string& strLine, size_t nPos, std::string* pstrValue) {
  while (nPos < strLine.size() && (strLine[nPos] == ' ' || strLine[nPos] == '\t')) ++nPos;
  if (nPos >= strLine.size() || strLine[nPos] != '"') return false;
  std::string strValue;
  for (++nPos; nPos < strLine.size(); ++nPos) {
    char ch = strLine[nPos];
    if (ch == '"') {
      *pstrValue = strValue;
      return true;
    }
    // A backslash makes the next character literal, so \" adds a quote to the value instead of
    // ending it.
    if (ch == '\\' && nPos + 1 < strLine.size()) ch = strLine[++nPos];
    strValue += ch;
  }
  return false;
}

}  // namespace

// The last usable line wins, and *pstrDir stays untouched when there is none.
bool ParseUserDirsDocuments(const std::string& strText, const std::string& strHome, std::string* pstrDir) {
  static const std::string kKey = "XDG_DOCUMENTS_DIR";
  bool bFound = false;
  std::istringstream lines(strText);
  std::string strLine;
  while (std::getline(lines, strLine)) {
    size_t nPos = strLine.find_first_not_of(" \t");
    if (nPos == std::string::npos || strLine.compare(nPos, kKey.size(), kKey) != 0) continue;
    nPos = strLine.find_first_not_of(" \t", nPos + kKey.size());
    // The key was compared only as a prefix; this check drops longer names such as
    // XDG_DOCUMENTS_DIR_OLD.
    if (nPos == std::string::npos || strLine[nPos] != '=') continue;
    std::string strValue;
    if (!QuotedValue(strLine, nPos + 1, &strValue)) continue;
    if (strValue == "$HOME" || strValue.rfind("$HOME/", 0) == 0) {
      if (strHome.empty()) continue;
      std::string strBase = strHome;
      while (strBase.size() > 1 && strBase.back() == kPathSeparator) strBase.pop_back();
      // Skips the five characters of $HOME: with the home "/home/u/", "$HOME/Docs" becomes
      // "/home/u" + "/Docs". A text like "$HOMER/x" is not expanded and fails the absolute path
      // check below.
      strValue = strBase + strValue.substr(5);
    }
    if (!IsAbsolutePath(strValue)) continue;
    *pstrDir = strValue;
    bFound = true;
  }
  return bFound;
}

// A variable set to an empty text counts as found and gives true.
bool GetEnvironmentVariable(const char* pszName, std::string* pstrValue) {
  if (!pszName || !pstrValue) return false;
  const char* pszValue = std::getenv(pszName);
  if (!pszValue) return false;
  pstrValue->assign(pszValue);
  return true;
}

bool IsAbsolutePath(const std::string& strPath) { return !strPath.empty() && strPath[0] == kPathSeparator; }

bool GetDocumentsFolder(std::string* pstrPath) {
  if (!pstrPath) return false;
  std::string strDir;
  // The environment variable goes before the user-dirs file, and Documents below HOME is the last
  // resort.
  if (!GetAbsolute("XDG_DOCUMENTS_DIR", &strDir) && !GetUserDirsDocuments(&strDir)) {
    if (!GetAbsolute("HOME", &strDir)) return false;
    while (strDir.size() > 1 && strDir.back() == kPathSeparator) strDir.pop_back();
    // Only the root still ends in a separator here, so "/" gives "/Documents" and not
    // "//Documents".
    if (strDir.back() != kPathSeparator) strDir += kPathSeparator;
    strDir += "Documents";
  }
  while (strDir.size() > 1 && strDir.back() == kPathSeparator) strDir.pop_back();
  // The folder is created if needed, and *pstrPath is written only once it exists.
  if (CreateDirectoryChain(strDir) != fserr::kOk) return false;
  *pstrPath = strDir;
  return true;
}

}  // namespace platform
