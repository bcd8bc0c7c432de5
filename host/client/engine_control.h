// The host's hold on the engine library coreserviceengine.so: it opens the
// same file the module loads from the host program folder (so both share
// its state) and sets the signed-in user and the connection state there.
//
// Open, Close: the host thread that owns this object. SetUin and
// SetOnlineState: any thread while open (the library's values are atomic).
#pragma once

#include <cstdint>
#include <string>

#include "platform/dynlib.h"
#include "zelto/engine_host.h"

// Connection states as the engine library reports them.
constexpr int32_t kEngineOffline = 0;
constexpr int32_t kEngineOnline = 2;

class EngineControl {
 public:
  EngineControl() = default;
  ~EngineControl() { Close(); }
  EngineControl(const EngineControl&) = delete;
  EngineControl& operator=(const EngineControl&) = delete;

  // False (with the reason) when the library or its setters are missing.
  bool Open(const std::string& strBinPath, std::string* pstrError);
  void Close();
  void SetUin(uint32_t ulUin) const;
  void SetOnlineState(int32_t nState) const;

 private:
  platform::LibraryHandle m_hLibrary = nullptr;
  PFN_ZeltoEngineSetValue m_pfnSetUin = nullptr;          // set by Open
  PFN_ZeltoEngineSetValue m_pfnSetOnlineState = nullptr;  // set by Open
};
