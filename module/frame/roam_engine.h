// The engine as the direct exports reach it.
//
// The engine builds on the frame, so the frame does not know the engine's
// class: the engine registers an accessor at library load
// (RegisterRoamEngine, from a load-time object of its own unit), and each
// direct export calls the engine through it. The accessor creates the engine
// on first use, so the exports work whether or not the host has called
// Startup. Without a registered engine (a program that links the frame
// alone) the exports refuse their work as they do while unloading.
//
// The accessor is a plain pointer written once at load, before any export
// can run, and only read after that: no lock.
#pragma once

#include <cstdint>
#include <string>

#include "zelto/appdataroam.h"

class IRoamEngine {
 public:
  virtual bool StoreStartAppDataRoamSystem() = 0;
  virtual void StoreStopAppDataRoamSystem() = 0;
  virtual bool IsAppDataRoamStatusOK() = 0;
  virtual void AddAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback, void* pUserData) = 0;
  virtual void RemoveAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback) = 0;
  virtual void PreLogoutAppDataRoam(PFN_RoamUserCallback pCallback, void* pUserData) = 0;
  virtual bool GetIndexText(std::string* pstrText) = 0;
  virtual void StoreReadFile(uint32_t ulAppId, const char* pstrPath, PFN_RoamReadCallback pCallback,
                             void* pUserData, void (*pfnDrop)(void* pUserData)) = 0;
  virtual void CancelAllReadRequest() = 0;
  virtual bool StoreWriteFile(uint32_t ulAppId, const char* pstrPath, const uint8_t* pData,
                              uint32_t ulDataLen) = 0;
  virtual bool StoreDeleteFile(uint32_t ulAppId, const char* pstrPath) = 0;
  virtual bool ForgetChange(uint32_t ulAppId, const char* pstrPath) = 0;
  virtual void GetStoreKey(char* pszKey, int32_t nKeySize, char* pszOption, int32_t nOptionSize) = 0;
  virtual void AddStoreKeyChangeCallback(PFN_RoamUserCallback pCallback, void* pUserData) = 0;
  virtual void RemoveStoreKeyChangeCallback(PFN_RoamUserCallback pCallback) = 0;

 protected:
  ~IRoamEngine() = default;
};

// Returns the engine, creating it on first use.
using PFN_RoamEngineAccessor = IRoamEngine* (*)();

// Called once, at library load; a later call replaces the accessor.
void RegisterRoamEngine(PFN_RoamEngineAccessor pfnEngine);
// True once an engine registered itself.
bool IsRoamEngineRegistered();
