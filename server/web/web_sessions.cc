/*
 * Keeps the sessions in one hash map keyed by the random id, with a count per user beside it, so
 * the per-user limit costs no scan until it is reached. Create makes room before it inserts, Find
 * renews a session's idle time or drops it once expired, and End removes it; removals go through
 * Erase, which keeps map and count in step. The sign-in token functions take no lock, since they
 * work from the nonce and m_macKey alone.
 */
#include "web/web_sessions.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>

namespace rfsd {

std::string RandomToken() {
  unsigned char random[32];
  randombytes_buf(random, sizeof(random));
  char hex[sizeof(random) * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), random, sizeof(random));
  return std::string(hex, sizeof(hex) - 1);
}

WebSessions::WebSessions(int64_t nIdleMs, ClockMs fnNowMs) : m_nIdleMs(nIdleMs), m_fnNowMs(std::move(fnNowMs)) {
  randombytes_buf(m_macKey, sizeof(m_macKey));
}

WebSessions::~WebSessions() { sodium_memzero(m_macKey, sizeof(m_macKey)); }

int64_t WebSessions::Now() const {
  if (m_fnNowMs) return m_fnNowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Both limits are inclusive: with an m_nIdleMs of 1800000, a session last used at 0 lives at
// 1799999 and is expired at 1800000. Use renews the first limit but not the second.
bool WebSessions::Expired(const Entry& entry, int64_t tNow) const {
  return tNow - entry.tUsedMs >= m_nIdleMs || tNow - entry.tCreatedMs >= kMaxAgeMs;
}

void WebSessions::Erase(std::unordered_map<std::string, Entry>::iterator it) {
  // The user number is read through the iterator, so this comes before the session is erased. A
  // count that reaches zero is removed, or m_perUser would grow with users who have no session
  // left.
  auto user = m_perUser.find(it->second.session.nUin);
  if (user != m_perUser.end() && --user->second == 0) m_perUser.erase(user);
  m_sessions.erase(it);
}

void WebSessions::EvictOldest(const std::function<bool(const Entry&)>& fnWhich) {
  auto oldest = m_sessions.end();
  for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
    if (fnWhich(it->second) && (oldest == m_sessions.end() || it->second.tUsedMs < oldest->second.tUsedMs)) {
      oldest = it;
    }
  }
  if (oldest != m_sessions.end()) Erase(oldest);
}

// Runs when the table has doubled since the last sweep, so its cost per
// sign-in stays constant.
void WebSessions::Sweep(int64_t tNow) {
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    // Taken before Erase, which invalidates it; the other iterators of an unordered_map stay
    // valid.
    auto next = std::next(it);
    if (Expired(it->second, tNow)) Erase(it);
    it = next;
  }
  // 300 survivors put the next sweep at 1024 entries, 700 put it at 1400.
  m_nSweepAt = std::max<size_t>(1024, 2 * m_sessions.size());
}

std::string WebSessions::Create(uint32_t nUin, uint32_t nKeyGeneration) {
  std::string strId = RandomToken();
  Entry entry{Session{nUin, nKeyGeneration, RandomToken()}, 0, 0};
  platform::MutexLock lock(m_mtx);
  int64_t tNow = Now();
  entry.tCreatedMs = entry.tUsedMs = tNow;
  if (m_sessions.size() >= m_nSweepAt) Sweep(tNow);
  if (m_perUser[nUin] >= kMaxSessionsPerUser) {
    EvictOldest([nUin](const Entry& other) { return other.session.nUin == nUin; });
  }
  // The eviction above may already have made room, so the size is looked at afresh.
  if (m_sessions.size() >= kMaxSessions) EvictOldest([](const Entry&) { return true; });
  m_sessions.emplace(strId, std::move(entry));
  ++m_perUser[nUin];
  return strId;
}

std::optional<WebSessions::Session> WebSessions::Find(std::string_view strId) {
  platform::MutexLock lock(m_mtx);
  auto it = m_sessions.find(std::string(strId));
  if (it == m_sessions.end()) return std::nullopt;
  int64_t tNow = Now();
  if (Expired(it->second, tNow)) {
    Erase(it);
    return std::nullopt;
  }
  it->second.tUsedMs = tNow;
  // A copy, usable after the lock is released. The key generation is handed back without being
  // compared here.
  return it->second.session;
}

void WebSessions::End(std::string_view strId) {
  platform::MutexLock lock(m_mtx);
  auto it = m_sessions.find(std::string(strId));
  if (it != m_sessions.end()) Erase(it);
}

std::string WebSessions::NewSignInNonce() const { return RandomToken(); }

std::string WebSessions::SignInToken(std::string_view strNonce) const {
  unsigned char mac[crypto_auth_BYTES];
  crypto_auth(mac, reinterpret_cast<const unsigned char*>(strNonce.data()), strNonce.size(), m_macKey);
  char hex[sizeof(mac) * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), mac, sizeof(mac));
  return std::string(hex, sizeof(hex) - 1);
}

bool WebSessions::CheckSignInToken(std::string_view strNonce, std::string_view strToken) const {
  // An empty nonce is refused first, because a MAC can be computed for empty text too.
  return !strNonce.empty() && SameToken(SignInToken(strNonce), strToken);
}

bool WebSessions::SameToken(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rfsd
