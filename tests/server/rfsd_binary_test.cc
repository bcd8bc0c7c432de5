// The real rfsd program: administration, serving, and a restart.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "key_service.h"
#include "metrics_text.h"
#include "pg_cluster.h"
#include "test_support.h"

namespace rfsd_test {
namespace {

// FetchKey asks for a key with this value and the store URLs carry it too, so a key from one fits
// the other.
constexpr const char* kOption = "QWERTYUIOPASDFGH";
// Bounds each single wait on a child process, so a hanging server fails a test and does not block
// the run.
constexpr uint32_t kWaitMs = 20000;

// A port of 0 means the server never announced itself, which is why callers assert nPort > 0
// before they connect.
struct Served {
  std::unique_ptr<ChildProcess> pProcess;
  int nPort = 0;
};

// extra: more arguments for serve.
Served Serve(const std::string& strDataDir, const std::vector<std::string>& extra = {}) {
  Served served;
  served.pProcess = std::make_unique<ChildProcess>();
  ChildOptions options;
  // Port 0 lets the kernel pick a free port, so tests can run side by side; the real number is
  // read from the server's first output line.
  options.vecArgs = {RFSD_BINARY, "serve", "--port", "0", "--data-dir", strDataDir};
  options.vecArgs.insert(options.vecArgs.end(), extra.begin(), extra.end());
  std::string strLine, strError;
  // These are EXPECTs because ASSERT macros only work in functions returning void. A failure here
  // is recorded but the function still returns, so the caller must look at nPort.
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
            const std::vector<std::pair<std::string, std::string>>& env = {}, bool bWithStderr = false) {
  ChildOptions options;
  // Off by default, so tests can compare *pOut exactly with what the command prints; those that
  // look for error messages turn it on.
  options.bStderrToStdout = bWithStderr;
  options.vecArgs = {RFSD_BINARY};
  options.vecArgs.insert(options.vecArgs.end(), args.begin(), args.end());
  options.vecSetEnv = env;
  options.strStdin = strStdin;
  std::string strError;
  return RunChild(options, kWaitMs, pOut, &strError);
}

// Asks the server for a key with name and password and gives the key's text. A failed connection,
// an answer that cannot be unpacked and a refusal all give an empty string, so a test that expects
// a refusal should also show that the server answers otherwise.
std::string FetchKey(httplib::Client& client, uint32_t nUin, const std::string& strPassword) {
  rfsd::KeyRequestFields fields;
  fields.byHeadA = 13;
  fields.dwUin = nUin;
  // The terminating zero is added by hand, since building a std::string from kOption stops before
  // it: 16 characters become 17 bytes.
  fields.strNonce = std::string(kOption) + '\0';
  std::string strCredentials = std::to_string(nUin) + ":" + strPassword;
  auto res = client.Post("/cs/send?cmd=2057",
                         httplib::Headers{{"Authorization", BasicAuth(strCredentials)}},
                         rfsd::PackKeyRequest(fields), "application/octet-stream");
  rfsd::KeyResponseFields answer;
  // The order matters: res must be tested before its body is read, and byResult only means
  // something once the unpacking has succeeded.
  if (!res || !rfsd::UnpackKeyResponse(res->body, &answer) || answer.byResult != 0) return std::string();
  return answer.strPayload;
}

// Goes through the exit codes of the user commands: 0 for done, 1 for a request that was
// understood but refused, such as an existing or unknown user, and 2 for arguments that are not
// valid, such as user number 0.
TEST(RfsdBinary, UserCommands) {
  TempDir dir;
  std::string strOut;
  ASSERT_EQ(RunRfsd({"init", "--data-dir", dir.Path()}, "", &strOut), 0);
  EXPECT_EQ(RunRfsd({"user", "add", "555", "--data-dir", dir.Path()}, "pw from stdin\n", &strOut), 0);
  EXPECT_EQ(strOut, "added user 555\n");
  EXPECT_EQ(RunRfsd({"user", "add", "555", "--data-dir", dir.Path()}, "again\n", &strOut), 1);
  EXPECT_EQ(RunRfsd({"user", "add", "7", "--password", "given", "--data-dir", dir.Path()}, "", &strOut), 0);
  EXPECT_EQ(RunRfsd({"user", "add", "0", "--password", "x", "--data-dir", dir.Path()}, "", &strOut), 2);
  EXPECT_EQ(RunRfsd({"user", "add", "8", "--data-dir", dir.Path()}, "\n", &strOut), 1);  // empty password
  EXPECT_EQ(RunRfsd({"user", "passwd", "9", "--password", "x", "--data-dir", dir.Path()}, "", &strOut), 1);
  EXPECT_EQ(RunRfsd({"user", "list", "--data-dir", dir.Path()}, "", &strOut), 0);
  // The list is in numeric order: 7 comes first although it was added later and would sort after
  // 555 as text. User 8 is absent, so the refused empty password left no user behind.
  EXPECT_EQ(strOut, "7\n555\n");
}

TEST(RfsdBinary, AnsweredWritesAndTheSecretSurviveAKill) {
  TempDir dir;
  std::string strOut;
  ASSERT_EQ(RunRfsd({"init", "--data-dir", dir.Path()}, "", &strOut), 0);
  ASSERT_EQ(RunRfsd({"user", "add", "555", "--data-dir", dir.Path()}, "pw555\n", &strOut), 0);
  // The password is changed before the server starts, so the logins below show that the changed
  // password is what counts, and that the line end on standard input is not part of it.
  ASSERT_EQ(RunRfsd({"user", "passwd", "555", "--data-dir", dir.Path()}, "new pw\n", &strOut), 0);

  std::string strKey;
  {
    // The old password's refusal must not hold the new one back.
    Served served = Serve(dir.Path(), {"--auth-backoff-ms", "0"});
    ASSERT_GT(served.nPort, 0);
    httplib::Client client("127.0.0.1", served.nPort);
    // The refusal is followed at once by a login that must work on the same server, which tells a
    // wrong password apart from a server that refuses everyone.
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
  // No secret was given to the server, so it keeps one in the data folder. The file must be there
  // after the kill and be readable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Starts on the same folder as the killed server, so it has to recover the database as the kill
  // left it.
  Served again = Serve(dir.Path());
  ASSERT_GT(again.nPort, 0);
  httplib::Client client("127.0.0.1", again.nPort);
  for (int i = 0; i < 3; ++i) {
    // strKey was issued by the killed process. That it still opens the store shows that the secret
    // was kept and not made anew at the start.
    auto res = client.Get(StoreUrl("store_file_download", 555, "/1/save/", ("f" + std::to_string(i)).c_str(), kOption),
                          KeyHeaders(strKey));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "content " + std::to_string(i));
  }
  again.pProcess->Signal(SIGTERM);
  EXPECT_EQ(again.pProcess->Wait(kWaitMs), 0);
}

// Each case must end by itself with its exit code. A value that cannot be taken from the command
// line gives 2, and settings refused after that give 1: port 70000 as a flag is a 2, while a bad
// RFSD_PORT is a 1.
TEST(RfsdBinary, ServeRefusesBadSettings) {
  TempDir dir;
  std::string strOut;
  const struct {
    const char* pszCase;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int nExit;  // 2: a usage error
  } cases[] = {
      {"short secret", {"serve", "--port", "0", "--data-dir", dir.Path()}, {{"RFSD_SECRET", "short"}}, 1},
      {"missing secret file", {"serve", "--port", "0", "--data-dir", dir.Path(), "--secret-file", dir.Path() + "/none"}, {}, 1},
      {"bad port", {"serve", "--port", "70000", "--data-dir", dir.Path()}, {}, 2},
      {"bad port variable", {"serve", "--data-dir", dir.Path()}, {{"RFSD_PORT", "x"}}, 1},
      {"unknown flag", {"serve", "--colour", "blue"}, {}, 2},
      {"missing value", {"serve", "--port"}, {}, 2},
      {"unknown command", {"fly"}, {}, 2},
      {"metrics on a public main port", {"serve", "--port", "0", "--addr", "0.0.0.0", "--data-dir", dir.Path(),
                                          "--metrics-on-main-port", "yes"}, {}, 1},
      {"bad metrics listener", {"serve", "--port", "0", "--data-dir", dir.Path()}, {{"RFSD_METRICS_LISTEN", "9100"}}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunRfsd(c.args, "", &strOut, c.env), c.nExit) << c.pszCase;
    // The exit code alone would not show that the server had opened its port before it gave up;
    // the missing line does.
    EXPECT_EQ(strOut.find("listening"), std::string::npos) << c.pszCase;
  }
}

// /metrics only where set: on the listener of its own, which serve names
// after the line callers wait for; never on the store's port by default.
TEST(RfsdBinary, MetricsOnTheirOwnListenerOnly) {
  TempDir dir;
  // Both listeners take a free port, so the number of the second one is also read from the output.
  Served served = Serve(dir.Path(), {"--metrics-listen", "127.0.0.1:0"});
  ASSERT_GT(served.nPort, 0);
  std::string strLine;
  // Serve has already taken the first output line, so this reads the second one.
  ASSERT_TRUE(served.pProcess->ReadLine(&strLine, kWaitMs));
  const std::string strPrefix = "metrics on 127.0.0.1:";
  ASSERT_EQ(strLine.rfind(strPrefix, 0), 0u) << strLine;
  int nMetricsPort = std::stoi(strLine.substr(strPrefix.size()));

  httplib::Client store("127.0.0.1", served.nPort);
  // This request must come before the scrape, because the counters checked below are expected to
  // hold exactly this one refusal.
  auto main = store.Get("/metrics");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->status, 404);
  httplib::Client monitor("127.0.0.1", nMetricsPort);
  auto res = monitor.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  roamtest::MetricsScrape scrape;
  std::string strError;
  ASSERT_TRUE(scrape.Parse(res->body, &strError)) << strError;
  // The store port's /metrics was refused as an unknown command.
  EXPECT_EQ(scrape.Value("rfsd_requests_total", {{"command", "metrics"}, {"code", "404"}}), 1);
  EXPECT_EQ(scrape.Value("rfsd_refused_requests_total", {{"reason", "unknown_command"}}), 1);
  EXPECT_EQ(scrape.Value("rfsd_db_up"), 1);
  served.pProcess->Signal(SIGTERM);
  EXPECT_EQ(served.pProcess->Wait(kWaitMs), 0);
}

// Gives 0 for a path that cannot be read, so comparing with 0600 or 0700 also fails when the file
// is missing. The mask keeps the setuid, setgid and sticky bits, and a stray one of those would
// show as well.
mode_t ModeOf(const std::string& strPath) {
  struct stat st {};
  return ::stat(strPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void WriteText(const std::string& strPath, const std::string& strText, mode_t nMode) {
  // The stream is a temporary that is closed at the end of this statement, so the text is on file
  // before the mode changes. The mode is set by chmod because the umask would cut bits from a mode
  // given at creation, and because the file may already exist.
  std::ofstream(strPath) << strText;
  ::chmod(strPath.c_str(), nMode);
}

// Sets the process's umask for its lifetime (children inherit it).
class ScopedUmask {
 public:
  // umask sets the new mask and returns the one before, so there is no separate read. It belongs
  // to the whole process, so no other thread should be creating files meanwhile.
  explicit ScopedUmask(mode_t nMask) : m_nOld(::umask(nMask)) {}
  ~ScopedUmask() { ::umask(m_nOld); }

 private:
  mode_t m_nOld;
};

// With umask 0 nothing is taken from the modes a program asks for, so files come out private only
// if rfsd sees to it itself. The third case loosens the modes after the store is made, so there
// the server has to tighten what it finds.
TEST(RfsdBinary, DataFolderAndItsFilesArePrivateWhateverTheUmask) {
  const struct {
    const char* pszCase;
    mode_t nUmask;
    bool bFolderBefore;  // the folder exists (0755, with a 0644 database) before
  } cases[] = {
      {"new folder, umask 0", 0, false},
      {"new folder, umask 022", 022, false},
      {"existing 0755 folder and 0644 database, umask 0", 0, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string strData = dir.Path() + "/data";
    // Created inside the loop, so the old mask is back before the next case sets its own.
    ScopedUmask mask(c.nUmask);
    std::string strOut;
    if (c.bFolderBefore) {
      ASSERT_EQ(::mkdir(strData.c_str(), 0755), 0);
      ASSERT_EQ(RunRfsd({"init", "--data-dir", strData}, "", &strOut), 0);
      ASSERT_EQ(RunRfsd({"user", "add", "5", "--password", "pw", "--data-dir", strData}, "", &strOut), 0);
      ::chmod(strData.c_str(), 0755);
      ::chmod((strData + "/rfsd.db").c_str(), 0644);
    } else {
      ASSERT_EQ(RunRfsd({"init", "--data-dir", strData}, "", &strOut), 0);
      ASSERT_EQ(RunRfsd({"user", "add", "5", "--password", "pw", "--data-dir", strData}, "", &strOut), 0);
    }
    Served served = Serve(strData);
    ASSERT_GT(served.nPort, 0) << c.pszCase;
    httplib::Client client("127.0.0.1", served.nPort);
    std::string strKey = FetchKey(client, 5, "pw");
    // The upload makes the server write to its database, so that the files listed below exist when
    // their modes are read.
    auto res = client.Post(StoreUrl("store_file_overwrite_ex", 5, "/1/", "f", kOption), KeyHeaders(strKey), "data",
                           "application/octet-stream");
    ASSERT_TRUE(res) << c.pszCase;
    EXPECT_EQ(res->status, 200) << c.pszCase;
    EXPECT_EQ(ModeOf(strData), 0700u) << c.pszCase;
    // Checked while the server still runs, since SQLite removes the -wal and -shm files when the
    // last connection closes cleanly.
    for (const char* pszFile : {"rfsd.db", "rfsd.db-wal", "rfsd.db-shm", "rfsd.db-turnstile", "rfsd.db-reserve",
                                "secret"}) {
      EXPECT_EQ(ModeOf(strData + "/" + pszFile), 0600u) << c.pszCase << ": " << pszFile;
    }
    served.pProcess->Signal(SIGTERM);
    EXPECT_EQ(served.pProcess->Wait(kWaitMs), 0) << c.pszCase;
  }
}

// Each case writes its file with the mode under test and runs one command that reads it. The modes
// cover the group alone (0660), others alone (0604) and both (0644), so a check that looked at
// only one of them would fail a case.
TEST(RfsdBinary, SecretOrPasswordFilesOthersMayReadAreRefused) {
  TempDir dir;
  std::string strData = dir.Path() + "/data";
  std::string strSecret = dir.Path() + "/secret.txt";
  std::string strPassword = dir.Path() + "/password.txt";
  const struct {
    const char* pszCase;
    // Points at the path strings above, so the loop can write the file and also look for its name
    // in the error message.
    const std::string* pFile;
    const char* pszContent;
    mode_t nMode;
    std::vector<std::string> args;
    int nExit;
  } cases[] = {
      {"password file 0644", &strPassword, "pw\n", 0644,
       {"user", "add", "5", "--password-file", strPassword, "--data-dir", strData}, 1},
      {"password file 0660", &strPassword, "pw\n", 0660,
       {"user", "add", "5", "--password-file", strPassword, "--data-dir", strData}, 1},
      {"password file 0600", &strPassword, "pw\n", 0600,
       {"user", "add", "5", "--password-file", strPassword, "--data-dir", strData}, 0},
      {"secret file 0644", &strSecret, "a secret long enough to sign keys", 0644,
       {"serve", "--port", "0", "--data-dir", strData, "--secret-file", strSecret}, 1},
      {"secret file 0604", &strSecret, "a secret long enough to sign keys", 0604,
       {"serve", "--port", "0", "--data-dir", strData, "--secret-file", strSecret}, 1},
  };
  std::string strInit;
  ASSERT_EQ(RunRfsd({"init", "--data-dir", strData}, "", &strInit), 0);
  // The order of the cases matters: the 0600 case can only add user 5 if the two before it did
  // not, as adding an existing user gives 1.
  for (const auto& c : cases) {
    WriteText(*c.pFile, c.pszContent, c.nMode);
    std::string strOut;
    EXPECT_EQ(RunRfsd(c.args, "", &strOut, {}, true), c.nExit) << c.pszCase << ": " << strOut;
    if (c.nExit == 0) continue;
    // A refusal must name the file and the command that mends it, so the administrator can act on
    // the message alone.
    EXPECT_NE(strOut.find(*c.pFile), std::string::npos) << c.pszCase << ": " << strOut;
    EXPECT_NE(strOut.find("chmod 600 " + *c.pFile), std::string::npos) << c.pszCase << ": " << strOut;
    EXPECT_EQ(strOut.find("listening"), std::string::npos) << c.pszCase;
  }
  // Once private, the secret is taken; the password file's first line was
  // the password.
  ::chmod(strSecret.c_str(), 0600);
  // The file still holds the secret from the last case, and only its mode has changed, so the
  // earlier refusals came from the mode and not from the content.
  Served again = Serve(strData, {"--secret-file", strSecret});
  ASSERT_GT(again.nPort, 0);
  httplib::Client client("127.0.0.1", again.nPort);
  // A login with "pw" works although the file held "pw" and a line end, so the line end was not
  // taken into the password.
  EXPECT_FALSE(FetchKey(client, 5, "pw").empty());
  again.pProcess->Signal(SIGTERM);
  EXPECT_EQ(again.pProcess->Wait(kWaitMs), 0);
}

// The administrator's commands change a running server's users at once:
// keys are refused right after "user revoke-keys" or "user passwd", also
// while uploads flood the server (no "database is locked"); quotas are set
// and shown.
TEST(RfsdBinary, UserCommandsTakeEffectAtOnceWhileUploadsFlood) {
  TempDir dir;
  std::string strOut;
  ASSERT_EQ(RunRfsd({"init", "--data-dir", dir.Path()}, "", &strOut), 0);
  ASSERT_EQ(RunRfsd({"user", "add", "5", "--password", "pw5", "--data-dir", dir.Path()}, "", &strOut), 0);
  ASSERT_EQ(RunRfsd({"user", "add", "6", "--password", "pw6", "--data-dir", dir.Path()}, "", &strOut), 0);
  Served served = Serve(dir.Path(), {"--auth-backoff-ms", "0"});
  ASSERT_GT(served.nPort, 0);
  httplib::Client client("127.0.0.1", served.nPort);
  std::string strKey5 = FetchKey(client, 5, "pw5");
  std::string strKey6 = FetchKey(client, 6, "pw6");
  ASSERT_FALSE(strKey5.empty());
  // Uploads 4096 bytes and gives the status, or -1 when no answer came, which matches none of the
  // expected codes. The client is a parameter so that each flood thread can use a connection of
  // its own.
  auto Put = [&](httplib::Client& c, uint32_t nUin, const std::string& strName, const std::string& strKey) {
    auto res = c.Post(StoreUrl("store_file_overwrite_ex", nUin, "/1/", strName.c_str(), kOption), KeyHeaders(strKey),
                      std::string(4096, 'x'), "application/octet-stream");
    return res ? res->status : -1;
  };

  std::atomic<bool> bFlood{true};
  std::atomic<int> nFloodFailures{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the rest
    // is shared by reference and has to outlive the join below.
    flood.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", served.nPort);
      for (int i = 0; bFlood; ++i) {
        // The name repeats after 50 uploads, so i = 0 and i = 50 both write flood0-0 in thread 0.
        // The six threads thus stay within 300 files while the writing goes on.
        if (Put(c, 6, "flood" + std::to_string(t) + "-" + std::to_string(i % 50), strKey6) != 200) ++nFloodFailures;
      }
    });
  }
  const struct {
    const char* pszCase;
    std::vector<std::string> args;
    const char* pszNewPassword;  // the password afterwards
  } cases[] = {
      {"revoke-keys", {"user", "revoke-keys", "5"}, "pw5"},
      {"passwd", {"user", "passwd", "5", "--password", "pw5 new"}, "pw5 new"},
  };
  // Each case ends with a fresh key in strKey5, which the next one then makes invalid. The passwd
  // case therefore tests a key that was good a moment before, and not one already revoked.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--data-dir", dir.Path()});
    EXPECT_EQ(RunRfsd(args, "", &strOut, {}, true), 0) << c.pszCase << ": " << strOut;
    EXPECT_EQ(strOut.find("locked"), std::string::npos) << c.pszCase << ": " << strOut;
    // The request follows the command directly, without a wait, so a server that kept its view of
    // the user for a while would still accept the key and fail here.
    EXPECT_EQ(Put(client, 5, "f", strKey5), 401) << c.pszCase;
    strKey5 = FetchKey(client, 5, c.pszNewPassword);
    ASSERT_FALSE(strKey5.empty()) << c.pszCase;
    // Only the old keys are gone: a new login works at once, and the upload shows that the user
    // can still write.
    EXPECT_EQ(Put(client, 5, "f", strKey5), 200) << c.pszCase;
  }
  // User 5 has stored the one file f, so a limit of 1 is already used up and the next new name, g,
  // must be refused with 507.
  EXPECT_EQ(RunRfsd({"user", "quota", "5", "--files", "1", "--data-dir", dir.Path()}, "", &strOut), 0);
  // The flood's overwrites of f left versions of it, as many as it made.
  EXPECT_EQ(strOut.rfind("user 5: 4096 bytes of 1073741824 (default), 1 files of 1 (own), ", 0), 0u) << strOut;
  EXPECT_NE(strOut.find(" bytes in kept versions\n"), std::string::npos) << strOut;
  EXPECT_EQ(Put(client, 5, "g", strKey5), 507);
  // Going back to the default limit lets the same upload of g pass, so the 507 came from the limit
  // and nothing else.
  EXPECT_EQ(RunRfsd({"user", "quota", "5", "--files", "default", "--data-dir", dir.Path()}, "", &strOut), 0);
  EXPECT_EQ(Put(client, 5, "g", strKey5), 200);
  EXPECT_EQ(RunRfsd({"user", "quota", "9", "--data-dir", dir.Path()}, "", &strOut), 1);  // no such user

  bFlood = false;
  // The threads must be joined before the count is read, as each may still be finishing its last
  // upload.
  for (std::thread& thread : flood) thread.join();
  EXPECT_EQ(nFloodFailures.load(), 0);  // the other user was never held back
  served.pProcess->Signal(SIGTERM);
  EXPECT_EQ(served.pProcess->Wait(kWaitMs), 0);
}

// The user commands and serve on a PostgreSQL database: the commands of
// one process are seen by the server of another, a key of one instance
// opens the store of a second, and neither the log nor an error message
// shows the connection string's password.
TEST(RfsdBinary, UserCommandsAndServeOnPostgres) {
  // Missing gives a reason when PostgreSQL cannot be used here, and the test is then skipped and
  // does not fail.
  std::string strMissing = roamtest::PgCluster::Missing();
  if (!strMissing.empty()) GTEST_SKIP() << strMissing;
  std::string strError, strDatabase, strConninfo;
  roamtest::PgCluster* pCluster = roamtest::SharedPgCluster(&strError);
  ASSERT_NE(pCluster, nullptr) << strError;
  // The cluster is shared, so the test makes a database of its own and starts from an empty one.
  ASSERT_TRUE(pCluster->CreateDatabase(&strDatabase, &strConninfo, &strError)) << strError;
  // The test cluster trusts its socket; the password only has to stay unseen.
  std::vector<std::pair<std::string, std::string>> env = {
      {"RFSD_DATABASE_URL", strConninfo + " password=pg-Secret-77"}};
  TempDir dir;
  std::string strOut;
  // A database without a store is refused, and left without one.
  EXPECT_EQ(RunRfsd({"user", "list"}, "", &strOut, env, true), 1);
  EXPECT_NE(strOut.find("holds no rfsd store (make one with rfsd init)"), std::string::npos) << strOut;
  EXPECT_EQ(strOut.find("pg-Secret-77"), std::string::npos) << strOut;
  // Still refused, since the failed list before it must not have made a store on the way. Only
  // init makes one.
  EXPECT_EQ(RunRfsd({"user", "add", "31", "--password", "pw 31"}, "", &strOut, env), 1);
  EXPECT_EQ(RunRfsd({"init"}, "", &strOut, env), 0);
  EXPECT_NE(strOut.find("made a new store"), std::string::npos) << strOut;
  // A second init is no error: it exits with 0 and says that the store is already there, so setup
  // scripts can run it again.
  EXPECT_EQ(RunRfsd({"init"}, "", &strOut, env), 0);
  EXPECT_NE(strOut.find("already"), std::string::npos) << strOut;
  EXPECT_EQ(RunRfsd({"user", "add", "31", "--password", "pw 31"}, "", &strOut, env), 0);
  EXPECT_EQ(strOut, "added user 31\n");
  EXPECT_EQ(RunRfsd({"user", "add", "31", "--password", "again"}, "", &strOut, env), 1);
  EXPECT_EQ(RunRfsd({"user", "quota", "31", "--files", "5"}, "", &strOut, env), 0);
  EXPECT_NE(strOut.find("0 files of 5 (own)"), std::string::npos) << strOut;
  EXPECT_EQ(RunRfsd({"user", "list"}, "", &strOut, env), 0);
  EXPECT_EQ(strOut, "31\n");
  // A database that cannot be reached names the string without its password.
  std::vector<std::pair<std::string, std::string>> badEnv = {
      {"RFSD_DATABASE_URL", "host=" + dir.Path() + "/nowhere dbname=x password=pg-Secret-77"}};
  EXPECT_EQ(RunRfsd({"user", "list"}, "", &strOut, badEnv, true), 1);
  EXPECT_NE(strOut.find("cannot open the database"), std::string::npos) << strOut;
  EXPECT_EQ(strOut.find("pg-Secret-77"), std::string::npos) << strOut;

  std::vector<std::unique_ptr<ChildProcess>> servers;
  std::vector<int> ports;
  for (int i = 0; i < 2; ++i) {
    ChildOptions options;
    // Each server gets a folder of its own, so whatever the two share can only come through the
    // database.
    options.vecArgs = {RFSD_BINARY, "serve", "--port", "0", "--data-dir", dir.Path() + "/unused" + std::to_string(i)};
    options.vecSetEnv = env;
    // The log goes to a file because standard output carries the line with the port, and because
    // the logs are searched once the servers have ended.
    options.strStderrFile = dir.Path() + "/rfsd" + std::to_string(i) + ".log";
    servers.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(servers.back()->Start(options, &strError)) << strError;
    std::string strLine;
    ASSERT_TRUE(servers.back()->ReadLine(&strLine, kWaitMs));
    ASSERT_EQ(strLine.rfind("listening on 127.0.0.1:", 0), 0u) << strLine;
    // The first colon in the line is the one before the port, so the text after it is the number.
    ports.push_back(std::stoi(strLine.substr(strLine.find(':') + 1)));
  }
  httplib::Client first("127.0.0.1", ports[0]);
  httplib::Client second("127.0.0.1", ports[1]);
  std::string strKey = FetchKey(first, 31, "pw 31");
  ASSERT_FALSE(strKey.empty());
  // The key came from the first server and the file goes in through the second, so the signing
  // secret must be common to both. The download below then takes the way back.
  auto put = second.Post(StoreUrl("store_file_overwrite_ex", 31, "/1/", "f", kOption), KeyHeaders(strKey), "data",
                         "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  auto get = first.Get(StoreUrl("store_file_download", 31, "/1/", "f", kOption), KeyHeaders(strKey));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "data");
  // The revocation by a command reaches both instances at once.
  EXPECT_EQ(RunRfsd({"user", "revoke-keys", "31"}, "", &strOut, env), 0);
  for (httplib::Client* pClient : {&first, &second}) {
    // A request for the tree needs no folder or name, hence the two null arguments; the key is
    // checked for it all the same.
    auto res = pClient->Get(StoreUrl("store_user_get_tree", 31, nullptr, nullptr, kOption), KeyHeaders(strKey));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  // Shown, then deleted with the file: neither instance knows the user then.
  EXPECT_EQ(RunRfsd({"user", "show", "31"}, "", &strOut, env), 0);
  EXPECT_NE(strOut.find("  files:          1 of 5 (own limit)\n"), std::string::npos) << strOut;
  // The count in the answer is the upload above: one file holding the 4 bytes of "data", never
  // overwritten and so without kept versions.
  EXPECT_EQ(RunRfsd({"user", "del", "31", "--yes"}, "", &strOut, env), 0);
  EXPECT_EQ(strOut, "deleted user 31 with 1 file (4 bytes) and 0 bytes of kept versions\n");
  EXPECT_EQ(RunRfsd({"user", "list"}, "", &strOut, env), 0);
  EXPECT_EQ(strOut, "");
  // Asked of the server that did not issue the first key, which shows that the deletion reached it
  // too.
  EXPECT_EQ(FetchKey(second, 31, "pw 31"), "");
  EXPECT_EQ(RunRfsd({"user", "del", "31", "--yes"}, "", &strOut, env), 1);
  for (size_t i = 0; i < servers.size(); ++i) {
    // Each server is stopped before its log is read, so the log is complete when it is searched.
    servers[i]->Signal(SIGTERM);
    EXPECT_EQ(servers[i]->Wait(kWaitMs), 0);
    std::ifstream log(dir.Path() + "/rfsd" + std::to_string(i) + ".log");
    // The extra parentheses around the first argument are needed, or the line would declare a
    // function.
    std::string strLog((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // Finding this text first proves that the log was written and names the database; the search
    // for the password would also pass on an empty log.
    EXPECT_NE(strLog.find("database "), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("pg-Secret-77"), std::string::npos) << strLog;
  }
  // Comes after both servers have ended, because PostgreSQL refuses to drop a database that still
  // has sessions open.
  pCluster->DropDatabase(strDatabase, &strError);
}

}  // namespace
}  // namespace rfsd_test
