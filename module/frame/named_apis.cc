// The module's named host APIs and their in-process proxies.
//
// Each proxy registers its API in the platform's ApiTable on its first call
// (once only: a proxy first called without a platform never registers), then
// dispatches the call by name. The handlers forward to the direct exports,
// so they refuse work while the library unloads. The read completion runs on
// the engine's window thread and answers through the call's asynchronous
// channel. The once-only flags take no lock: the first call of each proxy
// must not race another first call of the same proxy.
#include <cstring>

#include "common/fixed_log_texts.h"
#include "common/text_util.h"
#include "frame/api_dispatch.h"
#include "frame/direct_exports.h"
#include "frame/module_globals.h"
#include "frame/zelto_dispatchers.h"
#include "frame/zlapi.h"
#include "platform/debug.h"
#include "zelto/appdataroam.h"

namespace {

constexpr char kApiIsStatusOK[] = "Zelto::AppDataRoam::IsAppDataRoamStatusOK";
constexpr char kApiReadFile[] = "Zelto::AppDataRoam::RoamStoreReadFile";
constexpr char kApiWriteFile[] = "Zelto::AppDataRoam::RoamStoreWriteFile";
constexpr char kApiGetStoreKey[] = "Zelto::AppDataRoam::GetStoreKey";
constexpr size_t kKeyBufferSize = 256;

uintptr_t HandleIsStatusOK(ZLAPI& api) { return api.ReplyBool(IsAppDataRoamStatusOK()); }

void OnRoamReadDone(const char* pszPath, bool bFailed, const uint8_t* pData, uint32_t ulSize, void* pUserData) {
  if (!pUserData) return;
  std::u16string strPath = Utf8ToWide(pszPath);
  ZeltoBuffer buffer;
  buffer.size = pData ? ulSize : 0;
  buffer.data = const_cast<uint8_t*>(pData);
  SendAsyncReply(static_cast<AsyncReplyContext*>(pUserData), strPath.c_str(), bFailed, buffer);
}

// A read that ends unanswered gives its channel back all the same.
void OnRoamReadDropped(void* pUserData) { ReleaseAsyncReplyContext(static_cast<AsyncReplyContext*>(pUserData)); }

uintptr_t HandleReadFile(ZLAPI& api, uint32_t ulAppId, const char16_t* pszPath) {
  std::string strPath = WideToUtf8(pszPath);
  StoreReadFileWithDrop(ulAppId, strPath.c_str(), &OnRoamReadDone, api.pAsyncContext, &OnRoamReadDropped);
  return api.ReplyEmpty();
}

uintptr_t HandleWriteFile(ZLAPI& api, uint32_t ulAppId, const char16_t* pszPath, const ZeltoBuffer& buffer) {
  std::string strPath = WideToUtf8(pszPath);
  StoreWriteFile(ulAppId, strPath.c_str(), buffer.data, buffer.size);
  return api.ReplyEmpty();
}

uintptr_t HandleGetStoreKey(ZLAPI& api) {
  char szKey[kKeyBufferSize];
  char szOption[kKeyBufferSize];
  std::memset(szKey, 0, sizeof(szKey));
  std::memset(szOption, 0, sizeof(szOption));
  GetStoreKey(szKey, kKeyBufferSize - 1, szOption, kKeyBufferSize - 1);
  return api.ReplyTexts(szKey, szOption);
}

// Registers the API on the proxy's first call, then dispatches by name.
template <class Dispatcher, class HandlerMethod, class Function>
uintptr_t ProxyCall(bool& bRegistrationDone, const char* pszApiName, Function pfnHandler, IZeltoApiCall* pCall) {
  if (!bRegistrationDone) {
    bRegistrationDone = true;
    if (!g_pPlatform) {
      platform::OutputDebugStringA(fixed_log::kDebugNoPlatform);
    } else if (ApiTable* pTable = g_pPlatform->GetApiTable()) {
      (*pTable)[pszApiName] = new Dispatcher(HandlerMethod(pfnHandler));
    }
  }
  if (!g_pPlatform) return 0;
  return DispatchApiCallByName(g_pPlatform->GetApiTable(), pCall);
}

bool g_bIsStatusOKRegistered = false;
bool g_bReadFileRegistered = false;
bool g_bWriteFileRegistered = false;
bool g_bGetStoreKeyRegistered = false;

}  // namespace

ROAM_EXPORT uintptr_t IsAppDataRoamStatusOK____(IZeltoApiCall* pCall) noexcept {
  return ProxyCall<ZeltoApiDispatcher0, ZeltoApiHandler0>(g_bIsStatusOKRegistered, kApiIsStatusOK, &HandleIsStatusOK, pCall);
}

ROAM_EXPORT uintptr_t RoamStoreReadFile____(IZeltoApiCall* pCall) noexcept {
  return ProxyCall<ZeltoApiDispatcher2, ZeltoApiHandler2>(g_bReadFileRegistered, kApiReadFile, &HandleReadFile, pCall);
}

ROAM_EXPORT uintptr_t RoamStoreWriteFile____(IZeltoApiCall* pCall) noexcept {
  return ProxyCall<ZeltoApiDispatcher3, ZeltoApiHandler3>(g_bWriteFileRegistered, kApiWriteFile, &HandleWriteFile, pCall);
}

ROAM_EXPORT uintptr_t GetStoreKey____(IZeltoApiCall* pCall) noexcept {
  return ProxyCall<ZeltoApiDispatcher0, ZeltoApiHandler0>(g_bGetStoreKeyRegistered, kApiGetStoreKey, &HandleGetStoreKey, pCall);
}
