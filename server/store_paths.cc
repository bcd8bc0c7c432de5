/*
 * Validates the folder paths and file names of requests as text, and derives parent folders from a
 * path. The two checks return an empty string for acceptable input and the refusal reason
 * otherwise, both applying one rule set per component. The folder helpers check nothing and expect
 * a path that begins and ends with a slash.
 */
#include "store_paths.h"

#include "wire_text.h"

namespace rfsd {

namespace {

// Empty when one path component is acceptable; what names it (a folder of
// dir_path or the file name) goes into the reason.
std::string CheckComponent(std::string_view strPart, const char* pszWhat) {
  std::string strWhat(pszWhat);
  if (strPart.empty()) return "empty " + strWhat;
  if (strPart == "." || strPart == "..") return strWhat + " may not be . or ..";
  if (strPart.size() > kMaxNameBytes) return strWhat + " longer than 255 bytes";
  for (size_t i = 0; i < strPart.size(); ++i) {
    auto by = static_cast<unsigned char>(strPart[i]);
    if (by == 0) return strWhat + " contains a NUL byte";
    if (by < 0x20 || by == 0x7F) return strWhat + " contains a control character";
    if (by == '\\') return strWhat + " contains a backslash";
    // Only a file name can get here with a slash; folder parts are already cut at slashes.
    if (by == '/') return strWhat + " contains a slash";
    // U+0080 to U+009F, the second block of control characters.
    if (by == 0xC2 && i + 1 < strPart.size() && static_cast<unsigned char>(strPart[i + 1]) < 0xA0) {
      return strWhat + " contains a control character";
    }
  }
  if (!IsValidUtf8(strPart)) return strWhat + " is not valid UTF-8";
  return std::string();
}

}  // namespace

std::string CheckDirPath(std::string_view strDir) {
  if (strDir.empty() || strDir.front() != '/' || strDir.back() != '/') {
    return "dir_path must begin and end with /";
  }
  if (strDir.size() > kMaxDirPathBytes) return "dir_path longer than 1024 bytes";
  size_t nDepth = 0;
  // Skips the leading slash, so the root "/" has no components and passes.
  size_t nStart = 1;
  while (nStart < strDir.size()) {
    // Always found, because the path ends with a slash; "/a//" yields an empty second part, which
    // is refused.
    size_t nSlash = strDir.find('/', nStart);
    std::string strReason = CheckComponent(strDir.substr(nStart, nSlash - nStart), "folder name in dir_path");
    if (!strReason.empty()) return strReason;
    if (++nDepth > kMaxFolderDepth) return "dir_path nested deeper than 256 folders";
    nStart = nSlash + 1;
  }
  return std::string();
}

std::string CheckFileName(std::string_view strName) {
  return CheckComponent(strName, "file name");
}

// Outermost first: "/a/b/" gives "/", "/a/", "/a/b/".
std::vector<std::string> FolderChain(std::string_view strDir) {
  std::vector<std::string> chain;
  for (size_t i = 0; i < strDir.size(); ++i) {
    if (strDir[i] == '/') chain.emplace_back(strDir.substr(0, i + 1));
  }
  return chain;
}

std::string ParentFolder(std::string_view strFolder) {
  if (strFolder.size() <= 1) return std::string();
  // Starts before the trailing slash: in "/a/b/" the search from index 3 finds index 2, giving
  // "/a/".
  size_t nSlash = strFolder.rfind('/', strFolder.size() - 2);
  return std::string(strFolder.substr(0, nSlash + 1));
}

}  // namespace rfsd
