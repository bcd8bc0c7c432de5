// The status event "Zelto::AppDataRoam::AppDataRoamStatusOK": one DWORD item,
// the new engine status, sent to every event target of the platform. Runs on
// the engine's window thread; does nothing without a platform.
#pragma once

#include <cstdint>

void BroadcastStatusEvent(int32_t nStatus);
