// The store key on the engine's side: arrival, change callbacks, export.
#include <cstring>

#include "cloud/rfs_api.h"
#include "common/log.h"
#include "engine/app_data_roam_impl.h"

namespace {
constexpr int32_t kMinKeyBufferSize = 128;
}

void AppDataRoamImpl::OnGetKey(std::string strOption, std::string strKey) {
  // The key itself is a secret of the user and never reaches the log.
  ROAM_LOG(u"rfs", 3, u"OnGetKey key answer arrived, empty=%d", strKey.empty() ? 1 : 0);
  NotifyStoreKeyChange();
  if (!strKey.empty()) {
    Cloud()->SetKey(strOption, strKey);
    // A refresh of an earlier start's key starts no worker while another
    // host holds the folder: the worker would write to it.
    if (m_bStartRefused.load()) return;
    if (!IsThreadRunning()) StartThread();
    m_bKeyReady.store(true);
    // A new worker's first pass may have looked before the flag was set.
    WakeThread();
  } else {
    // A failed refresh keeps the pair in use: the key it brought earlier
    // still opens the store, an empty one would fail every upload until a
    // new key came. The requester asks again on its retry timer.
    m_nStatus.store(ROAM_STATUS_LOCAL);
    PostStatus(ROAM_STATUS_LOCAL);
  }
}

void AppDataRoamImpl::NotifyStoreKeyChange() {
  auto listCopy = m_listKeyCallback;
  for (const auto& entry : listCopy) {
    if (entry.pCallback) entry.pCallback(entry.pUserData);
  }
}

void AppDataRoamImpl::AddStoreKeyChangeCallback(PFN_RoamUserCallback pCallback, void* pUserData) {
  if (!pCallback) return;
  for (const auto& entry : m_listKeyCallback) {
    if (entry.pCallback == pCallback && entry.pUserData == pUserData) return;
  }
  m_listKeyCallback.push_back({pCallback, pUserData});
}

void AppDataRoamImpl::RemoveStoreKeyChangeCallback(PFN_RoamUserCallback pCallback) {
  for (auto it = m_listKeyCallback.begin(); it != m_listKeyCallback.end(); ++it) {
    if (it->pCallback == pCallback) {
      m_listKeyCallback.erase(it);
      return;
    }
  }
}

void AppDataRoamImpl::GetStoreKey(char* pszKey, int32_t nKeySize, char* pszOption, int32_t nOptionSize) {
  if (!pszKey || !pszOption || nKeySize < kMinKeyBufferSize || nOptionSize < kMinKeyBufferSize) return;
  std::string strOption, strKey;
  Cloud()->GetKey(&strOption, &strKey);
  if (strOption.empty() && strKey.empty()) return;
  // Texts end at their first NUL (the option string carries one of its own).
  size_t nKeyLen = std::strlen(strKey.c_str());
  size_t nOptionLen = std::strlen(strOption.c_str());
  // A value that does not fit with its NUL is not written at all, so the
  // caller never gets a cut key or a write past its buffer.
  if (nKeyLen + 1 > static_cast<size_t>(nKeySize) || nOptionLen + 1 > static_cast<size_t>(nOptionSize)) return;
  std::memcpy(pszKey, strKey.c_str(), nKeyLen + 1);
  std::memcpy(pszOption, strOption.c_str(), nOptionLen + 1);
}
