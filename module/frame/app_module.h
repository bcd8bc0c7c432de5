// The module object that Startup creates and Cleanup deletes.
//
// AppModuleBase carries the default behaviour of each entry point;
// AppModule overrides Run, Update and Exit. Neither holds data. Called by the
// module entry points, one host thread at a time; OnCallAPI may come on any
// host thread.
#pragma once

#include <cstdint>

class IZeltoPlatform;
class IZeltoApiCall;

class AppModuleBase {
 public:
  virtual ~AppModuleBase() = default;
  virtual bool Startup(IZeltoPlatform* pPlatform);
  virtual bool Run(uint32_t a, uint32_t b);
  virtual bool Update(uint32_t a, uint32_t b);
  // Tells the platform that the module exits and forgets it.
  virtual bool Exit();
  // Dispatches a named API call and traces dispatches slower than 100 ms.
  virtual uintptr_t OnCallAPI(IZeltoApiCall* pCall);
  virtual void Cleanup();
};

class AppModule : public AppModuleBase {
 public:
  bool Run(uint32_t a, uint32_t b) override;
  bool Update(uint32_t a, uint32_t b) override;
  // Keeps the platform: the module does not depend on Exit being called.
  bool Exit() override;
};
