/*
 * Builds rfsd command lines and runs them, short commands through RunChild and the server through
 * the one ChildProcess in m_server. Options gives both the same data folder, settings and log
 * file. Start first stops an old server, then repeats StartOnce until the server prints its
 * listening line, from which m_nPort is taken. That port outlives a stop, which lets a later Start
 * serve at the same address.
 */
#include "rfsd_runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {
constexpr uint32_t kRfsdWaitMs = 15000;
constexpr uint32_t kRfsdGraceMs = 2000;
constexpr int kPortAttempts = 50;
constexpr auto kPortRetryPause = std::chrono::milliseconds(100);
constexpr char kListeningPrefix[] = "listening on 127.0.0.1:";
}  // namespace

// The default log path is built from m_strDataDir, which works because that member is declared,
// and so initialised, before m_strLogFile. The result of mkdir is not looked at: a folder that
// exists is used as it is, and missing parents are not created.
RfsdRunner::RfsdRunner(std::string strRfsdPath, std::string strDataDir, std::string strLogFile)
    : m_strRfsdPath(std::move(strRfsdPath)),
      m_strDataDir(std::move(strDataDir)),
      m_strLogFile(strLogFile.empty() ? m_strDataDir + "/rfsd.log" : std::move(strLogFile)) {
  ::mkdir(m_strDataDir.c_str(), 0700);
}

// A known name gets the new value in place, so m_vecEnv holds each name once.
void RfsdRunner::SetEnv(const std::string& strName, const std::string& strValue) {
  for (auto& [strHave, strOld] : m_vecEnv) {
    if (strHave == strName) {
      strOld = strValue;
      return;
    }
  }
  m_vecEnv.emplace_back(strName, strValue);
}

ChildOptions RfsdRunner::Options(std::vector<std::string> vecArgs) const {
  ChildOptions options;
  options.vecArgs = std::move(vecArgs);
  // The program goes in front and the data folder at the end: {"user", "add", "7"} becomes the
  // rfsd path, user, add, 7, --data-dir and the folder.
  options.vecArgs.insert(options.vecArgs.begin(), m_strRfsdPath);
  options.vecArgs.insert(options.vecArgs.end(), {"--data-dir", m_strDataDir});
  // Only what this runner says counts: the listening address, the hosts
  // and the data folder of the caller's own settings do not reach it.
  options.vecUnsetEnv = {"RFSD_HOSTS", "RFSD_ADDR", "RFSD_PORT", "RFSD_DATA_DIR"};
  // ChildProcess applies these after the removals, so one of the names above still reaches the
  // child when it was given through SetEnv.
  options.vecSetEnv = m_vecEnv;
  options.strStderrFile = m_strLogFile;
  return options;
}

bool RfsdRunner::AddUser(uint32_t ulUin, const std::string& strPassword, std::string* pstrError) {
  // The user commands need a store; init leaves one that is there alone.
  std::string strError;
  int nCode = RunChild(Options({"init"}), kRfsdWaitMs, nullptr, &strError);
  // A text already in strError means the program could not be started and says more than the code.
  // A time-out leaves it empty and is reported here as exit -1.
  if (strError.empty() && nCode != 0) strError = "rfsd init failed (exit " + std::to_string(nCode) + ")";
  if (!strError.empty()) {
    if (pstrError) *pstrError = strError;
    return false;
  }
  ChildOptions options = Options({"user", "add", std::to_string(ulUin)});
  // The newline ends the password line; stdin is closed after it, as bKeepStdinOpen stays false.
  options.strStdin = strPassword + "\n";
  nCode = RunChild(options, kRfsdWaitMs, nullptr, &strError);
  if (strError.empty() && nCode != 0) {
    strError = "rfsd user add " + std::to_string(ulUin) + " failed (exit " + std::to_string(nCode) + ")";
  }
  if (pstrError) *pstrError = strError;
  return strError.empty();
}

bool RfsdRunner::Start(int nPort, std::string* pstrError) {
  // m_server refuses a new child while the old one is not reaped.
  Stop();
  // Before the first run m_nPort is 0, so the default of -1 then asks for a free port.
  if (nPort < 0) nPort = m_nPort;
  std::string strError;
  bool bStarted = StartOnce(nPort, &strError);
  // Port 0 gets a single attempt, as there is no particular port to wait for. A given port gets up
  // to 50 attempts with 49 pauses of 100 ms, about 5 seconds plus the attempts themselves,
  // whatever the reason for the failure.
  for (int nAttempt = 1; !bStarted && nPort != 0 && nAttempt < kPortAttempts; ++nAttempt) {
    std::this_thread::sleep_for(kPortRetryPause);
    bStarted = StartOnce(nPort, &strError);
  }
  if (pstrError) *pstrError = strError;
  return bStarted;
}

bool RfsdRunner::StartOnce(int nPort, std::string* pstrError) {
  std::vector<std::string> vecArgs = {"serve", "--addr", "127.0.0.1", "--port", std::to_string(nPort)};
  if (!m_strHosts.empty()) vecArgs.insert(vecArgs.end(), {"--hosts", m_strHosts});
  vecArgs.insert(vecArgs.end(), m_vecServeArgs.begin(), m_vecServeArgs.end());
  if (!m_server.Start(Options(vecArgs), pstrError)) return false;
  std::string strLine;
  // rfind from position 0 tests only whether the line begins with the prefix. On silence or
  // another first line the child is killed, which leaves m_server free for the next attempt.
  if (!m_server.ReadLine(&strLine, kRfsdWaitMs) || strLine.rfind(kListeningPrefix, 0) != 0) {
    *pstrError = "rfsd did not start (see " + m_strLogFile + ")";
    m_server.Kill();
    return false;
  }
  m_nPort = std::stoi(strLine.substr(sizeof kListeningPrefix - 1));
  return true;
}

bool RfsdRunner::Stop() {
  // rfsd finishes the requests in progress, but also waits out the idle
  // keep-alive connections of clients that are still running; its answered
  // writes are committed, so a kill after a short grace loses nothing.
  return !m_server.IsRunning() || StopWithin(kRfsdGraceMs) >= 0;
}

int RfsdRunner::StopWithin(uint32_t nGraceMs, const std::function<void()>& fnBeforeKill) {
  if (!m_server.IsRunning()) return -1;
  m_server.Signal(SIGTERM);
  int nCode = m_server.Wait(nGraceMs);
  // Only -1 means still running. A server that dies of the SIGTERM itself gives 143 and counts as
  // ended.
  if (nCode >= 0) return nCode;
  // Called while the process still exists, so the callback can look at it through Pid.
  if (fnBeforeKill) fnBeforeKill();
  return m_server.Kill();
}

void RfsdRunner::Kill() { m_server.Kill(); }
