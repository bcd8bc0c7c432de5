// The real rfsd program: administration, serving, and a restart.
#include <signal.h>
#include <sys/stat.h>

#include "key_service.h"
#include "test_support.h"

namespace rfsd_test {
namespace {

constexpr const char* kOption = "QWERTYUIOPASDFGH";
constexpr uint32_t kWaitMs = 20000;

struct Served {
  std::unique_ptr<ChildProcess> pProcess;
  int nPort = 0;
};

// extra: more arguments for serve.
Served Serve(const std::string& strDataDir, const std::vector<std::string>& extra = {}) {
  Served served;
  served.pProcess = std::make_unique<ChildProcess>();
  ChildOptions options;
  options.vecArgs = {RFSD_BINARY, "serve", "--port", "0", "--data-dir", strDataDir};
  options.vecArgs.insert(options.vecArgs.end(), extra.begin(), extra.end());
  std::string strLine, strError;
  EXPECT_TRUE(served.pProcess->Start(options, &strError)) << strError;
  EXPECT_TRUE(served.pProcess->ReadLine(&strLine, kWaitMs));
  const std::string strPrefix = "listening on 127.0.0.1:";
  EXPECT_EQ(strLine.rfind(strPrefix, 0), 0u) << strLine;
  if (strLine.rfind(strPrefix, 0) == 0) served.nPort = std::stoi(strLine.substr(strPrefix.size()));
  return served;
}

// The exit code of rfsd with args, strStdin on its input and its output
// in *pOut; -1 when it could not start or did not end in time.
int RunRfsd(const std::vector<std::string>& args, const std::string& strStdin, std::string* pOut,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  ChildOptions options;
  options.vecArgs = {RFSD_BINARY};
  options.vecArgs.insert(options.vecArgs.end(), args.begin(), args.end());
  options.vecSetEnv = env;
  options.strStdin = strStdin;
  std::string strError;
  return RunChild(options, kWaitMs, pOut, &strError);
}

std::string FetchKey(httplib::Client& client, uint32_t nUin, const std::string& strPassword) {
  rfsd::KeyRequestFields fields;
  fields.byHeadA = 13;
  fields.dwUin = nUin;
  fields.strNonce = std::string(kOption) + '\0';
  std::string strCredentials = std::to_string(nUin) + ":" + strPassword;
  auto res = client.Post("/cs/send?cmd=2057",
                         httplib::Headers{{"Authorization", BasicAuth(strCredentials)}},
                         rfsd::PackKeyRequest(fields), "application/octet-stream");
  rfsd::KeyResponseFields answer;
  if (!res || !rfsd::UnpackKeyResponse(res->body, &answer) || answer.byResult != 0) return std::string();
  return answer.strPayload;
}

TEST(RfsdBinary, UserCommands) {
  TempDir dir;
  std::string strOut;
  EXPECT_EQ(RunRfsd({"user", "add", "555", "--data-dir", dir.Path()}, "pw from stdin\n", &strOut), 0);
  EXPECT_EQ(strOut, "added user 555\n");
  EXPECT_EQ(RunRfsd({"user", "add", "555", "--data-dir", dir.Path()}, "again\n", &strOut), 1);
  EXPECT_EQ(RunRfsd({"user", "add", "7", "--password", "given", "--data-dir", dir.Path()}, "", &strOut), 0);
  EXPECT_EQ(RunRfsd({"user", "add", "0", "--password", "x", "--data-dir", dir.Path()}, "", &strOut), 1);
  EXPECT_EQ(RunRfsd({"user", "add", "8", "--data-dir", dir.Path()}, "\n", &strOut), 1);  // empty password
  EXPECT_EQ(RunRfsd({"user", "passwd", "9", "--password", "x", "--data-dir", dir.Path()}, "", &strOut), 1);
  EXPECT_EQ(RunRfsd({"user", "list", "--data-dir", dir.Path()}, "", &strOut), 0);
  EXPECT_EQ(strOut, "7\n555\n");
}

TEST(RfsdBinary, AnsweredWritesAndTheSecretSurviveAKill) {
  TempDir dir;
  std::string strOut;
  ASSERT_EQ(RunRfsd({"user", "add", "555", "--data-dir", dir.Path()}, "pw555\n", &strOut), 0);
  ASSERT_EQ(RunRfsd({"user", "passwd", "555", "--data-dir", dir.Path()}, "new pw\n", &strOut), 0);

  std::string strKey;
  {
    // The old password's refusal must not hold the new one back.
    Served served = Serve(dir.Path(), {"--auth-backoff-ms", "0"});
    ASSERT_GT(served.nPort, 0);
    httplib::Client client("127.0.0.1", served.nPort);
    EXPECT_EQ(FetchKey(client, 555, "pw555"), "");
    strKey = FetchKey(client, 555, "new pw");
    ASSERT_FALSE(strKey.empty());
    for (int i = 0; i < 3; ++i) {
      auto res = client.Post(StoreUrl("store_file_overwrite_ex", 555, "/1/save/", ("f" + std::to_string(i)).c_str(),
                                      kOption),
                             KeyHeaders(strKey), "content " + std::to_string(i), "application/octet-stream");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
    }
    // Killed without warning: what was answered must have been committed.
    served.pProcess->Kill();
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Served again = Serve(dir.Path());
  ASSERT_GT(again.nPort, 0);
  httplib::Client client("127.0.0.1", again.nPort);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get(StoreUrl("store_file_download", 555, "/1/save/", ("f" + std::to_string(i)).c_str(), kOption),
                          KeyHeaders(strKey));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "content " + std::to_string(i));
  }
  again.pProcess->Signal(SIGTERM);
  EXPECT_EQ(again.pProcess->Wait(kWaitMs), 0);
}

TEST(RfsdBinary, ServeRefusesBadSettings) {
  TempDir dir;
  std::string strOut;
  const struct {
    const char* pszCase;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"short secret", {"serve", "--port", "0", "--data-dir", dir.Path()}, {{"RFSD_SECRET", "short"}}},
      {"missing secret file", {"serve", "--port", "0", "--data-dir", dir.Path(), "--secret-file", dir.Path() + "/none"}, {}},
      {"bad port", {"serve", "--port", "70000", "--data-dir", dir.Path()}, {}},
      {"bad port variable", {"serve", "--data-dir", dir.Path()}, {{"RFSD_PORT", "x"}}},
      {"unknown flag", {"serve", "--colour", "blue"}, {}},
      {"missing value", {"serve", "--port"}, {}},
      {"unknown command", {"fly"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunRfsd(c.args, "", &strOut, c.env), 1) << c.pszCase;
    EXPECT_EQ(strOut.find("listening"), std::string::npos) << c.pszCase;
  }
}

}  // namespace
}  // namespace rfsd_test
