/*
 * Starts a program with pipes on its standard input and output and follows it until it is reaped.
 * Start sets the process id and the two pipe ends, ReadLine and WriteInput use them, and Wait or
 * WaitFor reaps the child and closes them, after which Start may be called again. Output must be
 * read before reaping, since that throws away what is still unread.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace roamtest {

ChildProcess::~ChildProcess() {
  if (m_nPid > 0) Wait(SIGKILL);
  ClosePipes();
}

void ChildProcess::ClosePipes() {
  if (m_fdOut >= 0) ::close(m_fdOut);
  CloseInput();
  m_fdOut = -1;
  // Left-over text would otherwise be handed out as the first line of the next child.
  m_strPending.clear();
}

void ChildProcess::CloseInput() {
  if (m_fdIn >= 0) ::close(m_fdIn);
  m_fdIn = -1;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& strStderrPath) {
  // An earlier child has to be reaped first, or its process id would be lost.
  if (m_nPid > 0 || argv.empty()) return false;
  ClosePipes();
  int fdsOut[2], fdsIn[2];
  // Close-on-exec removes the pipe ends the child does not need. If it kept the write end of its
  // own input, it would never see that input end.
  if (::pipe2(fdsOut, O_CLOEXEC) != 0) return false;
  if (::pipe2(fdsIn, O_CLOEXEC) != 0) {
    ::close(fdsOut[0]);
    ::close(fdsOut[1]);
    return false;
  }
  int fdErr = -1;
  if (!strStderrPath.empty()) fdErr = ::open(strStderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

  // Everything the child needs is prepared before the fork.
  // The given variables replace inherited ones of the same name: with two
  // entries, the child's getenv would find the inherited one.
  std::vector<std::string> vecEnv;
  auto NameOf = [](const std::string& strEntry) { return strEntry.substr(0, strEntry.find('=')); };
  for (char** p = environ; *p; ++p) {
    std::string strEntry = *p;
    bool bReplaced = false;
    for (const std::string& strGiven : env) bReplaced = bReplaced || NameOf(strGiven) == NameOf(strEntry);
    if (!bReplaced) vecEnv.push_back(strEntry);
  }
  vecEnv.insert(vecEnv.end(), env.begin(), env.end());
  std::vector<char*> argvC, envC;
  // These pointers refer to the strings in argv and vecEnv, so neither may change before execve
  // has used them.
  for (const std::string& s : argv) argvC.push_back(const_cast<char*>(s.c_str()));
  for (const std::string& s : vecEnv) envC.push_back(const_cast<char*>(s.c_str()));
  argvC.push_back(nullptr);
  envC.push_back(nullptr);

  // A failed execve shows as exit code 127, not as a false from Start. The parent closes the
  // child's ends below; with its own copy of the output's write end open, ReadLine would never see
  // the end.
  pid_t nPid = ::fork();
  if (nPid == 0) {
    ::dup2(fdsIn[0], STDIN_FILENO);
    ::dup2(fdsOut[1], STDOUT_FILENO);
    if (fdErr >= 0) ::dup2(fdErr, STDERR_FILENO);
    ::execve(argvC[0], argvC.data(), envC.data());
    ::_exit(127);
  }
  ::close(fdsIn[0]);
  ::close(fdsOut[1]);
  if (fdErr >= 0) ::close(fdErr);
  if (nPid < 0) {
    ::close(fdsIn[1]);
    ::close(fdsOut[0]);
    return false;
  }
  m_nPid = nPid;
  m_fdOut = fdsOut[0];
  m_fdIn = fdsIn[1];
  return true;
}

bool ChildProcess::ReadLine(std::string* pLine, uint32_t nTimeoutMs) {
  // One deadline for the whole line, however many pieces it arrives in.
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  for (;;) {
    // Buffered text is searched first, so a line that has already arrived is returned even when
    // the time is up.
    size_t nBreak = m_strPending.find('\n');
    if (nBreak != std::string::npos) {
      *pLine = m_strPending.substr(0, nBreak);
      m_strPending.erase(0, nBreak + 1);
      return true;
    }
    auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
    if (m_fdOut < 0 || nLeft.count() <= 0) return false;
    pollfd pfd{m_fdOut, POLLIN, 0};
    int nReady = ::poll(&pfd, 1, static_cast<int>(nLeft.count()));
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(m_fdOut, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    m_strPending.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::WriteInput(const std::string& strText) {
  if (m_fdIn < 0) return false;
  // A child that died must not take the test down with SIGPIPE.
  static const bool s_bIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)s_bIgnored;
  size_t nDone = 0;
  while (nDone < strText.size()) {
    ssize_t n = ::write(m_fdIn, strText.data() + nDone, strText.size() - nDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    nDone += static_cast<size_t>(n);
  }
  return true;
}

int ChildProcess::DecodeStatus(int nStatus) {
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  // A child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
  return -1;
}

void ChildProcess::Signal(int nSignal) {
  // Without the check, kill would get -1, which addresses every process the caller may signal.
  if (m_nPid > 0) ::kill(m_nPid, nSignal);
}

int ChildProcess::Wait(int nSignal) {
  if (m_nPid <= 0) return -1;
  if (nSignal) ::kill(m_nPid, nSignal);
  int nStatus = 0;
  pid_t nDone;
  do {
    nDone = ::waitpid(m_nPid, &nStatus, 0);
  } while (nDone < 0 && errno == EINTR);
  // Once reaped, the number may belong to another process and must not be signalled again.
  m_nPid = -1;
  ClosePipes();
  return nDone < 0 ? -1 : DecodeStatus(nStatus);
}

int ChildProcess::WaitFor(uint32_t nTimeoutMs) {
  if (m_nPid <= 0) return -1;
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  for (;;) {
    int nStatus = 0;
    // With WNOHANG the call gives 0 while the child still runs.
    pid_t nDone = ::waitpid(m_nPid, &nStatus, WNOHANG);
    if (nDone == m_nPid) {
      m_nPid = -1;
      ClosePipes();
      return DecodeStatus(nStatus);
    }
    if (std::chrono::steady_clock::now() >= tEnd) {
      Wait(SIGKILL);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* pstrOut,
               uint32_t nTimeoutMs) {
  ChildProcess child;
  if (!child.Start(argv, env)) return -1;
  // A program that reads its standard input sees the end at once instead of waiting.
  child.CloseInput();
  std::string strLine, strOut;
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  while (std::chrono::steady_clock::now() < tEnd && child.ReadLine(&strLine, nTimeoutMs)) strOut += strLine + "\n";
  if (pstrOut) *pstrOut = strOut;
  // The output has ended or the time is up; a child that stays longer than a second is killed and
  // gives -1.
  return child.WaitFor(1000);
}

}  // namespace roamtest
