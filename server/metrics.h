// The building blocks of rfsd's /metrics: a counter, a histogram of
// durations, and the writer of the text exposition format (version 0.0.4)
// that monitoring systems scrape.
//
// Counters and histograms are lock-free (relaxed atomics): any thread
// records at any rate, and a scrape reads them while they move. A
// histogram's snapshot cumulates the buckets it read, and its count is
// their sum, so that the "+Inf" bucket equals _count and the buckets never
// decrease, as the format requires, whatever runs meanwhile.
//
// MetricsText is a plain value: one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rfsd {

class Counter {
 public:
  void Add(uint64_t nValue = 1) { m_nValue.fetch_add(nValue, std::memory_order_relaxed); }
  uint64_t Get() const { return m_nValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> m_nValue{0};
};

// Durations in seconds, in buckets from half a millisecond to 30 s (a
// request's or a commit's time: a sync takes milliseconds, a slow disk or a
// wait for the database seconds).
class DurationHistogram {
 public:
  static constexpr std::array<double, 15> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,   0.5,   1,      2.5,   5,    10,    30};

  struct Snapshot {
    std::array<uint64_t, kBounds.size()> cumulative{};  // observations <= each bound
    uint64_t nCount = 0;                                // all of them (the +Inf bucket)
    double dSumSeconds = 0;
  };

  void Observe(std::chrono::nanoseconds duration);
  Snapshot Read() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> m_buckets{};  // the last: above every bound
  std::atomic<uint64_t> m_nSumNanos{0};
};

// Label names and values of one sample, in the order written.
using MetricLabels = std::vector<std::pair<std::string_view, std::string_view>>;

class MetricsText {
 public:
  enum class Type { kCounter, kGauge, kHistogram };

  // Starts a family: its HELP and TYPE lines. Its samples follow at once.
  void Family(std::string_view strName, std::string_view strHelp, Type eType);
  void Sample(std::string_view strName, const MetricLabels& labels, double dValue);
  void Sample(std::string_view strName, const MetricLabels& labels, uint64_t nValue);
  // The _bucket, _sum and _count samples of one histogram series.
  void Histogram(std::string_view strFamily, const MetricLabels& labels, const DurationHistogram::Snapshot& snap);

  const std::string& Text() const { return m_strText; }
  std::string Take() { return std::move(m_strText); }

  // Backslash, double quote and line feed as \\, \" and \n.
  static std::string EscapeLabelValue(std::string_view strValue);
  // Backslash and line feed as \\ and \n.
  static std::string EscapeHelp(std::string_view strHelp);
  // The shortest text that reads back as dValue; "+Inf", "-Inf", "NaN".
  static std::string FormatValue(double dValue);

 private:
  void Labels(const MetricLabels& labels);

  std::string m_strText;
};

// The content type of the text format.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace rfsd
