/*
 * Collects durations in histogram buckets and writes metrics as exposition text. Observe adds to
 * one bucket and the sum; Read turns the separate buckets into cumulative counts, which Histogram
 * writes out through Sample. A caller starts each family with Family and then adds its samples,
 * all appended to one string.
 */
#include "metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace rfsd {

void DurationHistogram::Observe(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero; cast to unsigned for the sum, it would become a huge
  // number.
  int64_t nNanos = std::max<int64_t>(0, duration.count());
  double dSeconds = static_cast<double>(nNanos) / 1e9;
  // Finds the first bound not below the duration: 3 ms passes 0.0025 and stops at 0.005, index 3.
  // A time of 40 s passes all bounds and lands in the extra last bucket.
  size_t nBucket = 0;
  while (nBucket < kBounds.size() && dSeconds > kBounds[nBucket]) ++nBucket;
  m_buckets[nBucket].fetch_add(1, std::memory_order_relaxed);
  m_nSumNanos.fetch_add(static_cast<uint64_t>(nNanos), std::memory_order_relaxed);
}

DurationHistogram::Snapshot DurationHistogram::Read() const {
  Snapshot snap;
  uint64_t nRunning = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    // Buckets holding 2, 0 and 3 read as 2, 2 and 5. Each is loaded once, so later additions
    // cannot make the counts disagree.
    nRunning += m_buckets[i].load(std::memory_order_relaxed);
    snap.cumulative[i] = nRunning;
  }
  snap.nCount = nRunning + m_buckets[kBounds.size()].load(std::memory_order_relaxed);
  // Loaded apart from the buckets, so during recording the sum may be off from the count by
  // observations under way.
  snap.dSumSeconds = static_cast<double>(m_nSumNanos.load(std::memory_order_relaxed)) / 1e9;
  return snap;
}

// Works in one pass, so a backslash added for a quote is not escaped again.
std::string MetricsText::EscapeLabelValue(std::string_view strValue) {
  std::string strOut;
  strOut.reserve(strValue.size());
  for (char c : strValue) {
    if (c == '\\') {
      strOut += "\\\\";
    } else if (c == '"') {
      strOut += "\\\"";
    } else if (c == '\n') {
      strOut += "\\n";
    } else {
      strOut += c;
    }
  }
  return strOut;
}

// Quotes stay as they are, since help text is not written inside quotes.
std::string MetricsText::EscapeHelp(std::string_view strHelp) {
  std::string strOut;
  strOut.reserve(strHelp.size());
  for (char c : strHelp) {
    if (c == '\\') {
      strOut += "\\\\";
    } else if (c == '\n') {
      strOut += "\\n";
    } else {
      strOut += c;
    }
  }
  return strOut;
}

std::string MetricsText::FormatValue(double dValue) {
  // Handled first because to_chars would spell these "nan" and "inf".
  if (std::isnan(dValue)) return "NaN";
  if (std::isinf(dValue)) return dValue > 0 ? "+Inf" : "-Inf";
  // Plain decimals where they stay short ("0.0005", not "5e-04": bucket
  // bounds read as people write them), the exponent form beyond.
  char buf[64];
  double dMagnitude = std::fabs(dValue);
  // Zero is named apart as it lies below 1e-6. The upper limit keeps fixed notation within buf:
  // 1e300 would need 301 digits.
  bool bFixed = dMagnitude == 0 || (dMagnitude >= 1e-6 && dMagnitude < 1e15);
  auto result = bFixed ? std::to_chars(buf, buf + sizeof(buf), dValue, std::chars_format::fixed)
                       : std::to_chars(buf, buf + sizeof(buf), dValue);
  // to_chars adds no terminating zero, so the end pointer gives the length.
  return std::string(buf, result.ptr);
}

void MetricsText::Family(std::string_view strName, std::string_view strHelp, Type eType) {
  // Indexed by Type, so the order must follow that enum.
  static constexpr const char* kTypeNames[] = {"counter", "gauge", "histogram"};
  m_strText.append("# HELP ").append(strName).append(" ").append(EscapeHelp(strHelp)).append("\n");
  m_strText.append("# TYPE ").append(strName).append(" ").append(kTypeNames[static_cast<int>(eType)]).append("\n");
}

void MetricsText::Labels(const MetricLabels& labels) {
  if (labels.empty()) return;
  m_strText += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) m_strText += ',';
    m_strText.append(labels[i].first).append("=\"").append(EscapeLabelValue(labels[i].second)).append("\"");
  }
  m_strText += '}';
}

void MetricsText::Sample(std::string_view strName, const MetricLabels& labels, double dValue) {
  m_strText.append(strName);
  Labels(labels);
  m_strText.append(" ").append(FormatValue(dValue)).append("\n");
}

// Keeps counts exact, where a double would round above 2^53.
void MetricsText::Sample(std::string_view strName, const MetricLabels& labels, uint64_t nValue) {
  m_strText.append(strName);
  Labels(labels);
  m_strText.append(" ").append(std::to_string(nValue)).append("\n");
}

void MetricsText::Histogram(std::string_view strFamily, const MetricLabels& labels,
                            const DurationHistogram::Snapshot& snap) {
  std::string strBucket = std::string(strFamily) + "_bucket";
  MetricLabels withBound = labels;
  // The bound's label comes last and is refilled for each bucket. It only views strBound, so
  // Sample must use it within the same pass.
  withBound.emplace_back("le", "");
  for (size_t i = 0; i <= DurationHistogram::kBounds.size(); ++i) {
    bool bLast = i == DurationHistogram::kBounds.size();
    std::string strBound = bLast ? "+Inf" : FormatValue(DurationHistogram::kBounds[i]);
    withBound.back().second = strBound;
    // The last pass has no entry in kBounds or cumulative; it writes the total as "+Inf", equal to
    // _count below.
    Sample(strBucket, withBound, bLast ? snap.nCount : snap.cumulative[i]);
  }
  Sample(std::string(strFamily) + "_sum", labels, snap.dSumSeconds);
  Sample(std::string(strFamily) + "_count", labels, snap.nCount);
}

}  // namespace rfsd
