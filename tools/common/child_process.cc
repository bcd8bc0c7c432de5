/*
 * Starts a program with pipes on its stdin and stdout, then reads, feeds, signals and reaps it.
 * Start prepares arguments and environment before the fork and keeps the parent's pipe ends.
 * ReadLine and ReadAll take from one shared buffer that ReadMore fills, so they can be mixed
 * without losing text. Wait and Kill reap the child and set m_pid back to -1, and only then does
 * Start accept another one. RunChild puts these steps together for a program that runs to its end.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace {

// The steady clock keeps deadlines right when the system time is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The exit code of a reaped child; 128 + the signal for a killed one.
int ExitCode(int nStatus) {
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  // A child ended by SIGKILL (9) gives 137, one ended by SIGTERM (15) gives 143. A program that
  // itself exits with such a code looks the same.
  return 128 + (WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0);
}

}  // namespace

ChildProcess::~ChildProcess() {
  Kill();
  CloseStdout();
  CloseStdin();
}

bool ChildProcess::Start(const ChildOptions& options, std::string* pstrError) {
  // A child that is not yet reaped, or an empty argument list, is refused with *pstrError left as
  // it was.
  if (m_pid > 0 || options.vecArgs.empty()) return false;
  // The pipes of a child that has ended go with the new start.
  CloseStdout();
  CloseStdin();
  // The environment: ours, with the changes.
  std::map<std::string, std::string> mapEnv;
  for (char** ppVar = environ; *ppVar; ++ppVar) {
    const char* pszEq = std::strchr(*ppVar, '=');
    if (pszEq) mapEnv[std::string(*ppVar, static_cast<size_t>(pszEq - *ppVar))] = pszEq + 1;
  }
  // Removals come before settings, so a name in both lists ends up set. Of two settings for one
  // name the later wins.
  for (const std::string& strName : options.vecUnsetEnv) mapEnv.erase(strName);
  for (const auto& [strName, strValue] : options.vecSetEnv) mapEnv[strName] = strValue;
  // execve wants plain pointers, and those in vecEnv point into these strings. The list must be
  // complete before the first pointer is taken, since growing it could move the texts.
  std::vector<std::string> vecEnvText;
  for (const auto& [strName, strValue] : mapEnv) vecEnvText.push_back(strName + "=" + strValue);
  std::vector<char*> vecEnv, vecArgv;
  for (std::string& strVar : vecEnvText) vecEnv.push_back(strVar.data());
  vecEnv.push_back(nullptr);
  std::vector<std::string> vecArgs = options.vecArgs;
  for (std::string& strArg : vecArgs) vecArgv.push_back(strArg.data());
  vecArgv.push_back(nullptr);

  int fdIn[2] = {-1, -1}, fdOut[2] = {-1, -1}, fdErr = -1;
  // The message is built before the descriptors are closed, because close may change errno.
  // Descriptors not opened yet are still -1 and are skipped.
  auto Fail = [&](const std::string& strWhat) {
    *pstrError = strWhat + ": " + std::strerror(errno);
    for (int fd : {fdIn[0], fdIn[1], fdOut[0], fdOut[1], fdErr}) {
      if (fd >= 0) ::close(fd);
    }
    return false;
  };
  // Close-on-exec drops the original pipe ends in the new program, while the copies made by dup2
  // stay open. Otherwise the child would hold the write end of its own stdin and never see its
  // end.
  if (::pipe2(fdIn, O_CLOEXEC) != 0) return Fail("pipe");
  if (options.bPipeStdout && ::pipe2(fdOut, O_CLOEXEC) != 0) return Fail("pipe");
  if (!options.strStderrFile.empty()) {
    fdErr = ::open(options.strStderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fdErr < 0) return Fail("cannot open " + options.strStderrFile);
  }
  pid_t pid = ::fork();
  if (pid < 0) return Fail("fork");
  // Between fork and execve the child makes only plain system calls, with all memory prepared
  // beforehand. When execve fails it exits with 127, so Start still returns true and the failure
  // shows up in Wait.
  if (pid == 0) {
    ::dup2(fdIn[0], 0);
    if (options.bPipeStdout) ::dup2(fdOut[1], 1);
    if (fdErr >= 0) ::dup2(fdErr, 2);
    // Coming after the file's dup2, this one wins when both a stderr file and the joined pipe are
    // asked for.
    if (options.bStderrToStdout && options.bPipeStdout) ::dup2(fdOut[1], 2);
    ::execve(vecArgv[0], vecArgv.data(), vecEnv.data());
    ::_exit(127);
  }
  m_pid = pid;
  ::close(fdIn[0]);
  if (fdErr >= 0) ::close(fdErr);
  // The parent must give up its copy of the write end, or reading would never reach the end of
  // file after the child is gone.
  if (options.bPipeStdout) {
    ::close(fdOut[1]);
    m_fdOut = fdOut[0];
  }
  m_fdIn = fdIn[1];
  WriteStdin(options.strStdin);
  if (!options.bKeepStdinOpen) CloseStdin();
  m_strBuffered.clear();
  // Without a pipe the output counts as ended from the start, so ReadLine and ReadAll return at
  // once.
  m_bEof = !options.bPipeStdout;
  return true;
}

bool ChildProcess::ReadLine(std::string* pstrLine, uint32_t nTimeoutMs) {
  // One deadline covers the whole call, however many reads a line takes.
  int64_t tEnd = NowMs() + nTimeoutMs;
  for (;;) {
    size_t nNewline = m_strBuffered.find('\n');
    // With "ab\ncd" buffered, this returns "ab" and keeps "cd" for the next call.
    if (nNewline != std::string::npos) {
      *pstrLine = m_strBuffered.substr(0, nNewline);
      m_strBuffered.erase(0, nNewline + 1);
      return true;
    }
    if (m_bEof) {
      if (m_strBuffered.empty()) return false;
      *pstrLine = std::move(m_strBuffered);
      m_strBuffered.clear();
      return true;
    }
    if (!ReadMore(tEnd)) return false;
  }
}

bool ChildProcess::ReadMore(int64_t tEnd) {
  for (;;) {
    int64_t nLeft = tEnd - NowMs();
    // With no time left the pipe is not even polled, so a time-out of 0 yields only what is
    // already buffered.
    if (nLeft <= 0) return false;
    pollfd pfd{m_fdOut, POLLIN, 0};
    int nReady = ::poll(&pfd, 1, static_cast<int>(nLeft));
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(m_fdOut, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error counts as the end of the output, like a read of 0. The result is still true, so
    // that the caller looks at m_bEof and can hand out a last line without a newline.
    if (n <= 0) {
      m_bEof = true;
    } else {
      m_strBuffered.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
}

std::string ChildProcess::ReadAll(uint32_t nTimeoutMs) {
  int64_t tEnd = NowMs() + nTimeoutMs;
  while (!m_bEof && ReadMore(tEnd)) continue;
  // After a time-out this is what came so far; the result alone does not tell that from a complete
  // output.
  std::string strAll = std::move(m_strBuffered);
  m_strBuffered.clear();
  return strAll;
}

int ChildProcess::Wait(uint32_t nTimeoutMs) {
  if (m_pid <= 0) return -1;
  int64_t tEnd = NowMs() + nTimeoutMs;
  for (;;) {
    int nStatus = 0;
    pid_t done = ::waitpid(m_pid, &nStatus, WNOHANG);
    if (done == m_pid) {
      m_pid = -1;
      return ExitCode(nStatus);
    }
    // There is no such child to wait for any more. The pid is forgotten, since the system may give
    // its number to another process.
    if (done < 0 && errno != EINTR) {
      m_pid = -1;
      return -1;
    }
    // The time is checked after waitpid, so even a time-out of 0 looks once. m_pid stays set, and
    // the caller can wait again or kill.
    if (NowMs() >= tEnd) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::WriteStdin(const std::string& strText) {
  if (m_fdIn < 0) return false;
  // A child that went away must not take this process with it.
  signal(SIGPIPE, SIG_IGN);
  size_t nDone = 0;
  while (nDone < strText.size()) {
    ssize_t n = ::write(m_fdIn, strText.data() + nDone, strText.size() - nDone);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, writing to a child that closed its stdin fails with EPIPE and ends
    // here.
    if (n <= 0) return false;
    nDone += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseStdout() {
  if (m_fdOut >= 0) ::close(m_fdOut);
  m_fdOut = -1;
}

void ChildProcess::CloseStdin() {
  if (m_fdIn >= 0) ::close(m_fdIn);
  m_fdIn = -1;
}

void ChildProcess::Signal(int nSignal) {
  // The guard matters: kill with a pid of -1 would signal every process this one may reach.
  if (m_pid > 0) ::kill(m_pid, nSignal);
}

int ChildProcess::Kill() {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, SIGKILL);
  int nStatus = 0;
  pid_t done;
  do {
    done = ::waitpid(m_pid, &nStatus, 0);
  } while (done < 0 && errno == EINTR);
  m_pid = -1;
  return done < 0 ? -1 : ExitCode(nStatus);
}

int RunChild(const ChildOptions& options, uint32_t nTimeoutMs, std::string* pstrOut, std::string* pstrError) {
  ChildProcess process;
  if (!process.Start(options, pstrError)) return -1;
  // The output is drained before the wait, because a child blocked on a full pipe would never
  // exit. Both steps get the full nTimeoutMs, so the call can last about twice that; a child still
  // running then is killed by the destructor.
  std::string strOut = process.ReadAll(nTimeoutMs);
  if (pstrOut) *pstrOut = std::move(strOut);
  return process.Wait(nTimeoutMs);
}
