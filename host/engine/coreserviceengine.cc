// The host engine library: a function table whose user and connection-state
// entries report values that the host sets.
#include <atomic>
#include <cstdlib>
#include <string>

#include "zelto/engine_host.h"
#include "zelto/zelto_platform.h"

namespace {

int32_t ReadSetting(const char* pszName) {
  const char* pszValue = std::getenv(pszName);
  if (!pszValue || !*pszValue) return 0;
  // Accepts the full unsigned 32-bit range for user numbers.
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(pszValue, nullptr, 10)));
}

std::atomic<int32_t> g_nUin{ReadSetting("ZeltoUin")};
std::atomic<int32_t> g_nOnlineState{ReadSetting("ZeltoOnlineState")};

int32_t GetUin() { return g_nUin.load(); }
int32_t GetOnlineState() { return g_nOnlineState.load(); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void GetZeltoEngine(ZeltoEngine* pTable) {
  if (!pTable) return;
  for (uintptr_t& entry : pTable->entries) entry = 0;
  pTable->entries[kZeltoEngineGetUin] = reinterpret_cast<uintptr_t>(&GetUin);
  pTable->entries[kZeltoEngineGetOnlineState] = reinterpret_cast<uintptr_t>(&GetOnlineState);
}

__attribute__((visibility("default"))) void ZeltoEngineSetUin(int32_t nValue) { g_nUin.store(nValue); }

__attribute__((visibility("default"))) void ZeltoEngineSetOnlineState(int32_t nValue) {
  g_nOnlineState.store(nValue);
}
}
