/*
 * Limits password checks per user and per address and runs the admitted ones on a thread pool.
 * CheckAsync looks up both records under m_mtx and either turns the check away or takes an
 * in-flight slot in each. The job then runs fnVerify without the lock, and Settle, locking again,
 * gives the slots back and turns the result into counts and back-offs. Every slot taken must reach
 * Settle once, also when the pool refuses the job, or the limits would shrink for good.
 */
#include "password_gate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace rfsd {

// A fixed set of threads running queued jobs; Post refuses a job when
// nMaxWaiting are queued already. The destructor runs the queued jobs, then
// joins. m_mtx guards m_jobs and m_bStop.
class HashPool {
 public:
  HashPool(unsigned nThreads, size_t nMaxWaiting) : m_nMaxWaiting(nMaxWaiting) {
    // At least one thread, since with none a queued job would never run and Check would wait for
    // ever.
    for (unsigned i = 0; i < std::max(1u, nThreads); ++i) m_threads.emplace_back([this] { Work(); });
  }
  ~HashPool() {
    {
      platform::MutexLock lock(m_mtx);
      m_bStop = true;
    }
    m_cv.notify_all();
    for (std::thread& thread : m_threads) thread.join();
  }

  // False when the queue is full; fnJob is then not run.
  bool Post(std::function<void()>& fnJob) {
    {
      platform::MutexLock lock(m_mtx);
      if (m_jobs.size() >= m_nMaxWaiting) return false;
      m_jobs.push_back(std::move(fnJob));
    }
    m_cv.notify_one();
    return true;
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fnJob;
      {
        platform::MutexLock lock(m_mtx);
        m_cv.wait(lock.Native(), [this]() REQUIRES(m_mtx) { return m_bStop || !m_jobs.empty(); });
        // Empty here means stopping: the queue is drained before a thread leaves.
        if (m_jobs.empty()) return;
        fnJob = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      fnJob();
    }
  }

  const size_t m_nMaxWaiting;
  platform::Mutex m_mtx;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_jobs GUARDED_BY(m_mtx);
  bool m_bStop GUARDED_BY(m_mtx) = false;
  std::vector<std::thread> m_threads;
};

PasswordGate::PasswordGate(const Settings& settings)
    : m_settings(settings), m_pPool(std::make_unique<HashPool>(settings.nHashThreads, settings.nMaxWaiting)) {}

PasswordGate::~PasswordGate() = default;

int64_t PasswordGate::Now() const {
  if (m_settings.fnNowMs) return m_settings.fnNowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t PasswordGate::Delay(uint32_t nFailures) const {
  int64_t nDelay = m_settings.nFirstDelayMs;
  // Doubling ends at the cap, however many failures there are. With the defaults 3 failures give
  // 4000 ms, and 11 reach 1024000, cut to 900000.
  for (uint32_t i = 1; i < nFailures && nDelay < m_settings.nMaxDelayMs; ++i) nDelay *= 2;
  return std::min(nDelay, m_settings.nMaxDelayMs);
}

std::string PasswordGate::AddressKey(std::string_view strAddress) {
  std::string strText(strAddress);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET6, strText.c_str(), bytes) != 1) return strText;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN];
  if (std::memcmp(bytes, kMapped, sizeof(kMapped)) == 0) {
    return ::inet_ntop(AF_INET, bytes + 12, out, sizeof(out)) ? std::string(out) : strText;
  }
  // Clears the host half, so every address of one /64 network gets the same key.
  std::memset(bytes + 8, 0, 8);
  return ::inet_ntop(AF_INET6, bytes, out, sizeof(out)) ? std::string(out) + "/64" : strText;
}

// A count ends once the last failure and the back-off are nMaxDelayMs past.
bool PasswordGate::Forgotten(const Record& record, int64_t tNow) const {
  // With the defaults, a failure at 10000 ms with a back-off until 11000 is forgotten from 911000
  // on. A record in flight stays, as Settle still has to lower its count.
  return record.nInFlight == 0 && std::max(record.tUntilMs, record.tLastFailureMs) + m_settings.nMaxDelayMs <= tNow;
}

// Forgets the records nobody needs any more; runs when the tables have
// doubled since the last sweep, so its cost per check stays constant.
void PasswordGate::Sweep(int64_t tNow) {
  auto Stale = [&](const Record& record) { return record.nInFlight == 0 && Forgotten(record, tNow); };
  std::erase_if(m_users, [&](const auto& entry) { return Stale(entry.second); });
  std::erase_if(m_addresses, [&](const auto& entry) { return Stale(entry.second); });
  m_nSweepAt = std::max<size_t>(4096, 2 * (m_users.size() + m_addresses.size()));
}

void PasswordGate::CheckAsync(uint32_t nUin, std::string_view strAddress, Verify fnVerify, Done fnDone) {
  std::string strKey = AddressKey(strAddress);
  // Rounds up to whole seconds, so a client that waits that long is not early: 1001 ms gives 2.
  auto RetryAfter = [](int64_t nMs) { return static_cast<uint32_t>(std::max<int64_t>(1, (nMs + 999) / 1000)); };
  std::optional<Outcome> turnedAway;
  {
    platform::MutexLock lock(m_mtx);
    int64_t tNow = Now();
    // Done before the lookups, since erasing could leave the references below dangling.
    if (m_users.size() + m_addresses.size() >= m_nSweepAt) Sweep(tNow);
    Record& user = m_users[nUin];
    Record& address = m_addresses[strKey];
    int64_t tUntil = std::max(user.tUntilMs, address.tUntilMs);
    if (tUntil > tNow) {
      turnedAway = Outcome{Verdict::kBackedOff, RetryAfter(tUntil - tNow)};
    } else if (user.nInFlight >= m_settings.nMaxPerUser || address.nInFlight >= m_settings.nMaxPerAddress) {
      turnedAway = Outcome{Verdict::kBusy, 1};
    } else {
      if (Forgotten(user, tNow)) user = Record{};
      if (Forgotten(address, tNow)) address = Record{};
      // Taken under the same lock as the limit test, so parallel calls cannot slip past the limit
      // together.
      ++user.nInFlight;
      ++address.nInFlight;
    }
  }
  if (turnedAway) return fnDone(*turnedAway);

  // The job owns the callbacks; when the pool refuses it they are still here.
  auto pDone = std::make_shared<Done>(std::move(fnDone));
  std::function<void()> fnJob = [this, nUin, strKey, fnVerify = std::move(fnVerify), pDone] {
    std::optional<bool> match;
    try {
      match = fnVerify();
    } catch (...) {
      // Counted as neither match nor failure (as an unmade check); the
      // caller answers busy.
    }
    Outcome outcome = Settle(nUin, strKey, match);
    (*pDone)(outcome);
  };
  if (!m_pPool->Post(fnJob)) (*pDone)(Settle(nUin, strKey, std::nullopt));
}

// Must not be called from a pool thread: it would hold the thread that its own check may need.
PasswordGate::Outcome PasswordGate::Check(uint32_t nUin, std::string_view strAddress, Verify fnVerify) {
  std::promise<Outcome> done;
  std::future<Outcome> outcome = done.get_future();
  CheckAsync(nUin, strAddress, std::move(fnVerify), [&done](Outcome result) { done.set_value(result); });
  return outcome.get();
}

PasswordGate::Outcome PasswordGate::Settle(uint32_t nUin, const std::string& strKey, std::optional<bool> match) {
  platform::MutexLock lock(m_mtx);
  int64_t tNow = Now();
  Record& user = m_users[nUin];
  Record& address = m_addresses[strKey];
  --user.nInFlight;
  --address.nInFlight;
  if (!match) return Outcome{Verdict::kBusy, 1};
  // The address keeps its failures, so one right password does not wipe out wrong guesses at other
  // users from there.
  if (*match) {
    user.nFailures = 0;
    user.tUntilMs = 0;
    return Outcome{Verdict::kMatch, 0};
  }
  // Checks admitted together each count: 4 first failures at once leave a back-off of 8000 ms with
  // the defaults.
  user.tUntilMs = tNow + Delay(++user.nFailures);
  user.tLastFailureMs = address.tLastFailureMs = tNow;
  // With an allowance of 10, the eleventh failure brings the first delay, the twelfth twice that.
  if (++address.nFailures > m_settings.nAddressAllowance) {
    address.tUntilMs = tNow + Delay(address.nFailures - m_settings.nAddressAllowance);
  }
  return Outcome{Verdict::kMismatch, 0};
}

}  // namespace rfsd
