// The signed-in sessions of the web page, kept in the server's memory, and
// the tokens of its sign-in form.
//
// A session is a random id (32 bytes from libsodium, in hex) that travels
// only in an HttpOnly cookie, with the user it was signed in for, that
// user's key generation at sign-in and a CSRF token of its own (32 more
// random bytes) that every state-changing form carries. A session ends when
// it was not used for the idle time, twelve hours after its sign-in, at sign
// out, and when the user's key generation moved on (a password change or a
// key revocation ends every session of that user, as it refuses every key).
// A user holds at most kMaxSessionsPerUser (the oldest goes first), all
// users kMaxSessions (then the least recently used goes).
//
// The sign-in form is guarded without a session: its page sets a random
// nonce in a cookie and puts a MAC of that nonce (keyed with a random key of
// this process) in the form, so a form posted from another site, which can
// neither read nor set the cookie, is refused.
//
// Thread-safe: m_mtx guards m_sessions, m_perUser and m_nSweepAt; the MAC
// key is set at construction and only read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/thread_annotations.h"

namespace rfsd {

class WebSessions {
 public:
  using ClockMs = std::function<int64_t()>;  // milliseconds, only differences matter

  static constexpr size_t kMaxSessions = 10000;
  static constexpr size_t kMaxSessionsPerUser = 16;
  static constexpr int64_t kMaxAgeMs = 12 * 3600 * 1000;

  // nIdleMs: how long an unused session lives. fnNowMs: a steady clock when
  // empty.
  WebSessions(int64_t nIdleMs, ClockMs fnNowMs);
  ~WebSessions();
  WebSessions(const WebSessions&) = delete;
  WebSessions& operator=(const WebSessions&) = delete;

  struct Session {
    uint32_t nUin = 0;
    uint32_t nKeyGeneration = 0;
    std::string strCsrfToken;
  };

  // A new session; the id for the cookie.
  std::string Create(uint32_t nUin, uint32_t nKeyGeneration);
  // The live session of that id, marked as used now; nullopt when there is
  // none (unknown, expired, ended).
  std::optional<Session> Find(std::string_view strId);
  void End(std::string_view strId);

  // A new nonce for the sign-in cookie and the token of its form.
  std::string NewSignInNonce() const;
  std::string SignInToken(std::string_view strNonce) const;
  bool CheckSignInToken(std::string_view strNonce, std::string_view strToken) const;

  // Equal texts, compared in constant time for equal lengths.
  static bool SameToken(std::string_view a, std::string_view b);

 private:
  struct Entry {
    Session session;
    int64_t tCreatedMs = 0;
    int64_t tUsedMs = 0;
  };

  int64_t Now() const;
  bool Expired(const Entry& entry, int64_t tNow) const;
  void Erase(std::unordered_map<std::string, Entry>::iterator it) REQUIRES(m_mtx);
  // Removes the oldest-used session among those that pass fnWhich.
  void EvictOldest(const std::function<bool(const Entry&)>& fnWhich) REQUIRES(m_mtx);
  void Sweep(int64_t tNow) REQUIRES(m_mtx);

  const int64_t m_nIdleMs;
  const ClockMs m_fnNowMs;
  unsigned char m_macKey[32];
  platform::Mutex m_mtx;
  std::unordered_map<std::string, Entry> m_sessions GUARDED_BY(m_mtx);
  std::unordered_map<uint32_t, size_t> m_perUser GUARDED_BY(m_mtx);
  size_t m_nSweepAt GUARDED_BY(m_mtx) = 1024;
};

// 64 lower-case hex digits of 32 random bytes.
std::string RandomToken();

}  // namespace rfsd
