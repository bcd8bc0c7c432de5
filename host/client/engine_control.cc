/*
 * Loads the engine library from the program folder, looks up its two setters and passes values to
 * them. Open either finds both setters or leaves the object closed, and the setters do nothing
 * while it is closed.
 */
#include "engine_control.h"

#include "host_files.h"

bool EngineControl::Open(const std::string& strBinPath, std::string* pstrError) {
  Close();
  std::string strPath = PathInFolder(strBinPath, kEngineLibraryFileName);
  m_hLibrary = platform::LoadLibrary(strPath);
  if (!m_hLibrary) {
    *pstrError = "cannot load the engine library " + strPath + ": " + platform::LastLibraryError();
    return false;
  }
  m_pfnSetUin = reinterpret_cast<PFN_ZeltoEngineSetValue>(platform::GetProcAddress(m_hLibrary, kZeltoEngineSetUinName));
  m_pfnSetOnlineState =
      reinterpret_cast<PFN_ZeltoEngineSetValue>(platform::GetProcAddress(m_hLibrary, kZeltoEngineSetOnlineStateName));
  if (!m_pfnSetUin || !m_pfnSetOnlineState) {
    *pstrError = "the engine library " + strPath + " lacks the host's setters";
    Close();
    return false;
  }
  return true;
}

void EngineControl::Close() {
  // The pointers lead into the library's code, so they are cleared before it is released.
  m_pfnSetUin = nullptr;
  m_pfnSetOnlineState = nullptr;
  if (m_hLibrary) platform::FreeLibrary(m_hLibrary);
  m_hLibrary = nullptr;
}

void EngineControl::SetUin(uint32_t ulUin) const {
  // The cast keeps the 32 bits: 4000000000 is passed as -294967296.
  if (m_pfnSetUin) m_pfnSetUin(static_cast<int32_t>(ulUin));
}

void EngineControl::SetOnlineState(int32_t nState) const {
  if (m_pfnSetOnlineState) m_pfnSetOnlineState(nState);
}
