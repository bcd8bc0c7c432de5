#include <gtest/gtest.h>

#include <map>

#include "settings.h"

namespace rfsd {
namespace {

bool Parse(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, Settings* p,
           std::string* pError) {
  return ParseSettings(
      args,
      [&](const char* pszName) {
        auto it = env.find(pszName);
        return it == env.end() ? static_cast<const char*>(nullptr) : it->second.c_str();
      },
      p, pError);
}

TEST(Settings, DefaultsThenVariablesThenFlags) {
  Settings s;
  std::string strError;
  ASSERT_TRUE(Parse({}, {{"HOME", "/home/u"}}, &s, &strError)) << strError;
  EXPECT_EQ(s.strAddr, "127.0.0.1");
  EXPECT_EQ(s.nPort, 8787);
  EXPECT_EQ(s.strDataDir, "/home/u/.local/share/rfsd");
  EXPECT_TRUE(s.hosts.empty());
  EXPECT_EQ(s.nKeyTtl, 7200u);

  const std::map<std::string, std::string> env = {
      {"XDG_DATA_HOME", "/xdg"}, {"RFSD_PORT", "9000"},   {"RFSD_HOSTS", "a:1, b:2,,"},
      {"RFSD_SECRET", "from env secret"}, {"RFSD_MAX_BODY", "100"}, {"RFSD_KEY_TTL", "60"}};
  ASSERT_TRUE(Parse({}, env, &s, &strError)) << strError;
  EXPECT_EQ(s.strDataDir, "/xdg/rfsd");
  EXPECT_EQ(s.nPort, 9000);
  EXPECT_EQ(s.hosts, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(s.strSecret, "from env secret");
  EXPECT_EQ(s.nMaxBody, 100u);
  EXPECT_EQ(s.nKeyTtl, 60u);

  ASSERT_TRUE(Parse({"--port", "0", "--max-body=5", "1234", "--password", "p w"}, env, &s, &strError)) << strError;
  EXPECT_EQ(s.nPort, 0);
  EXPECT_EQ(s.nMaxBody, 5u);
  EXPECT_EQ(s.positional, std::vector<std::string>{"1234"});
  EXPECT_EQ(s.password, "p w");
}

TEST(Settings, LimitsThrottleAndQuotaCommandSettings) {
  Settings s;
  std::string strError;
  ASSERT_TRUE(Parse({}, {}, &s, &strError)) << strError;
  EXPECT_EQ(s.nQuotaBytes, 1u << 30);
  EXPECT_EQ(s.nQuotaFiles, 100000u);
  EXPECT_EQ(s.nCommitBatch, 256u);
  EXPECT_EQ(s.nAuthBackoffMs, 1000u);
  EXPECT_EQ(s.nHashThreads, 2u);
  const std::map<std::string, std::string> env = {{"RFSD_QUOTA_BYTES", "0"},       {"RFSD_QUOTA_FILES", "7"},
                                                  {"RFSD_COMMIT_BATCH", "1"},      {"RFSD_AUTH_BACKOFF_MS", "0"},
                                                  {"RFSD_AUTH_BACKOFF_MAX_MS", "5"}, {"RFSD_AUTH_ADDRESS_ALLOWANCE", "3"},
                                                  {"RFSD_HASH_THREADS", "4"},
                                                  {"RFSD_DATABASE_URL", "host=/run/pg dbname=rfsd"},
                                                  {"RFSD_DB_POOL", "40"}};
  EXPECT_TRUE(s.strDatabaseUrl.empty());
  EXPECT_EQ(s.nDbPool, 16u);
  ASSERT_TRUE(Parse({"--quota-files", "9", "--bytes", "default", "--files", "12", "--password-file", "/p"}, env, &s,
                    &strError))
      << strError;
  EXPECT_EQ(s.nQuotaBytes, 0u);
  EXPECT_EQ(s.nQuotaFiles, 9u);
  EXPECT_EQ(s.nCommitBatch, 1u);
  EXPECT_EQ(s.nAuthBackoffMs, 0u);
  EXPECT_EQ(s.nAuthBackoffMaxMs, 5u);
  EXPECT_EQ(s.nAuthAddressAllowance, 3u);
  EXPECT_EQ(s.nHashThreads, 4u);
  EXPECT_EQ(s.quotaBytes, "default");
  EXPECT_EQ(s.quotaFiles, "12");
  EXPECT_EQ(s.strPasswordFile, "/p");
  EXPECT_EQ(s.strDatabaseUrl, "host=/run/pg dbname=rfsd");
  EXPECT_EQ(s.nDbPool, 40u);
  ASSERT_TRUE(Parse({"--database-url", "postgresql:///other", "--db-pool", "2"}, env, &s, &strError)) << strError;
  EXPECT_EQ(s.strDatabaseUrl, "postgresql:///other");
  EXPECT_EQ(s.nDbPool, 2u);
}

TEST(Settings, VersionLimitsFromVariablesAndFlags) {
  Settings s;
  std::string strError;
  ASSERT_TRUE(Parse({}, {}, &s, &strError)) << strError;
  EXPECT_EQ(s.nVersions, 10u);
  EXPECT_EQ(s.nVersionDays, 30u);
  ASSERT_TRUE(Parse({"--version-days", "0"}, {{"RFSD_VERSIONS", "0"}, {"RFSD_VERSION_DAYS", "7"}}, &s, &strError))
      << strError;
  EXPECT_EQ(s.nVersions, 0u);
  EXPECT_EQ(s.nVersionDays, 0u);
  for (const char* pszBad : {"-1", "100001", "ten", ""}) {
    EXPECT_FALSE(Parse({"--versions", pszBad}, {}, &s, &strError)) << pszBad;
    EXPECT_FALSE(Parse({}, {{"RFSD_VERSION_DAYS", pszBad}}, &s, &strError)) << pszBad;
  }
}

TEST(Settings, WebPageSessionsAndProxy) {
  Settings s;
  std::string strError;
  ASSERT_TRUE(Parse({}, {}, &s, &strError)) << strError;
  EXPECT_EQ(s.nWebSessionIdle, 1800u);
  EXPECT_FALSE(s.bTrustProxy);
  ASSERT_TRUE(
      Parse({"--web-session-idle", "600"}, {{"RFSD_WEB_SESSION_IDLE", "60"}, {"RFSD_TRUST_PROXY", "1"}}, &s, &strError))
      << strError;
  EXPECT_EQ(s.nWebSessionIdle, 600u);
  EXPECT_TRUE(s.bTrustProxy);
  for (const char* pszBad : {"59", "86401", "x", ""}) {
    EXPECT_FALSE(Parse({"--web-session-idle", pszBad}, {}, &s, &strError)) << pszBad;
  }
  for (const char* pszBad : {"yes", "2", ""}) EXPECT_FALSE(Parse({"--trust-proxy", pszBad}, {}, &s, &strError)) << pszBad;
}

TEST(Settings, BadValuesAreRefused) {
  const std::vector<std::vector<std::string>> badArgs = {
      {"--port", "65536"}, {"--port", "-1"}, {"--max-body", "0"}, {"--max-body", "2147483648"},
      {"--key-ttl", "0"},  {"--addr", ""},   {"--nothing", "1"},  {"--port"},
      {"--commit-batch", "0"}, {"--hash-threads", "0"}, {"--quota-bytes", "-1"}, {"--bytes", "lots"},
      {"--files", ""}, {"--auth-backoff-ms", "x"}, {"--password-file", ""}, {"--db-pool", "0"},
      {"--db-pool", "1001"}};
  for (const auto& args : badArgs) {
    Settings s;
    std::string strError;
    EXPECT_FALSE(Parse(args, {}, &s, &strError)) << args[0];
    EXPECT_FALSE(strError.empty());
  }
  Settings s;
  std::string strError;
  EXPECT_FALSE(Parse({}, {{"RFSD_PORT", "http"}}, &s, &strError));
  EXPECT_EQ(strError.rfind("RFSD_PORT: ", 0), 0u) << strError;
}

TEST(Settings, MetricsListenerAndMainPort) {
  Settings s;
  std::string strError;
  ASSERT_TRUE(Parse({}, {}, &s, &strError)) << strError;
  EXPECT_EQ(s.strMetricsAddr, "");  // off by default
  EXPECT_EQ(s.strMetricsOnMainPort, "no");

  ASSERT_TRUE(Parse({"--metrics-on-main-port", "force"},
                    {{"RFSD_METRICS_LISTEN", "10.0.0.5:9100"}, {"RFSD_METRICS_ON_MAIN_PORT", "yes"}}, &s, &strError))
      << strError;
  EXPECT_EQ(s.strMetricsAddr, "10.0.0.5");
  EXPECT_EQ(s.nMetricsPort, 9100);
  EXPECT_EQ(s.strMetricsOnMainPort, "force");
  ASSERT_TRUE(Parse({"--metrics-listen", "[::1]:0"}, {}, &s, &strError)) << strError;
  EXPECT_EQ(s.strMetricsAddr, "::1");
  EXPECT_EQ(s.nMetricsPort, 0);
  // An empty value turns a listener of the environment off.
  ASSERT_TRUE(Parse({"--metrics-listen="}, {{"RFSD_METRICS_LISTEN", "127.0.0.1:9100"}}, &s, &strError)) << strError;
  EXPECT_EQ(s.strMetricsAddr, "");

  for (const char* pszBad : {"9100", ":9100", "127.0.0.1:", "127.0.0.1:65536", "::1:9100", "[::1]9100", "[]:1",
                             "127.0.0.1:x"}) {
    EXPECT_FALSE(Parse({"--metrics-listen", pszBad}, {}, &s, &strError)) << pszBad;
  }
  EXPECT_FALSE(Parse({"--metrics-on-main-port", "on"}, {}, &s, &strError));
  EXPECT_FALSE(Parse({}, {{"RFSD_METRICS_ON_MAIN_PORT", "1"}}, &s, &strError));
}

TEST(Settings, HttpBoundsFromVariablesAndFlags) {
  Settings s;
  std::string strError;
  ASSERT_TRUE(Parse({}, {}, &s, &strError)) << strError;
  EXPECT_EQ(s.limits.nMaxConnections, 10000u);
  EXPECT_EQ(s.limits.nMaxClientConnections, 256u);
  EXPECT_EQ(s.limits.nMaxHeaderBytes, 16384u);
  EXPECT_EQ(s.limits.headTimeout, std::chrono::seconds(10));
  EXPECT_EQ(s.limits.bodyTimeout, std::chrono::seconds(120));
  EXPECT_EQ(s.limits.idleTimeout, std::chrono::seconds(60));

  const std::map<std::string, std::string> env = {{"RFSD_MAX_CONNECTIONS", "50"}, {"RFSD_HEAD_TIMEOUT", "3"},
                                                  {"RFSD_WORKERS", "4"}};
  ASSERT_TRUE(Parse({"--max-client-connections", "7", "--head-timeout", "2", "--max-header-bytes=2048",
                     "--body-timeout", "9", "--idle-timeout", "8", "--io-threads", "2"},
                    env, &s, &strError))
      << strError;
  EXPECT_EQ(s.limits.nMaxConnections, 50u);
  EXPECT_EQ(s.limits.nMaxClientConnections, 7u);
  EXPECT_EQ(s.limits.nMaxHeaderBytes, 2048u);
  EXPECT_EQ(s.limits.headTimeout, std::chrono::seconds(2));  // the flag over the variable
  EXPECT_EQ(s.limits.bodyTimeout, std::chrono::seconds(9));
  EXPECT_EQ(s.limits.idleTimeout, std::chrono::seconds(8));
  EXPECT_EQ(s.limits.nWorkers, 4u);
  EXPECT_EQ(s.limits.nIoThreads, 2u);

  const std::vector<std::vector<std::string>> badArgs = {
      {"--max-connections", "0"}, {"--max-client-connections", "-1"}, {"--max-header-bytes", "100"},
      {"--head-timeout", "0"},    {"--idle-timeout", "1.5"},          {"--io-threads", "0"},
      {"--workers", "100000"}};
  for (const auto& args : badArgs) {
    EXPECT_FALSE(Parse(args, {}, &s, &strError)) << args[0];
    EXPECT_NE(strError.find(args[0].substr(2)), std::string::npos) << strError;
  }
  EXPECT_FALSE(Parse({}, {{"RFSD_IDLE_TIMEOUT", "never"}}, &s, &strError));
  EXPECT_EQ(strError.rfind("RFSD_IDLE_TIMEOUT: ", 0), 0u) << strError;
}

}  // namespace
}  // namespace rfsd
