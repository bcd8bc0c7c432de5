// The /metrics answer: the counters of ServerMetrics with what is read at
// scrape time (the main port's connections, the storage's commits and the
// totals of its users' files), in the text format of metrics.h.
//
// The totals come from the per-user usage counts (one row per user, read
// on a reader connection, so never behind a commit) and are kept for
// totalsMaxAge, so that frequent scrapes do not read them each time; when
// they cannot be read, their samples are left out and rfsd_db_up says 0.
//
// Answer may be called from any thread; m_mtx guards the kept totals (a
// second scrape waits for a read in progress instead of starting one).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "file_store.h"
#include "http/http_server.h"
#include "platform/thread_annotations.h"
#include "server_metrics.h"

namespace rfsd {

constexpr const char* kMetricsPath = "/metrics";

class MetricsService {
 public:
  // pStorage may be null (no storage samples); the others must be set. All
  // outlive the service.
  MetricsService(const ServerMetrics& metrics, const HttpServer& mainHttp, Storage* pStorage,
                 std::chrono::milliseconds totalsMaxAge);

  // 200 with the text for GET and HEAD, 405 for other methods.
  HttpResponse Answer(const HttpRequest& request);
  std::string Render();

 private:
  void RenderStorage(MetricsText& text);
  std::optional<StoreTotals> Totals();

  const ServerMetrics& m_metrics;
  const HttpServer& m_mainHttp;
  Storage* const m_pStorage;
  const std::chrono::milliseconds m_totalsMaxAge;

  platform::Mutex m_mtx;
  std::optional<StoreTotals> m_totals GUARDED_BY(m_mtx);
  std::chrono::steady_clock::time_point m_tTotals GUARDED_BY(m_mtx);  // when m_totals was read
};

}  // namespace rfsd
