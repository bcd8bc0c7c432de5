/*
 * Tells the platform's event targets about an engine status by creating, filling, sending and
 * releasing one notify message per target. The global platform is read once, so the null check and
 * the later calls use the same pointer.
 */
#include "frame/status_event.h"

#include "frame/module_globals.h"
#include "zelto/api_buffer.h"
#include "zelto/zelto_platform.h"

namespace {
constexpr int32_t kNotifyTaskId = -4;
constexpr char kStatusEventName[] = "Zelto::AppDataRoam::AppDataRoamStatusOK";
}  // namespace

void BroadcastStatusEvent(int32_t nStatus) {
  IZeltoPlatform* pPlatform = g_pPlatform;
  if (!pPlatform) return;
  const uint32_t* pTargets = nullptr;
  uint32_t nCount = 0;
  pPlatform->GetEventTargets(&pTargets, &nCount);
  if (!pTargets) return;
  for (uint32_t i = 0; i < nCount; ++i) {
    IZeltoPushMessage* pMessage = pPlatform->CreateNotify(pTargets[i], kNotifyTaskId, kStatusEventName);
    // One target without a message does not keep the rest from getting theirs.
    if (!pMessage) continue;
    // A negative status keeps its bits: -1 travels as 0xFFFFFFFF.
    ApiBufferWriter<IZeltoPushMessage>(pMessage).WriteDword(static_cast<uint32_t>(nStatus));
    pMessage->Send();
    pMessage->Release();
  }
}
