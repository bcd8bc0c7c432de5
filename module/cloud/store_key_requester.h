// The store-key requester: asks the host's server for the user's store key
// over the client-server channel when the engine starts and on a refresh
// timer, and hands each outcome (the key, or an empty key) to the engine's
// IKeyCallback together with the option string of the request.
//
// Threads: RequestKey runs on the engine's starting thread and on the timer
// service's thread; answers (OnGetKeyNetResponse, OnGetKeyNetFailed and with
// them OnGetKey) arrive on the host's result thread; Cancel and the
// destructor run on the engine's tear-down thread. m_csLock guards
// m_strOption, m_strKey, m_pKeyCallback, m_pSendBuf and m_dwSendId. It is
// never held while a host API is called, a timer is set or erased, or the
// callback runs. The object must outlive the host's deliveries of results
// (the engine keeps it until library unload, after Cleanup has stopped
// them); Cancel and the destructor drop every send that still names it.
//
// Only the latest request counts: an answer for an earlier one is never
// delivered, and it ends the current request too (the next key then comes
// with the next timer tick). After an answer without a key the request is
// repeated on a retry timer (setting ZeltoKeyRetryMs, default 60000) until
// a key arrives; the refresh timer alone would leave the engine without a
// usable key for 25 minutes. The key itself is never logged.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/get_key_codec.h"
#include "cloud/key_callback.h"
#include "common/critical_section.h"

constexpr uint16_t CMD_GET_STORE_KEY = 2057;
// Milliseconds: 25 minutes.
constexpr uint32_t KEY_REFRESH_INTERVAL = 1500000;
constexpr uint32_t KEY_REFRESH_TIMER_ID = 1044738;
constexpr uint32_t KEY_RETRY_TIMER_ID = 1044739;
constexpr uint32_t KEY_RETRY_DEFAULT_MS = 60000;

class StoreKeyRequester {
 public:
  StoreKeyRequester() = default;
  StoreKeyRequester(const StoreKeyRequester&) = delete;
  StoreKeyRequester& operator=(const StoreKeyRequester&) = delete;
  // Stops the timer and the request in flight, like Cancel.
  ~StoreKeyRequester();

  // Keeps the callback and arms the refresh timer; the result of SetInterval.
  bool StartRefresh(IKeyCallback* pKeyCallback);
  // Sends one key request; true when the host accepted it. Allowed without
  // StartRefresh: the outcome is then only kept, not delivered.
  bool RequestKey();
  // Stops both timers, cancels the request in flight and forgets the callback.
  void Cancel();

  // Head of a key request: byHeadA, then 1, the signed-in user's number (0
  // when the host engine cannot say), 0, 1, 0 and dwHeadF.
  static void FillRequestHead(GetKeyRequest& request, uint8_t byHeadA, uint32_t dwHeadF);
  // 16 letters or digits 1-9 and a zero byte (17 bytes). The generator is
  // seeded with the current second on every call, so two strings made in
  // the same second are equal.
  static std::string MakeRandomString();

  // Timer function of the refresh timer (pUser is the requester).
  static void OnRefreshTimer(uint32_t nTimerId, void* pUser);
  // Timer function of the retry timer, armed while the last answer had no key.
  static void OnRetryTimer(uint32_t nTimerId, void* pUser);
  // The retry interval: ZeltoKeyRetryMs when it is a positive number, read
  // once; else KEY_RETRY_DEFAULT_MS.
  static uint32_t RetryIntervalMs();
  // Answer functions of the channel (pUserData is the requester).
  static void OnGetKeyNetResponse(const uint8_t* pData, uint32_t nLen, const char* pszText, uint16_t wValue,
                                  uint32_t dwSendId, void* pUserData);
  static void OnGetKeyNetFailed(uint32_t dwSendId, void* pUserData);

 private:
  void OnKeyResponse(const uint8_t* pData, uint32_t nLen, uint32_t dwSendId);
  void OnKeyFailed();
  void DeliverKey(const std::string& strKey);
  // Under m_csLock: the request in flight is over.
  void EndRequestLocked();
  // Cancel steps shared with the destructor.
  void StopTimerAndSend();

  std::string m_strOption;  // guarded by m_csLock
  std::string m_strKey;     // guarded by m_csLock
  IKeyCallback* m_pKeyCallback = nullptr;  // guarded by m_csLock
  // The packed request in flight, owned (delete[]); null when idle.
  uint8_t* m_pSendBuf = nullptr;  // guarded by m_csLock
  // The send id of the request in flight; 0 when idle.
  uint32_t m_dwSendId = 0;  // guarded by m_csLock
  CriticalSection m_csLock;
};
