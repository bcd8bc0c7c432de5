/*
 * Collects the server's counters and histograms and writes them out as metrics text. A request
 * path becomes a command whose number indexes both its counters and its label, and refusals are
 * indexed the same way, so the label tables must follow their enums. CountRequest adds to several
 * counters per answer, and Render reads them one after another without a common lock, so a scrape
 * under load can show totals that are a few requests apart.
 */
#include "server_metrics.h"

#include <ctime>

#include "key_service.h"
#include "store_service.h"

namespace rfsd {

namespace {

// Indexed by MetricCommand. The assert below compares the lengths only, so two swapped entries
// would compile and mislabel their counts. The strings are label values in the output: renaming
// one starts a new series for whoever collects them.
constexpr const char* kCommandLabels[] = {
    "store_file_overwrite_ex",
    "store_file_append_ex",
    "store_file_download",
    "store_file_delete",
    "store_user_get_tree",
    "store_file_versions",
    "store_file_version_download",
    "store_file_version_restore",
    "store_limits",
    "key",
    "metrics",
    "web",
    "other",
};
static_assert(std::size(kCommandLabels) == static_cast<size_t>(MetricCommand::kCount));
// The store's commands come first, in the store's order: CommandOfPath casts.
static_assert(static_cast<int>(MetricCommand::kLimits) == static_cast<int>(StoreCommand::kLimits));

// Indexed by Refusal, under the same rule: a new reason goes at the same position here as in the
// enum.
constexpr const char* kRefusalLabels[] = {
    "malformed",
    "method",
    "unknown_command",
    "head_too_large",
    "body_too_large",
    "connections",
    "body_memory",
    "deadline",
    "key_missing",
    "key_invalid",
    "key_expired",
    "key_revoked",
    "credentials_missing",
    "bad_password",
    "other_user",
    "throttled",
    "password_checks_busy",
    "name_conflict",
    "quota_bytes",
    "quota_files",
    "disk_full",
    "storage_unavailable",
};
static_assert(std::size(kRefusalLabels) == static_cast<size_t>(Refusal::kCount));

// Wall clock rather than a steady one, because the result is published as seconds since the Unix
// epoch. 5 s and 250000000 ns give 5.25.
double NowSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

// Gives a command for whatever path comes in. Unknown paths share kOther, so clients cannot grow
// the number of label values by inventing paths.
MetricCommand CommandOfPath(std::string_view strPath) {
  for (const StoreRoute& route : kStoreRoutes) {
    // The cast relies on both enums numbering the store's commands alike. The assert above checks
    // kLimits alone, so a reordering before it has to be made in both enums.
    if (strPath == route.pszPath) return static_cast<MetricCommand>(route.eCommand);
  }
  if (strPath == kKeyServicePath) return MetricCommand::kKey;
  if (strPath == "/metrics") return MetricCommand::kMetrics;
  // Matches /web and what lies below /web/, but not a path like /website, which ends as kOther.
  if (strPath.rfind("/web/", 0) == 0 || strPath == "/web") return MetricCommand::kWeb;
  return MetricCommand::kOther;
}

// The index is not checked: kCount is the table's size, not a command, and must not be passed.
const char* CommandLabel(MetricCommand eCommand) { return kCommandLabels[static_cast<size_t>(eCommand)]; }

const char* RefusalLabel(Refusal eRefusal) { return kRefusalLabels[static_cast<size_t>(eRefusal)]; }

// The time this object is made is what Render reports as the start of the process.
ServerMetrics::ServerMetrics() : m_dStartTime(NowSeconds()) {}

void ServerMetrics::CountRequest(MetricCommand eCommand, int nStatus, std::chrono::nanoseconds latency,
                                 uint64_t nBytesIn, uint64_t nBytesOut) {
  PerCommand& command = m_commands[static_cast<size_t>(eCommand)];
  // Keeps the index below inside the array: a status outside the counted range is booked as 500
  // instead of being dropped, so the sum over the codes still equals the number of requests.
  if (nStatus < kFirstStatus || nStatus >= kFirstStatus + kStatuses) nStatus = 500;
  command.byStatus[static_cast<size_t>(nStatus - kFirstStatus)].Add();
  command.latency.Observe(latency);
  command.bytesIn.Add(nBytesIn);
  command.bytesOut.Add(nBytesOut);
}

// nTurnedAway is the number of connections the HTTP layer turned away, which this object does not
// count itself.
void ServerMetrics::Render(MetricsText& text, uint64_t nTurnedAway) const {
  using Type = MetricsText::Type;
  text.Family("rfsd_requests_total", "Requests answered, by command and HTTP status code.", Type::kCounter);
  for (size_t i = 0; i < kCommands; ++i) {
    for (int nIndex = 0; nIndex < kStatuses; ++nIndex) {
      uint64_t nCount = m_commands[i].byStatus[static_cast<size_t>(nIndex)].Get();
      // Most pairs of command and code do not occur, so a series is written only once it has a
      // count. The families below write their zeros.
      if (nCount == 0) continue;
      // Turns the slot back into the status code, the reverse of the subtraction in CountRequest.
      std::string strCode = std::to_string(kFirstStatus + nIndex);
      text.Sample("rfsd_requests_total", {{"command", kCommandLabels[i]}, {"code", strCode}}, nCount);
    }
  }
  text.Family("rfsd_request_duration_seconds",
              "Time from a request read in full to its answer made (waits for a worker, the storage and the "
              "password hash included), by command.",
              Type::kHistogram);
  for (size_t i = 0; i < kCommands; ++i) {
    text.Histogram("rfsd_request_duration_seconds", {{"command", kCommandLabels[i]}}, m_commands[i].latency.Read());
  }
  text.Family("rfsd_request_body_bytes_total", "Body bytes of the requests answered, by command.", Type::kCounter);
  for (size_t i = 0; i < kCommands; ++i) {
    text.Sample("rfsd_request_body_bytes_total", {{"command", kCommandLabels[i]}}, m_commands[i].bytesIn.Get());
  }
  text.Family("rfsd_response_body_bytes_total", "Body bytes of the answers, by command.", Type::kCounter);
  for (size_t i = 0; i < kCommands; ++i) {
    text.Sample("rfsd_response_body_bytes_total", {{"command", kCommandLabels[i]}}, m_commands[i].bytesOut.Get());
  }
  text.Family("rfsd_refused_requests_total",
              "Requests and connections refused, by reason (limits, quotas, keys, passwords, throttling).",
              Type::kCounter);
  for (size_t i = 0; i < m_refusals.size(); ++i) {
    uint64_t nCount = m_refusals[i].Get();
    // Only this reason gets the outside count: with 0 counted here and 7 turned away, the sample
    // reads 7.
    if (i == static_cast<size_t>(Refusal::kConnections)) nCount += nTurnedAway;
    // Written at zero too, so that a reason's series exists before its first refusal and that
    // first step shows as an increase.
    text.Sample("rfsd_refused_requests_total", {{"reason", kRefusalLabels[i]}}, nCount);
  }
  text.Family("rfsd_digest_mismatches_total",
              "Stored contents whose SHA-256 no longer matched when read (answered 500, never sent).", Type::kCounter);
  text.Sample("rfsd_digest_mismatches_total", {}, m_digestMismatches.Get());
  text.Family("rfsd_db_commit_duration_seconds",
              "Time of a write transaction from its start to its commit (SQLite: one group commit; "
              "PostgreSQL: one change, after its user's lock).",
              Type::kHistogram);
  // Filled by the store's commit observer. With a file store that is not a Storage nothing feeds
  // it, and the histogram is written without observations.
  text.Histogram("rfsd_db_commit_duration_seconds", {}, m_commitTimes.Read());
  text.Family("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.", Type::kGauge);
  text.Sample("process_start_time_seconds", {}, m_dStartTime);
}

}  // namespace rfsd
