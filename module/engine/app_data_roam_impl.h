// The roaming engine: the process-wide owner of the roaming system's state.
//
// Created on first use through Singlton<AppDataRoamImpl>::Instance() by the
// direct exports and the named-API handlers, deleted at library unload.
// The operations below are what the exports forward to.
#pragma once

#include <cstdint>

#include "frame/appdataroam.h"
#include "frame/singleton.h"

class AppDataRoamImpl : public Singlton<AppDataRoamImpl> {
 public:
  AppDataRoamImpl();
  ~AppDataRoamImpl() override;

  void Init() override;
  void Uninit() override;
  int32_t GetPriority() override { return 0; }

  bool StoreStartAppDataRoamSystem();
  void StoreStopAppDataRoamSystem();
  bool IsAppDataRoamStatusOK();
  void PreLogoutAppDataRoam(PFN_RoamUserCallback pCallback, void* pUserData);
  void StoreReadFile(uint32_t ulAppId, const char* pstrPath, PFN_RoamReadCallback pCallback, void* pUserData);
  bool StoreWriteFile(uint32_t ulAppId, const char* pstrPath, const uint8_t* pData, uint32_t ulDataLen);
  bool StoreDeleteFile(uint32_t ulAppId, const char* pstrPath);
  void GetStoreKey(char* pszKey, int32_t nKeySize, char* pszOption, int32_t nOptionSize);
  void AddAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback, void* pUserData);
  void RemoveAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback);
  void AddStoreKeyChangeCallback(PFN_RoamUserCallback pCallback, void* pUserData);
  void RemoveStoreKeyChangeCallback(PFN_RoamUserCallback pCallback);
  void CancelAllReadRequest();

 private:
  int32_t m_nStatus = ROAM_STATUS_NONE;
};
