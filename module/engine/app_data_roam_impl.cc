#include "engine/app_data_roam_impl.h"

// The engine's state machine arrives with the worker, the task tables and the
// key flow; until then the roaming system cannot be started, so every
// operation reports "not done".

AppDataRoamImpl::AppDataRoamImpl() = default;
AppDataRoamImpl::~AppDataRoamImpl() = default;

void AppDataRoamImpl::Init() {}
void AppDataRoamImpl::Uninit() {}

bool AppDataRoamImpl::StoreStartAppDataRoamSystem() { return false; }
void AppDataRoamImpl::StoreStopAppDataRoamSystem() { m_nStatus = ROAM_STATUS_NONE; }
bool AppDataRoamImpl::IsAppDataRoamStatusOK() {
  return m_nStatus == ROAM_STATUS_READY || m_nStatus == ROAM_STATUS_LOCAL;
}
void AppDataRoamImpl::PreLogoutAppDataRoam(PFN_RoamUserCallback pCallback, void* pUserData) {
  if (pCallback) pCallback(pUserData);
}
void AppDataRoamImpl::StoreReadFile(uint32_t, const char*, PFN_RoamReadCallback, void*) {}
bool AppDataRoamImpl::StoreWriteFile(uint32_t, const char*, const uint8_t*, uint32_t) { return false; }
bool AppDataRoamImpl::StoreDeleteFile(uint32_t, const char*) { return false; }
void AppDataRoamImpl::GetStoreKey(char*, int32_t, char*, int32_t) {}
void AppDataRoamImpl::AddAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback, void*) {}
void AppDataRoamImpl::RemoveAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback) {}
void AppDataRoamImpl::AddStoreKeyChangeCallback(PFN_RoamUserCallback, void*) {}
void AppDataRoamImpl::RemoveStoreKeyChangeCallback(PFN_RoamUserCallback) {}
void AppDataRoamImpl::CancelAllReadRequest() {}
