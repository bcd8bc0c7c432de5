#include "common/singleton.h"

int32_t g_nRegistryState = 0;

SingltonRegistry& SingltonRegistry::Instance() {
  static SingltonRegistry s_registry;
  return s_registry;
}

SingltonRegistry::SingltonRegistry() { g_nRegistryState = 1; }

SingltonRegistry::~SingltonRegistry() {
  g_nRegistryState = 2;
  // Two passes: every singleton is uninitialised while all of them still
  // exist, then they are deleted.
  for (const RegistryEntry& entry : m_listEntries) entry.pfnUninit();
  for (const RegistryEntry& entry : m_listEntries) entry.pfnDelete();
  m_listEntries.clear();
}

void SingltonRegistry::Register(int32_t nPriority, void (*pfnUninit)(), void (*pfnDelete)()) {
  auto it = m_listEntries.begin();
  while (it != m_listEntries.end() && it->nPriority <= nPriority) ++it;
  m_listEntries.insert(it, RegistryEntry{nPriority, pfnUninit, pfnDelete});
}
