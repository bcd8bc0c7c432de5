#include "common/text_util.h"

#include <cstring>

#include "platform/env.h"
#include "platform/text.h"

std::u16string Utf8ToWide(const char* pszUtf8) {
  if (!pszUtf8) return std::u16string();
  return platform::Utf8ToUtf16(std::string_view(pszUtf8, std::strlen(pszUtf8)));
}

std::u16string Utf8ToWide(const std::string& strUtf8) {
  // Up to the first NUL, as for a C string.
  return Utf8ToWide(strUtf8.c_str());
}

std::string WideToUtf8(const char16_t* pszWide) {
  if (!pszWide) return std::string();
  return platform::Utf16ToUtf8(std::u16string_view(pszWide));
}

std::string WideToUtf8(const std::u16string& strWide) { return WideToUtf8(strWide.c_str()); }

namespace {

// Replaces every occurrence of strFrom, resuming one character after each
// replacement, which is what makes runs of separators collapse pairwise.
void ReplaceAll(std::u16string& strText, const std::u16string& strFrom, const std::u16string& strTo) {
  size_t nPos = strText.find(strFrom);
  while (nPos != std::u16string::npos) {
    strText.replace(nPos, strFrom.size(), strTo);
    nPos = strText.find(strFrom, nPos + 1);
  }
}

}  // namespace

void NormalizePath(std::u16string& strPath) {
  const std::u16string strSep(1, char16_t(platform::kPathSeparator));
  ReplaceAll(strPath, char16_t(platform::kPathSeparator) == u'/' ? u"\\" : u"/", strSep);
  ReplaceAll(strPath, strSep + strSep, strSep);
}

bool SplitPath(std::string strPath, std::string& strFolder, std::string& strName) {
  size_t nPos = strPath.find_last_of("/\\");
  if (nPos == std::string::npos) return false;
  strFolder = strPath.substr(0, nPos + 1);
  strName = strPath.substr(nPos + 1);
  return true;
}

std::string ULongToString(uint32_t ulValue) { return std::to_string(ulValue); }
