/*
 * Reads a metrics page line by line and refuses it at the first broken rule, so a test can then
 * look up samples in data already checked. MetricsScrape::Parse cuts the text into lines and hands
 * them to a Reader, which writes straight into the scrape's family map and keeps what must be
 * remembered across lines: the current and closed groups, names with a HELP, series seen, and
 * histogram progress. Some rules can't be judged until the text has ended, so Finish must run
 * after the last line. On failure the map is emptied.
 */
#include "metrics_text.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

namespace roamtest {

namespace {

// Plain ASCII ranges keep the test independent of the locale. The colon is allowed in metric names
// but not in label names, hence bColon.
bool IsNameStart(char c, bool bColon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (bColon && c == ':');
}
bool IsNameChar(char c, bool bColon) { return IsNameStart(c, bColon) || (c >= '0' && c <= '9'); }

bool IsMetricName(std::string_view str) {
  if (str.empty() || !IsNameStart(str[0], true)) return false;
  for (char c : str) {
    if (!IsNameChar(c, true)) return false;
  }
  return true;
}

bool IsDigits(std::string_view str) {
  if (str.empty()) return false;
  for (char c : str) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A number as the format writes it: decimal with an optional exponent, or
// +Inf, -Inf, NaN (strtod alone would also take hex, "inf" and "nan(...)").
std::optional<double> ParseNumber(std::string_view str) {
  if (str == "+Inf") return HUGE_VAL;
  if (str == "-Inf") return -HUGE_VAL;
  if (str == "NaN") return std::nan("");
  // Walks the text to check its shape before strtod sees it. At least one digit must stand before
  // or after the point, so "5." and ".5" pass and "." does not. "0x10" stops at the x with i = 1
  // of 4 and is refused.
  size_t i = 0;
  if (i < str.size() && (str[i] == '+' || str[i] == '-')) ++i;
  size_t nDigits = 0;
  while (i < str.size() && str[i] >= '0' && str[i] <= '9') ++i, ++nDigits;
  if (i < str.size() && str[i] == '.') {
    ++i;
    while (i < str.size() && str[i] >= '0' && str[i] <= '9') ++i, ++nDigits;
  }
  if (nDigits == 0) return std::nullopt;
  if (i < str.size() && (str[i] == 'e' || str[i] == 'E')) {
    ++i;
    if (i < str.size() && (str[i] == '+' || str[i] == '-')) ++i;
    // IsDigits is false for an empty text, so "1e" and "1e+" are refused here.
    if (!IsDigits(str.substr(i))) return std::nullopt;
    i = str.size();
  }
  if (i != str.size()) return std::nullopt;
  // A string_view need not end in a NUL, which strtod relies on, hence the copy.
  return std::strtod(std::string(str).c_str(), nullptr);
}

class Reader {
 public:
  explicit Reader(std::map<std::string, MetricFamily, std::less<>>& families) : m_families(families) {}

  // Keeps pWhy for Fail, so it must not be null. A line with a space before its '#' is taken as a
  // sample and fails on its name.
  bool Line(std::string_view line, std::string* pWhy) {
    m_pWhy = pWhy;
    if (line.empty()) return true;
    if (line[0] == '#') return Comment(line);
    return Sample(line);
  }
  bool Finish(std::string* pWhy);

 private:
  // Returns false so that a check can record its reason and leave in one statement.
  bool Fail(std::string strWhy) {
    *m_pWhy = std::move(strWhy);
    return false;
  }

  // A family's lines are one group: once another family's begin, it is closed.
  bool Enter(const std::string& strFamily) {
    // With lines of a, then b, then a again, the step to b puts a in m_closed and the third step
    // fails. Blank lines and ordinary comments never get here, so they don't end a group.
    if (strFamily == m_strCurrent) return true;
    if (m_closed.count(strFamily)) return Fail("the lines of " + strFamily + " are not one group");
    if (!m_strCurrent.empty()) m_closed.insert(m_strCurrent);
    m_strCurrent = strFamily;
    return true;
  }

  bool Comment(std::string_view line) {
    bool bHelp = line.rfind("# HELP ", 0) == 0;
    bool bType = line.rfind("# TYPE ", 0) == 0;
    if (!bHelp && !bType) {
      // A keyword without the space after it, as in "# HELP" alone or followed by a tab, is an
      // error rather than an ordinary comment.
      if (line.rfind("# HELP", 0) == 0 || line.rfind("# TYPE", 0) == 0) return Fail("malformed HELP or TYPE");
      return true;  // another comment
    }
    std::string_view rest = line.substr(7);
    size_t nSpace = rest.find(' ');
    std::string strName(rest.substr(0, nSpace));
    if (!IsMetricName(strName)) return Fail("bad metric name in " + std::string(line.substr(0, 6)));
    std::string_view text = nSpace == std::string_view::npos ? std::string_view() : rest.substr(nSpace + 1);
    if (!Enter(strName)) return false;
    // The first HELP or TYPE creates the family, possibly with the other one still missing. Finish
    // catches a family left that way.
    MetricFamily& family = m_families[strName];
    family.name = strName;
    if (!family.samples.empty()) return Fail((bHelp ? "HELP" : "TYPE") + std::string(" after samples of ") + strName);
    if (bHelp) {
      // A set records that HELP was seen, because the help text itself may be empty.
      if (m_help.count(strName)) return Fail("a second HELP for " + strName);
      m_help.insert(strName);
      // With bQuote false, a backslash before a double quote is an unknown escape; it is accepted
      // in label values only.
      return Unescape(text, false, &family.help);
    }
    if (!family.type.empty()) return Fail("a second TYPE for " + strName);
    if (text != "counter" && text != "gauge" && text != "histogram" && text != "summary" && text != "untyped") {
      return Fail("unknown type " + std::string(text));
    }
    family.type = std::string(text);
    return true;
  }

  bool Unescape(std::string_view text, bool bQuote, std::string* pOut) {
    pOut->clear();
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\') {
        *pOut += text[i];
        continue;
      }
      if (++i == text.size()) return Fail("a backslash at the end");
      if (text[i] == '\\') {
        *pOut += '\\';
      } else if (text[i] == 'n') {
        *pOut += '\n';
      } else if (bQuote && text[i] == '"') {
        *pOut += '"';
      } else {
        return Fail(std::string("unknown escape \\") + text[i]);
      }
    }
    return true;
  }

  // {name="value",...} from *pPos; the position after the brace.
  bool Labels(std::string_view line, size_t* pPos, MetricLabelSet* pLabels) {
    // *pPos stands on the opening brace and moves only on success. Both {} and a comma before the
    // closing brace, as in {a="1",}, are accepted, since the loop looks for the brace before it
    // asks for a name.
    size_t i = *pPos + 1;
    for (;;) {
      if (i < line.size() && line[i] == '}') break;
      size_t nStart = i;
      if (i >= line.size() || !IsNameStart(line[i], false)) return Fail("bad label name");
      while (i < line.size() && IsNameChar(line[i], false)) ++i;
      std::string strName(line.substr(nStart, i - nStart));
      if (strName.rfind("__", 0) == 0) return Fail("reserved label name " + strName);
      if (line.substr(i, 2) != "=\"") return Fail("label " + strName + " without =\"value\"");
      i += 2;
      std::string strRaw;
      while (i < line.size() && line[i] != '"') {
        // Copies a backslash together with the character after it, so an escaped quote does not
        // end the value. The pair is kept raw here and resolved by Unescape once the real end is
        // known.
        if (line[i] == '\\' && i + 1 < line.size()) strRaw += line[i++];
        strRaw += line[i++];
      }
      if (i >= line.size()) return Fail("unterminated label value");
      ++i;
      std::string strValue;
      if (!Unescape(strRaw, true, &strValue)) return false;
      // emplace leaves an existing entry alone and reports false, which is how a repeated label
      // name shows.
      if (!pLabels->emplace(strName, strValue).second) return Fail("label " + strName + " twice");
      if (i < line.size() && line[i] == ',') {
        ++i;
        continue;
      }
      if (i < line.size() && line[i] == '}') break;
      return Fail("expected , or } after a label");
    }
    *pPos = i + 1;
    return true;
  }

  // The family a sample name belongs to, by its TYPE.
  MetricFamily* FamilyOf(const std::string& strName) {
    auto it = m_families.find(strName);
    // An exact name wins over a suffix: a counter declared as jobs_count keeps its samples even if
    // a histogram named jobs exists. A histogram's own bare name is not a valid sample name, so it
    // is passed over here.
    if (it != m_families.end() && !it->second.type.empty() && it->second.type != "histogram" &&
        it->second.type != "summary") {
      return &it->second;
    }
    for (const char* pszSuffix : {"_bucket", "_sum", "_count"}) {
      std::string_view suffix(pszSuffix);
      // Using <= makes sure something is left before the suffix; a sample called just "_sum" has
      // no base name.
      if (strName.size() <= suffix.size() ||
          strName.compare(strName.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      auto base = m_families.find(strName.substr(0, strName.size() - suffix.size()));
      if (base != m_families.end() && base->second.type == "histogram") return &base->second;
    }
    return nullptr;
  }

  bool Sample(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && IsNameChar(line[i], true)) ++i;
    std::string strName(line.substr(0, i));
    if (!IsMetricName(strName)) return Fail("bad metric name");
    MetricSample sample;
    sample.name = strName;
    if (i < line.size() && line[i] == '{' && !Labels(line, &i, &sample.labels)) return false;
    // White space must follow the name or the closing brace, so x{a="1"}5 is refused.
    if (i >= line.size() || (line[i] != ' ' && line[i] != '\t')) return Fail("no value after " + strName);
    std::string_view rest = line.substr(i);
    std::vector<std::string_view> fields;
    while (!rest.empty()) {
      size_t nStart = rest.find_first_not_of(" \t");
      if (nStart == std::string_view::npos) break;
      rest = rest.substr(nStart);
      size_t nEnd = rest.find_first_of(" \t");
      fields.push_back(rest.substr(0, nEnd));
      rest = nEnd == std::string_view::npos ? std::string_view() : rest.substr(nEnd);
    }
    // Runs of spaces and tabs count as one separator and trailing ones are ignored, so only real
    // fields are counted.
    if (fields.empty() || fields.size() > 2) return Fail("expected a value and at most a time stamp");
    auto value = ParseNumber(fields[0]);
    if (!value) return Fail("bad value " + std::string(fields[0]));
    if (fields.size() == 2) {
      std::string_view stamp = fields[1];
      // A time stamp may be negative but takes no plus sign or fraction. It is checked and then
      // dropped; MetricSample has no place for it.
      if (!stamp.empty() && stamp[0] == '-') stamp.remove_prefix(1);
      if (!IsDigits(stamp)) return Fail("bad time stamp");
    }
    sample.value = *value;
    MetricFamily* pFamily = FamilyOf(strName);
    if (!pFamily) return Fail("sample " + strName + " of no family with a TYPE");
    // Enter gets the family's name, not the sample's, so that x_bucket, x_sum and x_count belong
    // to the one group x.
    if (!Enter(pFamily->name)) return false;
    if (!m_help.count(pFamily->name)) return Fail("no HELP before the samples of " + pFamily->name);
    std::string strSeries = strName;
    // The label set is a sorted map, so {a="1",b="2"} and {b="2",a="1"} give the same key and
    // count as the same series.
    for (const auto& [strLabel, strValue] : sample.labels) strSeries += "\n" + strLabel + "=" + strValue;
    if (!m_series.insert(strSeries).second) return Fail("series " + strName + " twice");
    // Written as a negated >= because each comparison with NaN is false; a plain < 0 would let NaN
    // through.
    if (pFamily->type == "counter" && !(sample.value >= 0)) return Fail("counter " + strName + " below 0 or NaN");
    if (pFamily->type == "histogram" && !HistogramSample(*pFamily, sample)) return false;
    pFamily->samples.push_back(std::move(sample));
    return true;
  }

  // Per series (its labels without "le"): the bucket bounds rise, the counts
  // do not fall.
  struct Series {
    // Starts below any finite bound, so the first bucket passes the rising test unless its bound
    // is -Inf.
    double dLastBound = -HUGE_VAL;
    double dLastCount = 0;
    std::optional<double> inf, count, sum;
  };

  bool HistogramSample(const MetricFamily& family, const MetricSample& sample) {
    MetricLabelSet labels = sample.labels;
    std::string strSuffix = sample.name.substr(family.name.size());
    std::optional<double> bound;
    if (strSuffix == "_bucket") {
      auto le = labels.find("le");
      if (le == labels.end()) return Fail(sample.name + " without le");
      bound = ParseNumber(le->second);
      if (!bound || std::isnan(*bound)) return Fail("bad le " + le->second);
      // Without le, all buckets of one series share a key with its _sum and _count, which carry no
      // le.
      labels.erase(le);
    } else if (labels.count("le")) {
      return Fail(sample.name + " with le");
    }
    std::string strKey = family.name;
    for (const auto& [strLabel, strValue] : labels) strKey += "\n" + strLabel + "=" + strValue;
    // Whichever of the three kinds comes first creates the entry, and Finish then demands the
    // other two. The _sum leaves before the whole-number check, as it may be negative or a
    // fraction.
    Series& series = m_histograms[strKey];
    if (strSuffix == "_sum") {
      series.sum = sample.value;
      return true;
    }
    if (!(sample.value >= 0) || sample.value != std::floor(sample.value)) {
      return Fail(sample.name + " is not a whole count");
    }
    if (strSuffix == "_count") {
      series.count = sample.value;
      return true;
    }
    if (series.inf) return Fail("a bucket after +Inf in " + family.name);
    // Bounds are compared as numbers, so le="1" followed by le="1.0" is refused although the two
    // are different series by their text. Counts may stay equal: 3, 3, 7 is fine, 3, 2 is not.
    if (!(*bound > series.dLastBound)) return Fail("le bounds not increasing in " + family.name);
    if (sample.value < series.dLastCount) return Fail("a bucket below the one before in " + family.name);
    series.dLastBound = *bound;
    series.dLastCount = sample.value;
    // Only +Inf can arrive here, because -Inf never exceeds dLastBound.
    if (std::isinf(*bound)) series.inf = sample.value;
    return true;
  }

  std::map<std::string, MetricFamily, std::less<>>& m_families;
  std::string* m_pWhy = nullptr;
  std::string m_strCurrent;
  std::set<std::string> m_closed;
  std::set<std::string> m_help;
  std::set<std::string> m_series;
  std::map<std::string, Series> m_histograms;
};

bool Reader::Finish(std::string* pWhy) {
  m_pWhy = pWhy;
  for (const auto& [strName, family] : m_families) {
    if (family.type.empty()) return Fail("no TYPE for " + strName);
    if (!m_help.count(strName)) return Fail("no HELP for " + strName);
  }
  for (const auto& [strKey, series] : m_histograms) {
    // The key is the family name, then a line feed before each label. A metric name can't contain
    // one, so the first marks its end; without labels the whole key is the name.
    std::string strName = strKey.substr(0, strKey.find('\n'));
    if (!series.inf) return Fail("no +Inf bucket in " + strName);
    if (!series.count) return Fail("no _count in " + strName);
    if (!series.sum) return Fail("no _sum in " + strName);
    // Compared at the end because _count may come before or after the buckets. Buckets of 3, 5 and
    // 7 at +Inf need a _count of 7.
    if (*series.inf != *series.count) return Fail("+Inf bucket is not _count in " + strName);
  }
  return true;
}

}  // namespace

bool MetricsScrape::Parse(std::string_view text, std::string* pError) {
  m_families.clear();
  std::string strWhy;
  // Reads strWhy by reference, so the reason must be set before the call. It also drops the
  // families read so far, since Reader fills m_families directly.
  auto Bad = [&](size_t nLine) {
    if (pError) *pError = "line " + std::to_string(nLine) + ": " + strWhy;
    m_families.clear();
    return false;
  };
  if (text.empty() || text.back() != '\n') return (strWhy = "the text does not end with a line feed"), Bad(0);
  if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return (strWhy = "carriage return or NUL in the text"), Bad(0);
  }
  Reader reader(m_families);
  size_t nLine = 0;
  for (size_t nPos = 0; nPos < text.size();) {
    size_t nEnd = text.find('\n', nPos);
    ++nLine;
    if (!reader.Line(text.substr(nPos, nEnd - nPos), &strWhy)) return Bad(nLine);
    nPos = nEnd + 1;
  }
  // A fault found at the end carries the number of the last line, not of the family it names.
  if (!reader.Finish(&strWhy)) return Bad(nLine);
  return true;
}

// The pointer leads into m_families, so the next Parse makes it invalid.
const MetricFamily* MetricsScrape::Find(std::string_view strFamily) const {
  auto it = m_families.find(strFamily);
  return it == m_families.end() ? nullptr : &it->second;
}

// Labels must match in full, and as text: le="1" does not find le="1.0". Parse refuses a repeated
// series, so there is at most one match.
std::optional<double> MetricsScrape::Value(std::string_view strSample, const MetricLabelSet& labels) const {
  for (const auto& [strName, family] : m_families) {
    for (const MetricSample& sample : family.samples) {
      if (sample.name == strSample && sample.labels == labels) return sample.value;
    }
  }
  return std::nullopt;
}

// An empty label set matches each sample of the name. No match gives 0, which looks the same as
// samples that add up to 0; use Value to tell whether one exists.
double MetricsScrape::Sum(std::string_view strSample, const MetricLabelSet& labels) const {
  double dSum = 0;
  for (const auto& [strName, family] : m_families) {
    for (const MetricSample& sample : family.samples) {
      if (sample.name != strSample) continue;
      bool bMatch = true;
      for (const auto& [strLabel, strValue] : labels) {
        auto it = sample.labels.find(strLabel);
        bMatch = bMatch && it != sample.labels.end() && it->second == strValue;
      }
      if (bMatch) dSum += sample.value;
    }
  }
  return dSum;
}

}  // namespace roamtest
