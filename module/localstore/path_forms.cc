/*
 * Joins app ids and paths into one text form and maps that form to a cache file. The mapping runs
 * the component check before it adds the user's folder, and a refusal at either step comes back as
 * an empty string.
 */
#include "localstore/path_forms.h"

#include <string_view>

#include "common/paths.h"
#include "common/text_util.h"
#include "platform/env.h"

// No separator is added after the id: 480 with "/a" gives "/480/a", but with "a" gives "/480a".
std::string BuildStrPath(uint32_t ulAppId, const std::string& strAppPath) {
  return "/" + ULongToString(ulAppId) + strAppPath;
}

std::string GetAppDataFolder(uint32_t ulUin) {
  if (!ulUin) return std::string();
  std::string strRoot = GetUserDataPath(ulUin);
  if (strRoot.empty()) return std::string();
  return strRoot + "appdata";
}

bool IsSafeStrPath(const std::u16string& strPath) {
  size_t nStart = 0;
  // Runs one step past the end so the last component is checked too: "/480/.." is refused at i ==
  // 7.
  for (size_t i = 0; i <= strPath.size(); ++i) {
    if (i < strPath.size() && strPath[i] < 0x20) return false;
    if (i == strPath.size() || strPath[i] == u'/' || strPath[i] == u'\\') {
      std::u16string_view strPart(strPath.data() + nStart, i - nStart);
      if (strPart == u"." || strPart == u"..") return false;
      nStart = i + 1;
    }
  }
  return true;
}

std::u16string BuildLocalFilePath(uint32_t ulUin, const std::u16string& strPath) {
  if (!ulUin || !IsSafeStrPath(strPath)) return std::u16string();
  std::u16string strFolder = Utf8ToWide(GetAppDataFolder(ulUin));
  if (strFolder.empty()) return std::u16string();
  // Both separators of strPath name folders, as they do on the native
  // target; the local path has the native one.
  std::u16string strLocal = strPath;
  for (char16_t& ch : strLocal) {
    if (ch == u'\\' || ch == u'/') ch = char16_t(platform::kPathSeparator);
  }
  return strFolder + strLocal;
}
