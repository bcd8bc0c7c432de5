// A child process with a changed environment, an optional stdin text and a
// piped stdout, for the demo's machines and servers, and for the tests that
// run programs (end to end, server, reliability). One owner thread per
// object; an object may start a new child once the last one is reaped. The
// destructor kills (SIGKILL) and reaps a child that still runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ChildOptions {
  std::vector<std::string> vecArgs;  // [0] is the program's path
  std::vector<std::pair<std::string, std::string>> vecSetEnv;
  std::vector<std::string> vecUnsetEnv;
  std::string strStdin;           // written to the child's stdin first
  bool bKeepStdinOpen = false;    // else stdin is closed after strStdin
  bool bPipeStdout = true;        // else stdout is inherited
  std::string strStderrFile;      // stderr appended there; empty: inherited
  bool bStderrToStdout = false;   // stderr joins the stdout pipe
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const ChildOptions& options, std::string* pstrError);
  // One line of stdout without its newline (at the end of the output, also
  // a last line that has none); false at the end of output or when nothing
  // came within nTimeoutMs.
  bool ReadLine(std::string* pstrLine, uint32_t nTimeoutMs);
  // The rest of stdout as it came, until the child closes it or nTimeoutMs
  // passes.
  std::string ReadAll(uint32_t nTimeoutMs);
  // The exit code (128 + signal for a killed child); -1 when the child did
  // not end within nTimeoutMs.
  int Wait(uint32_t nTimeoutMs);
  void Signal(int nSignal);
  // SIGKILL, and the child reaped: its exit code as Wait gives it, or -1
  // without a child.
  int Kill();
  // More input for a child whose stdin was kept open; false once closed.
  bool WriteStdin(const std::string& strText);
  void CloseStdin();
  bool IsRunning() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

 private:
  // One read of the child's stdout into m_strBuffered, waiting until tEnd
  // (end of file sets m_bEof); false when tEnd passed or the wait failed.
  bool ReadMore(int64_t tEnd);
  void CloseStdout();

  pid_t m_pid = -1;
  int m_fdOut = -1;
  int m_fdIn = -1;
  std::string m_strBuffered;
  bool m_bEof = false;
};

// Runs a child to its end: its exit code, with its stdout in *pstrOut; -1
// when it could not start (*pstrError says why) or did not end within
// nTimeoutMs (it is then killed).
int RunChild(const ChildOptions& options, uint32_t nTimeoutMs, std::string* pstrOut, std::string* pstrError);
