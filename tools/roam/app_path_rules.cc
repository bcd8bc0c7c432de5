/*
 * Tests a path against the storage rules one after another and returns the text of the first one
 * it breaks, or an empty string. The tests on the whole path come first, then a walk over its
 * parts between slashes, which relies on the leading '/' and the trimmed end settled before.
 */
#include "app_path_rules.h"

#include "display_text.h"

namespace {

// The path is escaped because it may hold the very control characters it is refused for.
std::string Broken(const std::string& strRule, const std::string& strPath) {
  return "PATH must " + strRule + ": " + EscapeForTerminal(strPath);
}

}  // namespace

std::string AppPathProblem(const std::string& strPath, bool bFolder) {
  if (strPath.empty() || strPath[0] != '/') return Broken("start with '/'", strPath);
  // As signed char, the bytes of UTF-8 letters would be negative and fall under 0x20.
  for (unsigned char c : strPath) {
    if (c < 0x20 || c == 0x7f) return Broken("not hold control characters (names are printable text)", strPath);
  }
  if (strPath.find('\\') != std::string::npos)
    return Broken("not hold a backslash (the store takes it as a folder separator; use '/')", strPath);
  std::string strTrimmed = strPath;
  // "/a//" as a folder is trimmed to "/a"; the size test in the loop keeps "/" itself from
  // vanishing.
  if (bFolder) {
    while (strTrimmed.size() > 1 && strTrimmed.back() == '/') strTrimmed.pop_back();
  } else if (strPath.size() > 1 && strPath.back() == '/') {
    return Broken("name a file, not a folder (it ends in '/')", strPath);
  }
  if (strTrimmed == "/") return bFolder ? std::string() : Broken("name a file", strPath);
  size_t nStart = 1;
  // For "/a//b" the first part is "a", then the search from position 3 finds a slash at once and
  // the part is empty. After the last part nStart is one past the size, which ends the loop.
  while (nStart <= strTrimmed.size()) {
    size_t nEnd = strTrimmed.find('/', nStart);
    if (nEnd == std::string::npos) nEnd = strTrimmed.size();
    std::string strPart = strTrimmed.substr(nStart, nEnd - nStart);
    if (strPart.empty()) return Broken("not have an empty part ('//')", strPath);
    if (strPart == "." || strPart == "..")
      return Broken("not have a '" + strPart + "' part (names are taken as they are: no '.' or '..')", strPath);
    nStart = nEnd + 1;
  }
  return std::string();
}
