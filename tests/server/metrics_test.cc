// The metrics' text and counters without a server: the strict reader of
// the tests refuses what the format (or rfsd's promise) does not allow, the
// writer's output reads back through it, and counting from many threads
// loses nothing.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics.h"
#include "metrics_text.h"
#include "server_metrics.h"
#include "store_service.h"

namespace rfsd_test {
namespace {

using roamtest::MetricsScrape;

// A correct HELP and TYPE pair. Table entries append their samples to it, so what follows is the
// part under test.
constexpr const char* kHead = "# HELP c_total Things.\n# TYPE c_total counter\n";
constexpr const char* kHistHead = "# HELP h_seconds Times.\n# TYPE h_seconds histogram\n";

// One text the reader must refuse. pszWhat is shown when the text is wrongly accepted.
struct BadText {
  const char* pszWhat;
  std::string strText;
};

class MetricsReaderRefuses : public ::testing::TestWithParam<BadText> {};

TEST_P(MetricsReaderRefuses, TheText) {
  MetricsScrape scrape;
  std::string strError;
  // A refusal must also come with a reason, which the next check asks for.
  EXPECT_FALSE(scrape.Parse(GetParam().strText, &strError)) << GetParam().pszWhat;
  EXPECT_FALSE(strError.empty());
}

// Puts the bucket lines before the _sum and _count lines under a correct histogram head, so that
// an entry can spoil either part on its own.
std::string Hist(const std::string& strBuckets, const std::string& strTail) {
  return std::string(kHistHead) + strBuckets + strTail;
}

// Each entry is meant to break one rule and otherwise be well formed, so it cannot pass for some
// other reason. For example, "fractional bucket" has 1.5 in both the +Inf bucket and _count, so
// the two agree and only the fraction is wrong. Tests are named by index because GoogleTest names
// allow no spaces or signs such as "+". Inserting an entry in the middle therefore renames the
// ones after it.
INSTANTIATE_TEST_SUITE_P(
    Table, MetricsReaderRefuses,
    ::testing::Values(
        BadText{"no final line feed", std::string(kHead) + "c_total 1"},
        BadText{"carriage return", "# HELP c_total Things.\r\n# TYPE c_total counter\nc_total 1\n"},
        BadText{"sample without TYPE", "# HELP c_total Things.\nc_total 1\n"},
        BadText{"sample without HELP", "# TYPE c_total counter\nc_total 1\n"},
        BadText{"TYPE after the sample", "# HELP c_total Things.\nc_total 1\n# TYPE c_total counter\n"},
        BadText{"TYPE twice", std::string(kHead) + "# TYPE c_total counter\nc_total 1\n"},
        BadText{"unknown type", "# HELP c Things.\n# TYPE c meter\nc 1\n"},
        BadText{"bad metric name", "# HELP 1c Things.\n# TYPE 1c counter\n1c 1\n"},
        BadText{"no value", std::string(kHead) + "c_total\n"},
        BadText{"bad value", std::string(kHead) + "c_total one\n"},
        BadText{"hex value", std::string(kHead) + "c_total 0x10\n"},
        BadText{"lower-case inf", std::string(kHead) + "c_total inf\n"},
        BadText{"three fields", std::string(kHead) + "c_total 1 2 3\n"},
        BadText{"bad time stamp", std::string(kHead) + "c_total 1 soon\n"},
        BadText{"negative counter", std::string(kHead) + "c_total -1\n"},
        BadText{"label without quotes", std::string(kHead) + "c_total{a=b} 1\n"},
        BadText{"unterminated label value", std::string(kHead) + "c_total{a=\"b} 1\n"},
        BadText{"unknown escape", std::string(kHead) + "c_total{a=\"\\t\"} 1\n"},
        BadText{"label twice", std::string(kHead) + "c_total{a=\"1\",a=\"2\"} 1\n"},
        BadText{"reserved label", std::string(kHead) + "c_total{__a=\"1\"} 1\n"},
        BadText{"missing comma", std::string(kHead) + "c_total{a=\"1\" b=\"2\"} 1\n"},
        BadText{"series twice", std::string(kHead) + "c_total{a=\"1\"} 1\nc_total{a=\"1\"} 2\n"},
        BadText{
            "family split in two groups",
            std::string(kHead) + "c_total{a=\"1\"} 1\n# HELP g A gauge.\n# TYPE g gauge\ng 1\nc_total{a=\"2\"} 1\n"},
        BadText{"bucket without le", Hist("h_seconds_bucket 1\n", "h_seconds_sum 1\nh_seconds_count 1\n")},
        BadText{"no +Inf bucket", Hist("h_seconds_bucket{le=\"1\"} 1\n", "h_seconds_sum 1\nh_seconds_count 1\n")},
        BadText{"+Inf is not _count", Hist("h_seconds_bucket{le=\"1\"} 1\nh_seconds_bucket{le=\"+Inf\"} 2\n",
                                           "h_seconds_sum 1\nh_seconds_count 3\n")},
        BadText{"buckets falling", Hist("h_seconds_bucket{le=\"1\"} 2\nh_seconds_bucket{le=\"2\"} 1\n"
                                        "h_seconds_bucket{le=\"+Inf\"} 2\n",
                                        "h_seconds_sum 1\nh_seconds_count 2\n")},
        BadText{"bounds not rising", Hist("h_seconds_bucket{le=\"2\"} 1\nh_seconds_bucket{le=\"1\"} 1\n"
                                          "h_seconds_bucket{le=\"+Inf\"} 1\n",
                                          "h_seconds_sum 1\nh_seconds_count 1\n")},
        BadText{"no _sum", Hist("h_seconds_bucket{le=\"+Inf\"} 1\n", "h_seconds_count 1\n")},
        BadText{"no _count", Hist("h_seconds_bucket{le=\"+Inf\"} 1\n", "h_seconds_sum 1\n")},
        BadText{"fractional bucket",
                Hist("h_seconds_bucket{le=\"+Inf\"} 1.5\n", "h_seconds_sum 1\nh_seconds_count 1.5\n")},
        BadText{"bad le", Hist("h_seconds_bucket{le=\"soon\"} 1\nh_seconds_bucket{le=\"+Inf\"} 1\n",
                               "h_seconds_sum 1\nh_seconds_count 1\n")}),
    [](const ::testing::TestParamInfo<BadText>& info) { return "Case" + std::to_string(info.index); });

TEST(MetricsReader, TakesWhatTheFormatAllows) {
  // The unusual but allowed forms in one text: a plain comment, an empty line, an empty label
  // value, a comma after the last label, a time stamp, an exponent and NaN. Two layers of escaping
  // apply. The C++ literal leaves x\\y\"z\n in the text, and the reader has to turn that into x,
  // backslash, y, quote, z and a line feed.
  std::string strText = std::string("# a comment\n\n") + kHead +
                        "c_total{a=\"x\\\\y\\\"z\\n\",b=\"\",} 3 1700000000000\n" +
                        "# HELP g A gauge\\nof two lines.\n# TYPE g gauge\ng -2.5e3\ng{k=\"v\"} NaN\n" + kHistHead +
                        "h_seconds_bucket{le=\"0.5\"} 1\nh_seconds_bucket{le=\"+Inf\"} 2\nh_seconds_sum 1.25\n"
                        "h_seconds_count 2\n";
  MetricsScrape scrape;
  std::string strError;
  ASSERT_TRUE(scrape.Parse(strText, &strError)) << strError;
  EXPECT_EQ(scrape.Value("c_total", {{"a", "x\\y\"z\n"}, {"b", ""}}), 3);
  // -2.5e3 is accepted because g is a gauge; a counter below zero is refused in the table above.
  EXPECT_EQ(scrape.Value("g"), -2500);
  EXPECT_EQ(scrape.Find("g")->help, "A gauge\nof two lines.");
  EXPECT_EQ(scrape.Value("h_seconds_count"), 2);
  // Sum adds the samples as they stand: 1 from the 0.5 bucket and 2 from +Inf. Buckets are
  // cumulative, so 3 is not the number of observations, which is 2.
  EXPECT_EQ(scrape.Sum("h_seconds_bucket"), 3);
}

TEST(MetricsText, WritesWhatTheStrictReaderTakes) {
  rfsd::MetricsText text;
  text.Family("x_total", "Help with \\ and\na line feed.", rfsd::MetricsText::Type::kCounter);
  // Holds the characters that have to be escaped (quote, backslash, line feed) and a closing
  // brace, which must not end the label set while inside quotes.
  std::string strHostile = "a\"b\\c\nd}";
  text.Sample("x_total", {{"name", strHostile}}, uint64_t{7});
  rfsd::DurationHistogram histogram;
  // The three durations land in different places: 0.0001 s in the first bucket (0.0005), 0.02 s in
  // the 0.025 bucket and 100 s only in +Inf. As buckets are cumulative, the counts read 1, then 2,
  // still 2 at 30, and 3 at +Inf.
  histogram.Observe(std::chrono::microseconds(100));
  histogram.Observe(std::chrono::milliseconds(20));
  histogram.Observe(std::chrono::seconds(100));  // above every bound
  text.Family("t_seconds", "Times.", rfsd::MetricsText::Type::kHistogram);
  text.Histogram("t_seconds", {{"command", "c"}}, histogram.Read());

  MetricsScrape scrape;
  std::string strError;
  // The text is shown on failure, since the reader's error alone may not explain what the writer
  // did.
  ASSERT_TRUE(scrape.Parse(text.Text(), &strError)) << strError << "\n" << text.Text();
  EXPECT_EQ(scrape.Value("x_total", {{"name", strHostile}}), 7);
  EXPECT_EQ(scrape.Find("x_total")->help, "Help with \\ and\na line feed.");
  EXPECT_EQ(scrape.Value("t_seconds_bucket", {{"command", "c"}, {"le", "0.0005"}}), 1);
  EXPECT_EQ(scrape.Value("t_seconds_bucket", {{"command", "c"}, {"le", "0.025"}}), 2);
  EXPECT_EQ(scrape.Value("t_seconds_bucket", {{"command", "c"}, {"le", "30"}}), 2);
  EXPECT_EQ(scrape.Value("t_seconds_bucket", {{"command", "c"}, {"le", "+Inf"}}), 3);
  EXPECT_EQ(scrape.Value("t_seconds_count", {{"command", "c"}}), 3);
  // 0.0001 + 0.02 + 100 = 100.0201. It is compared with a tolerance because the sum passes through
  // decimal text and floating point.
  EXPECT_NEAR(*scrape.Value("t_seconds_sum", {{"command", "c"}}), 100.0201, 1e-6);
}

// A duration exactly on a bound falls into that bucket (le: less or equal).
TEST(MetricsText, BoundsAreInclusive) {
  rfsd::DurationHistogram histogram;
  // One millisecond is exactly the second bound, 0.001, so the first bucket stays at 0 and the
  // second already counts it.
  histogram.Observe(std::chrono::milliseconds(1));
  auto snap = histogram.Read();
  EXPECT_EQ(snap.cumulative[0], 0u);  // 0.0005
  EXPECT_EQ(snap.cumulative[1], 1u);  // 0.001
}

// Scrapes while many threads count: every text reads strictly (the +Inf
// bucket is always the count), and nothing counted is lost.
TEST(ServerMetrics, CountsFromManyThreadsWhileScraped) {
  rfsd::ServerMetrics metrics;
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  // Atomic because this thread writes it while the scraper reads it; a plain bool would be a data
  // race.
  std::atomic<bool> bDone{false};
  // Renders and parses over and over while the workers count, so a text that contradicts itself
  // halfway through an update would be caught. An ASSERT here returns from the thread's function
  // only; the test goes on to its joins.
  std::thread scraper([&] {
    while (!bDone) {
      rfsd::MetricsText text;
      // The second argument appears as the refusals for the reason "connections"; the last render
      // passes 4 and reads 4 back.
      metrics.Render(text, 0);
      MetricsScrape scrape;
      std::string strError;
      ASSERT_TRUE(scrape.Parse(text.Text(), &strError)) << strError;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads report 404 and odd ones 200, which makes four of each and so an even split.
        // Durations cycle through 0 to 4999 microseconds to spread over several buckets. The last
        // two numbers are request and response body bytes.
        metrics.CountRequest(rfsd::MetricCommand::kDownload, t % 2 ? 200 : 404, std::chrono::microseconds(i % 5000), 3,
                             5);
        metrics.CountRefusal(rfsd::Refusal::kQuotaBytes);
        metrics.ObserveCommit(std::chrono::microseconds(i));
      }
    });
  }
  // The order matters: the workers finish first, so the scraper runs throughout the counting, and
  // only then is it told to stop. With all threads joined, the render below sees final totals.
  for (std::thread& thread : threads) thread.join();
  bDone = true;
  scraper.join();

  rfsd::MetricsText text;
  metrics.Render(text, 4);
  MetricsScrape scrape;
  std::string strError;
  ASSERT_TRUE(scrape.Parse(text.Text(), &strError)) << strError;
  // 8 threads times 20000 rounds is 160000. The type is double to match what the reader returns,
  // and whole numbers of this size are exact in it.
  const double kAll = kThreads * kEach;
  // Only the command is given, so Sum adds the series of both codes, 80000 for 200 and 80000 for
  // 404.
  EXPECT_EQ(scrape.Sum("rfsd_requests_total", {{"command", "store_file_download"}}), kAll);
  EXPECT_EQ(scrape.Value("rfsd_requests_total", {{"command", "store_file_download"}, {"code", "404"}}), kAll / 2);
  EXPECT_EQ(scrape.Value("rfsd_request_duration_seconds_count", {{"command", "store_file_download"}}), kAll);
  // Three bytes a request give 480000, and five bytes a response give 800000 below. A lost update
  // in either counter would make it fall short.
  EXPECT_EQ(scrape.Value("rfsd_request_body_bytes_total", {{"command", "store_file_download"}}), 3 * kAll);
  EXPECT_EQ(scrape.Value("rfsd_response_body_bytes_total", {{"command", "store_file_download"}}), 5 * kAll);
  EXPECT_EQ(scrape.Value("rfsd_refused_requests_total", {{"reason", "quota_bytes"}}), kAll);
  EXPECT_EQ(scrape.Value("rfsd_refused_requests_total", {{"reason", "connections"}}), 4);
  EXPECT_EQ(scrape.Value("rfsd_db_commit_duration_seconds_count"), kAll);
}

// Statuses outside 100 to 599 are what the layer sends for them: 500.
TEST(ServerMetrics, OddStatusCountsAs500) {
  rfsd::ServerMetrics metrics;
  // One status below the range and one just above it. Both end in the same series, so its value is
  // 2.
  metrics.CountRequest(rfsd::MetricCommand::kOther, 42, {}, 0, 0);
  metrics.CountRequest(rfsd::MetricCommand::kOther, 600, {}, 0, 0);
  rfsd::MetricsText text;
  metrics.Render(text, 0);
  MetricsScrape scrape;
  std::string strError;
  ASSERT_TRUE(scrape.Parse(text.Text(), &strError)) << strError;
  EXPECT_EQ(scrape.Value("rfsd_requests_total", {{"command", "other"}, {"code", "500"}}), 2);
}

TEST(ServerMetrics, CommandOfPath) {
  // Each path is matched as a whole. The test further down with "/../x" appended to a known
  // command gets kOther, so a known beginning is not enough.
  EXPECT_EQ(rfsd::CommandOfPath("/zt/store_file_overwrite_ex"), rfsd::MetricCommand::kOverwrite);
  EXPECT_EQ(rfsd::CommandOfPath("/zt/store_file_version_restore"), rfsd::MetricCommand::kVersionRestore);
  EXPECT_EQ(rfsd::CommandOfPath("/cs/send"), rfsd::MetricCommand::kKey);
  EXPECT_EQ(rfsd::CommandOfPath("/metrics"), rfsd::MetricCommand::kMetrics);
  EXPECT_EQ(rfsd::CommandOfPath("/web/files"), rfsd::MetricCommand::kWeb);
  // A path a client makes up never becomes a label value of its own.
  EXPECT_EQ(rfsd::CommandOfPath("/zt/store_file_download/../x"), rfsd::MetricCommand::kOther);
  EXPECT_STREQ(rfsd::CommandLabel(rfsd::MetricCommand::kDownload), "store_file_download");
  // Every store command is counted under its own path's name.
  for (const rfsd::StoreRoute& route : rfsd::kStoreRoutes) {
    // Goes from path to command to label and back to the path. A route added to kStoreRoutes
    // without a command of its own would come back under another name, such as "other", and fail
    // here.
    EXPECT_EQ(std::string("/zt/") + rfsd::CommandLabel(rfsd::CommandOfPath(route.pszPath)), route.pszPath);
  }
}

}  // namespace
}  // namespace rfsd_test
