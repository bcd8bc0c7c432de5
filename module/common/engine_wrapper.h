// Access to the host engine library (coreserviceengine.so) and its table.
//
// The library is loaded from ZeltoBinPath on first use; a failed load or a
// missing factory is not remembered, so the next call tries again. After the
// first success the table never changes and the library is never unloaded.
// The first GetEngine must not race another first call (the table pointer
// is a plain member); later calls from any thread only read it.
#pragma once

#include <cstdint>

#include "common/singleton.h"
#include "zelto/zelto_platform.h"

class zelto_engine_wrapper : public Singlton<zelto_engine_wrapper> {
 public:
  zelto_engine_wrapper() = default;
  ~zelto_engine_wrapper() override;

  // The engine's function table, or null when the library is unavailable.
  ZeltoEngine* GetEngine();

 private:
  ZeltoEngine* m_pTable = nullptr;  // set once
};

// The signed-in user's number; 0 when there is none or no engine.
int32_t EngineGetUin();
// The client's connection state; 0 when there is no engine.
int32_t EngineGetOnlineState();
// True when the connection state is "online" (2).
bool EngineIsOnline();
