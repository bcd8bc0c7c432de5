// The throttle in front of every password check of the key service.
//
// Failures are counted per user and per client address (an IPv6 address by
// its /64 network, where one holder has many addresses). After a failure the
// user is turned away for a back-off that doubles with each further failure
// (from nFirstDelayMs up to nMaxDelayMs); an address only after
// nAddressAllowance failures, since many users may share one. A check that
// is turned away costs no hashing: guessers cannot occupy the hashing
// threads. A match clears the user's count; any count ends once its last
// failure and its back-off are nMaxDelayMs past.
//
// Hashing runs on a pool of nHashThreads threads with at most nMaxWaiting
// checks waiting; nMaxPerUser checks per user and nMaxPerAddress per address
// at a time (a user's machines may start together), so neither one user's
// nor one address's guesses can fill the pool. A check beyond these is
// turned away as busy.
//
// CheckAsync may be called from any thread and does not wait for the hash:
// its callback runs on the caller's thread when the check is turned away,
// else on a pool thread, so a waiting check holds no thread of the caller's.
// Check is the same, waiting for the outcome. m_mtx guards m_users,
// m_addresses and m_nSweepAt; the pool has its own lock. The destructor
// finishes the checks already queued.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/thread_annotations.h"

namespace rfsd {

class HashPool;

class PasswordGate {
 public:
  using ClockMs = std::function<int64_t()>;  // milliseconds, only differences matter

  struct Settings {
    int64_t nFirstDelayMs = 1000;
    int64_t nMaxDelayMs = 15 * 60 * 1000;
    uint32_t nAddressAllowance = 10;
    unsigned nHashThreads = 2;
    size_t nMaxWaiting = 64;
    uint32_t nMaxPerUser = 4;
    uint32_t nMaxPerAddress = 4;
    ClockMs fnNowMs;  // a steady clock when empty
  };

  enum class Verdict {
    kMatch,
    kMismatch,
    kBackedOff,  // turned away: the user or the address is in its back-off
    kBusy,       // turned away: too many checks at once (for the user, the address or in all)
  };

  struct Outcome {
    Verdict eVerdict = Verdict::kMismatch;
    uint32_t nRetryAfterSeconds = 0;  // for kBackedOff and kBusy
  };

  explicit PasswordGate(const Settings& settings);
  ~PasswordGate();
  PasswordGate(const PasswordGate&) = delete;
  PasswordGate& operator=(const PasswordGate&) = delete;

  // The hash check: true on a match; nullopt when it could not be made (the
  // user table unreachable), which counts as neither match nor failure.
  using Verify = std::function<std::optional<bool>()>;
  using Done = std::function<void(Outcome)>;

  // Runs fnVerify on the pool unless the user or the address is turned
  // away, counts its result, then calls fnDone once with the outcome.
  void CheckAsync(uint32_t nUin, std::string_view strAddress, Verify fnVerify, Done fnDone);
  Outcome Check(uint32_t nUin, std::string_view strAddress, Verify fnVerify);

  // What failures are counted against: the address itself, or for IPv6 its
  // /64 network (IPv4-mapped IPv6 as the IPv4 address).
  static std::string AddressKey(std::string_view strAddress);

 private:
  struct Record {
    uint32_t nFailures = 0;
    int64_t tUntilMs = 0;  // turned away before this
    int64_t tLastFailureMs = 0;
    uint32_t nInFlight = 0;
  };

  int64_t Now() const;
  int64_t Delay(uint32_t nFailures) const;
  bool Forgotten(const Record& record, int64_t tNow) const;
  void Sweep(int64_t tNow) REQUIRES(m_mtx);
  // Counts a finished check (match: nullopt when the pool refused it or the
  // check threw).
  Outcome Settle(uint32_t nUin, const std::string& strKey, std::optional<bool> match);

  const Settings m_settings;
  std::unique_ptr<HashPool> m_pPool;
  platform::Mutex m_mtx;
  std::unordered_map<uint32_t, Record> m_users GUARDED_BY(m_mtx);
  std::unordered_map<std::string, Record> m_addresses GUARDED_BY(m_mtx);
  size_t m_nSweepAt GUARDED_BY(m_mtx) = 4096;
};

}  // namespace rfsd
