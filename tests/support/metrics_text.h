// A strict reader of the metrics text exposition format (version 0.0.4),
// for tests that scrape /metrics. Beyond the format's own rules (names,
// label syntax and escapes, numbers, one group of lines per family, TYPE
// before the first sample, no series twice) it asks what rfsd promises:
// every family has HELP and TYPE before its samples, counters are not
// negative, and each histogram series has increasing "le" bounds with
// buckets that never decrease, a "+Inf" bucket equal to its _count, and a
// _sum. Blank lines and other comments are taken, as the format allows.
//
// A plain value: one thread at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roamtest {

using MetricLabelSet = std::map<std::string, std::string>;

struct MetricSample {
  std::string name;  // as written (a histogram's with its suffix)
  MetricLabelSet labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string type;  // counter, gauge, histogram, summary or untyped
  std::string help;  // unescaped
  std::vector<MetricSample> samples;
};

class MetricsScrape {
 public:
  // False with the line number and what is wrong in *pError.
  bool Parse(std::string_view text, std::string* pError);

  const MetricFamily* Find(std::string_view strFamily) const;
  // The sample of exactly these labels, nullopt when there is none.
  std::optional<double> Value(std::string_view strSample, const MetricLabelSet& labels = {}) const;
  // The sum of the samples of that name whose labels include these.
  double Sum(std::string_view strSample, const MetricLabelSet& labels = {}) const;

  const std::map<std::string, MetricFamily, std::less<>>& Families() const { return m_families; }

 private:
  std::map<std::string, MetricFamily, std::less<>> m_families;
};

}  // namespace roamtest
