// Lazily created process-wide singletons and their tear-down at unload.
//
// Singlton<T>::Instance() creates T on first use, registers it with the
// SingltonRegistry and calls Init. The registry is a function-local static
// built on the first registration, after every load-time object of the
// library, so it is destroyed before them: at unload (dlclose or process
// exit) it sets g_nRegistryState to 2, calls every Uninit, then deletes every
// instance, in ascending priority and, within one priority, creation order.
//
// No lock: the first Instance() of a type must not race with another first
// Instance() of the same type (in practice the first export call creates the
// engine). g_nRegistryState is a plain word read by every direct export; it
// changes to 2 only at unload.
#pragma once

#include <cstdint>
#include <list>

// 0 before the first singleton, 1 once the registry exists, 2 from the start
// of its destruction.
extern int32_t g_nRegistryState;

struct RegistryEntry {
  int32_t nPriority;
  void (*pfnUninit)();
  void (*pfnDelete)();
};

class SingltonRegistry {
 public:
  static SingltonRegistry& Instance();

  // Inserts before the first entry of strictly greater priority, so equal
  // priorities keep their registration order.
  void Register(int32_t nPriority, void (*pfnUninit)(), void (*pfnDelete)());

  SingltonRegistry(const SingltonRegistry&) = delete;
  SingltonRegistry& operator=(const SingltonRegistry&) = delete;

 private:
  SingltonRegistry();
  ~SingltonRegistry();

  std::list<RegistryEntry> m_listEntries;
};

template <class T>
class Singlton {
 public:
  static T* Instance() {
    if (s_pInstance) return s_pInstance;
    T* pInstance = new T();
    // Published before Register/Init so that calls made from them see it.
    s_pInstance = pInstance;
    pInstance->Register(pInstance->GetPriority());
    pInstance->Init();
    return s_pInstance;
  }
  // The instance if it exists; never creates it.
  static T* Existing() { return s_pInstance; }

  virtual void Init() {}
  virtual void Uninit() {}
  virtual int32_t GetPriority() { return 0; }
  virtual void Register(int32_t nPriority) {
    SingltonRegistry::Instance().Register(nPriority, &UninitInstance, &DeleteInstance);
  }
  virtual ~Singlton() = default;

 protected:
  Singlton() = default;

 private:
  static void UninitInstance() {
    if (s_pInstance) s_pInstance->Uninit();
  }
  static void DeleteInstance() {
    if (s_pInstance) {
      delete s_pInstance;
      s_pInstance = nullptr;
    }
  }

  static inline T* s_pInstance = nullptr;
};
