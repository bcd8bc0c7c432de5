/*
 * Checks how PasswordGate limits password checks: by the key an address is counted under, by how
 * many checks may hash at once, and by a growing delay after wrong passwords. The tests that call
 * Check hand it a callback in place of a real hash, which lets them hold a check open, count the
 * calls or fix the verdict. The delay test also replaces the clock, so it needs no real waiting.
 */
#include "password_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace rfsd {
namespace {

using Verdict = PasswordGate::Verdict;

// An IPv6 address is cut to its first four groups, so both 2001:db8:1:2 addresses share one key.
// An IPv4-mapped address counts as the plain IPv4 one, and text that is no address is its own key.
TEST(PasswordGate, AddressesCountByHostOrIpv6Network) {
  const struct {
    const char* pszAddress;
    const char* pszKey;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(PasswordGate::AddressKey(c.pszAddress), c.pszKey) << c.pszAddress;
}

// While a check of a user is hashing, the next of that user is turned away
// unhashed, and so is an address's check beyond its share; others go on.
TEST(PasswordGate, ChecksInFlightAreBoundedPerUserAndAddress) {
  PasswordGate::Settings settings;
  settings.nHashThreads = 4;
  settings.nMaxPerUser = 1;
  settings.nMaxPerAddress = 2;
  PasswordGate gate(settings);
  std::mutex mtx;
  std::condition_variable cv;
  bool bRelease = false;
  std::atomic<int> nHashing{0};
  auto fnSlowMatch = [&] {
    ++nHashing;
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait(lock, [&] { return bRelease; });
    return true;
  };
  auto first = std::async(std::launch::async, [&] { return gate.Check(1, "10.0.0.1", fnSlowMatch).eVerdict; });
  auto second = std::async(std::launch::async, [&] { return gate.Check(2, "10.0.0.1", fnSlowMatch).eVerdict; });
  while (nHashing < 2) std::this_thread::yield();

  std::atomic<int> nHashedLater{0};
  auto fnCount = [&] { return ++nHashedLater, true; };
  const struct {
    const char* pszCase;
    uint32_t nUin;
    const char* pszAddress;
    Verdict eVerdict;
  } cases[] = {
      {"same user elsewhere", 1, "10.0.0.9", Verdict::kBusy},
      {"third check of the address", 3, "10.0.0.1", Verdict::kBusy},
      {"another user elsewhere", 3, "10.0.0.9", Verdict::kMatch},
  };
  // The checks here are EXPECTs, since an early return would leave bRelease false and the futures'
  // destructors waiting for callbacks that cannot end.
  for (const auto& c : cases) {
    PasswordGate::Outcome outcome = gate.Check(c.nUin, c.pszAddress, fnCount);
    EXPECT_EQ(outcome.eVerdict, c.eVerdict) << c.pszCase;
    if (c.eVerdict == Verdict::kBusy) {
      EXPECT_EQ(outcome.nRetryAfterSeconds, 1u) << c.pszCase;
    }
  }
  EXPECT_EQ(nHashedLater.load(), 1);  // only the one let through was hashed
  {
    std::lock_guard<std::mutex> lock(mtx);
    bRelease = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.get(), Verdict::kMatch);
  EXPECT_EQ(second.get(), Verdict::kMatch);
}

TEST(PasswordGate, BackOffIsCappedAndForgottenAfterAQuietSpell) {
  int64_t nNowMs = 0;
  PasswordGate::Settings settings;
  settings.nFirstDelayMs = 1000;
  settings.nMaxDelayMs = 5000;
  settings.fnNowMs = [&] { return nNowMs; };
  PasswordGate gate(settings);
  auto fnWrong = [] { return false; };
  uint32_t nRetry[5] = {};
  // The failures fall at 0, 1000, 3000, 7000 and 12000 ms: the delay doubles from 1000, and the
  // fourth, 8000, is cut to 5000. Moving the clock on by the whole delay lets the next round be
  // checked again.
  for (uint32_t& nSeconds : nRetry) {
    ASSERT_EQ(gate.Check(1, "10.0.0.1", fnWrong).eVerdict, Verdict::kMismatch);
    PasswordGate::Outcome outcome = gate.Check(1, "10.0.0.2", fnWrong);
    ASSERT_EQ(outcome.eVerdict, Verdict::kBackedOff);  // from anywhere
    nSeconds = outcome.nRetryAfterSeconds;
    nNowMs += 1000 * nSeconds;
  }
  EXPECT_EQ(std::vector<uint32_t>(nRetry, nRetry + 5), (std::vector<uint32_t>{1, 2, 4, 5, 5}));
  // Long after the last failure the count starts over.
  nNowMs += 5000;
  // The clock stands at 22000 ms here, 10000 after the last failure, so the next delay is 1 second
  // again and not 5.
  ASSERT_EQ(gate.Check(1, "10.0.0.1", fnWrong).eVerdict, Verdict::kMismatch);
  EXPECT_EQ(gate.Check(1, "10.0.0.1", fnWrong).nRetryAfterSeconds, 1u);
}

}  // namespace
}  // namespace rfsd
