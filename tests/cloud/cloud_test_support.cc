/*
 * Gives the cloud tests their shared set-up: it sets the engine library's user, scripts one answer
 * for the storage commands and assembles raw HTTP answers.
 */
#include "cloud_test_support.h"


#include <algorithm>

#include "common/paths.h"
#include "common/text_util.h"
#include "zelto/zklog.h"
#include "platform/dynlib.h"

// False also when the library loads but lacks the export. The cast passes the same 32 bits as a
// signed number.
bool SetEngineUin(uint32_t ulUin) {
  // The same path as the module's, so the same loaded library. Kept open:
  // unloading it would forget the value.
  platform::LibraryHandle hLib = platform::LoadLibrary(WideToUtf8(GetEngineLibraryPath()));
  if (!hLib) return false;
  auto pfnSetUin = reinterpret_cast<void (*)(int32_t)>(platform::GetProcAddress(hLib, "ZeltoEngineSetUin"));
  if (pfnSetUin) pfnSetUin(static_cast<int32_t>(ulUin));
  return pfnSetUin != nullptr;
}

namespace {

const char* const kCommandPaths[] = {"/zt/store_file_overwrite_ex", "/zt/store_file_append_ex",
                                      "/zt/store_file_download", "/zt/store_file_delete",
                                      "/zt/store_user_get_tree"};

}  // namespace

void RespondToAllCommands(roamtest::TestHttpServer& server, roamtest::TestResponse oResponse) {
  for (const char* pszPath : kCommandPaths) server.Respond(pszPath, oResponse);
}

// strExtraHeaders is spliced in unchanged, so each of its lines must end in "\r\n". Without a
// Content-Length, only the closing connection marks the end of the body.
std::string RawAnswer(int32_t nStatus, const std::string& strBody, const std::string& strExtraHeaders,
                      bool bContentLength) {
  std::string strAnswer = "HTTP/1.1 " + std::to_string(nStatus) + " Status\r\n" + strExtraHeaders;
  strAnswer += "Connection: close\r\n";
  if (bContentLength) strAnswer += "Content-Length: " + std::to_string(strBody.size()) + "\r\n";
  return strAnswer + "\r\n" + strBody;
}
