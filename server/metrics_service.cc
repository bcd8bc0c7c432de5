/*
 * Builds the metrics text afresh for each scrape. Answer sorts out the method, then Render fills a
 * local MetricsText with the server's counters, the connection figures and, when there is a
 * storage, what RenderStorage adds. The storage's commit figures are asked for every time, while
 * its totals go through the cache in Totals, the one piece of state here that changes after
 * construction.
 */
#include "metrics_service.h"

#include "service_context.h"

namespace rfsd {

MetricsService::MetricsService(const ServerMetrics& metrics, const HttpServer& mainHttp, Storage* pStorage,
                               std::chrono::milliseconds totalsMaxAge)
    : m_metrics(metrics), m_mainHttp(mainHttp), m_pStorage(pStorage), m_totalsMaxAge(totalsMaxAge) {}

HttpResponse MetricsService::Answer(const HttpRequest& request) {
  HttpResponse response;
  if (request.method != "GET" && request.method != "HEAD") {
    response.headers.Set("Allow", "GET, HEAD");
    Refuse(response, 405, "use GET");
    return response;
  }
  // Qualified because inside this class a plain Answer finds the member, which hides the free
  // function.
  rfsd::Answer(response, 200, Render(), kMetricsContentType);
  response.headers.Set("Cache-Control", "no-store");
  return response;
}

std::string MetricsService::Render() {
  using Type = MetricsText::Type;
  MetricsText text;
  m_metrics.Render(text, m_mainHttp.TurnedAwayConnections());
  text.Family("rfsd_open_connections", "Client connections open now on the store's port.", Type::kGauge);
  text.Sample("rfsd_open_connections", {}, static_cast<uint64_t>(m_mainHttp.OpenConnections()));
  text.Family("rfsd_accepted_connections_total", "Client connections taken on the store's port.", Type::kCounter);
  text.Sample("rfsd_accepted_connections_total", {}, m_mainHttp.AcceptedConnections());
  if (m_pStorage) RenderStorage(text);
  return text.Take();
}

void MetricsService::RenderStorage(MetricsText& text) {
  using Type = MetricsText::Type;
  StoreStats stats = m_pStorage->GetStats();
  text.Family("rfsd_db_commits_total", "Write transactions committed.", Type::kCounter);
  text.Sample("rfsd_db_commits_total", {}, stats.nCommits);
  text.Family("rfsd_db_committed_changes_total",
              "Uploads, deletes and restores committed (SQLite commits many at once).", Type::kCounter);
  text.Sample("rfsd_db_committed_changes_total", {}, stats.nChanges);
  text.Family("rfsd_db_queued_changes", "Changes waiting for the SQLite writer now (0 on PostgreSQL).", Type::kGauge);
  text.Sample("rfsd_db_queued_changes", {}, static_cast<uint64_t>(stats.nQueued));

  std::optional<StoreTotals> totals = Totals();
  text.Family("rfsd_db_up", "1 when the storage answered the last read of the totals below, else 0.", Type::kGauge);
  // A cached success counts too: with totalsMaxAge at 10 s, a database lost 3 s after the read
  // still shows 1 for the next 7 s.
  text.Sample("rfsd_db_up", {}, uint64_t{totals ? 1u : 0u});
  if (!totals) return;
  text.Family("rfsd_users", "Users of the store.", Type::kGauge);
  text.Sample("rfsd_users", {}, totals->nUsers);
  text.Family("rfsd_stored_files", "Files stored, of every user.", Type::kGauge);
  text.Sample("rfsd_stored_files", {}, totals->nFiles);
  text.Family("rfsd_stored_bytes", "Bytes of the current contents of every user's files.", Type::kGauge);
  text.Sample("rfsd_stored_bytes", {}, totals->nBytes);
  text.Family("rfsd_stored_version_bytes", "Bytes of the kept versions of every user's files.", Type::kGauge);
  text.Sample("rfsd_stored_version_bytes", {}, totals->nVersionBytes);
}

std::optional<StoreTotals> MetricsService::Totals() {
  platform::MutexLock lock(m_mtx);
  auto tNow = std::chrono::steady_clock::now();
  // The clock is read after the lock is taken, so a scrape that waited judges the totals the other
  // one just read. The comparison is strict, so a max age of 0 reads them every time.
  if (m_totals && tNow - m_tTotals < m_totalsMaxAge) return m_totals;
  StoreTotals totals;
  if (m_pStorage->GetTotals(&totals) != StoreResult::kOk) {
    // A failure is not kept: with m_totals empty, the next scrape asks the storage again at once.
    m_totals.reset();
    return std::nullopt;
  }
  m_totals = totals;
  // Stamped with the time before the read, so a slow read makes the totals expire sooner, not
  // later.
  m_tTotals = tNow;
  return m_totals;
}

}  // namespace rfsd
