#include "localstore/path_forms.h"

#include "common/paths.h"
#include "common/text_util.h"

std::string BuildStrPath(uint32_t ulAppId, const std::string& strAppPath) {
  return "/" + ULongToString(ulAppId) + strAppPath;
}

std::string GetAppDataFolder(uint32_t ulUin) {
  if (!ulUin) return std::string();
  return GetUserDataPath(ulUin) + "appdata";
}

std::u16string BuildLocalFilePath(uint32_t ulUin, const std::u16string& strPath) {
  if (!ulUin) return std::u16string();
  std::u16string strFolder = Utf8ToWide(GetAppDataFolder(ulUin));
  if (strFolder.empty()) return std::u16string();
  // Both separators of strPath name folders, as they do on the native
  // target.
  std::u16string strLocal = strPath;
  for (char16_t& ch : strLocal) {
    if (ch == u'\\') ch = u'/';
  }
  return strFolder + strLocal;
}
