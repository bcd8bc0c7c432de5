// What rfsd counts for its operators: requests by command and status, their
// latency and body bytes, refusals by reason, the storage's commit times
// and digest mismatches. Labels are fixed sets (the commands, the status
// codes, the reasons below), never user numbers, paths or names: a
// label's values stay few, and no user's data reaches the monitoring.
//
// Every call from any thread; lock-free (metrics.h). The scrape that
// renders them adds what is read from elsewhere (metrics_service.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "metrics.h"

namespace rfsd {

// The commands, as the label "command" names them: the store's paths
// without "/zt/", "key" for the store-key service, "metrics", "web" for
// the pages under /web/, "other" for every other path.
enum class MetricCommand : uint8_t {
  kOverwrite,
  kAppend,
  kDownload,
  kDelete,
  kTree,
  kVersions,
  kVersionDownload,
  kVersionRestore,
  kLimits,
  kKey,
  kMetrics,
  kWeb,
  kOther,
  kCount,
};

MetricCommand CommandOfPath(std::string_view strPath);
const char* CommandLabel(MetricCommand eCommand);

// Why a request was refused, as the label "reason" names it.
enum class Refusal : uint8_t {
  kMalformed,       // a bad head, framing, query, dir_path or name
  kMethod,          // a method the command does not take
  kUnknownCommand,  // no such path, or an unknown key service command
  kHeadTooLarge,    // --max-header-bytes
  kBodyTooLarge,    // --max-body
  kConnections,     // --max-connections, --max-client-connections
  kBodyMemory,      // --max-body-memory
  kDeadline,        // a head, body or answer not done in time (closed)
  kKeyMissing,      // no store key
  kKeyInvalid,      // a malformed or forged store key
  kKeyExpired,
  kKeyRevoked,          // a password change or revocation since it was issued
  kCredentialsMissing,  // a key request without Basic credentials
  kBadPassword,         // a wrong user number or password
  kOtherUser,           // a key request for another user than the credentials
  kThrottled,           // password checks backing off after failures (429)
  kPasswordChecksBusy,  // too many password checks at once
  kNameConflict,        // a file and a folder of one name
  kQuotaBytes,
  kQuotaFiles,
  kDiskFull,
  kStorageUnavailable,  // the database cannot be reached
  kCount,
};

const char* RefusalLabel(Refusal eRefusal);

class ServerMetrics {
 public:
  ServerMetrics();

  // One request answered: latency from the request read to its answer
  // made; body bytes of the request and of the answer.
  void CountRequest(MetricCommand eCommand, int nStatus, std::chrono::nanoseconds latency, uint64_t nBytesIn,
                    uint64_t nBytesOut);
  void CountRefusal(Refusal eRefusal) { m_refusals[static_cast<size_t>(eRefusal)].Add(); }
  void CountDigestMismatch() { m_digestMismatches.Add(); }
  // The time of one write transaction, from its start to its commit.
  void ObserveCommit(std::chrono::nanoseconds duration) { m_commitTimes.Observe(duration); }

  // The families above, in the text format. Connections turned away over
  // a limit are counted by the HTTP layer, which passes them here.
  void Render(MetricsText& text, uint64_t nTurnedAway) const;
  // Seconds since 1970 when this process started counting.
  double StartTime() const { return m_dStartTime; }

 private:
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatuses = 500;  // 100 to 599; others count as 500 (what the layer sends)
  static constexpr size_t kCommands = static_cast<size_t>(MetricCommand::kCount);

  struct PerCommand {
    std::array<Counter, kStatuses> byStatus;
    DurationHistogram latency;
    Counter bytesIn;
    Counter bytesOut;
  };

  std::array<PerCommand, kCommands> m_commands;
  std::array<Counter, static_cast<size_t>(Refusal::kCount)> m_refusals;
  Counter m_digestMismatches;
  DurationHistogram m_commitTimes;
  const double m_dStartTime;
};

}  // namespace rfsd
