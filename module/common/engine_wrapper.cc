/*
 * Loads the engine library on demand, lets its factory fill a table of entry points, and answers
 * the queries below by calling an entry through that table.
 */
#include "common/engine_wrapper.h"

#include "common/paths.h"
#include "common/text_util.h"
#include "platform/dynlib.h"

zelto_engine_wrapper::~zelto_engine_wrapper() {
  // Plain memory: the engine library is not told.
  delete m_pTable;
  m_pTable = nullptr;
}

ZeltoEngine* zelto_engine_wrapper::GetEngine() {
  if (m_pTable) return m_pTable;
  platform::LibraryHandle hLib = platform::LoadLibrary(WideToUtf8(GetEngineLibraryPath()));
  if (!hLib) return nullptr;
  auto pfnFactory = reinterpret_cast<PFN_GetZeltoEngine>(platform::GetProcAddress(hLib, "GetZeltoEngine"));
  if (!pfnFactory) {
    // Gives back this attempt's reference, so repeated failures do not pile up.
    platform::FreeLibrary(hLib);
    return nullptr;
  }
  // The braces zero the table, so an entry the factory leaves unset stays null and CallEngineEntry
  // returns 0 for it.
  auto* pTable = new ZeltoEngine{};
  m_pTable = pTable;
  pfnFactory(pTable);
  return m_pTable;
}

namespace {

int32_t CallEngineEntry(int nIndex) {
  ZeltoEngine* pTable = Singlton<zelto_engine_wrapper>::Instance()->GetEngine();
  // nIndex is not range-checked; pass only the table's own index constants.
  if (!pTable || !pTable->entries[nIndex]) return 0;
  return reinterpret_cast<PFN_ZeltoEngineQuery>(pTable->entries[nIndex])();
}

}  // namespace

int32_t EngineGetUin() { return CallEngineEntry(kZeltoEngineGetUin); }
int32_t EngineGetOnlineState() { return CallEngineEntry(kZeltoEngineGetOnlineState); }
bool EngineIsOnline() { return EngineGetOnlineState() == kZeltoOnline; }
