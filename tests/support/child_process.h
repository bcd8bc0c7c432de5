// A child process for tests: a program started with an extended
// environment, its standard input and output on pipes (line by line), its
// standard error passed through or sent to a file. Used by one thread at a
// time; the destructor kills a child that still runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace roamtest {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] (a path) with the environment extended by env
  // ("NAME=value"). Standard error goes to strStderrPath (appended) when
  // given, else to the test's own. False when the child cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& strStderrPath = std::string());
  bool Running() const { return m_nPid > 0; }
  pid_t Pid() const { return m_nPid; }

  // The next line of standard output without its line break; false at the
  // end of the output or after nTimeoutMs.
  bool ReadLine(std::string* pLine, uint32_t nTimeoutMs);
  // Writes to the child's standard input; false once the child is gone.
  bool WriteInput(const std::string& strText);
  void CloseInput();

  // Sends nSignal without reaping: what the child wrote before it ended
  // can still be read (ReadLine gives false at the end of its output).
  void Signal(int nSignal);
  // Sends nSignal (unless 0) and reaps the child: its exit code, or 128 +
  // the signal that ended it, or -1 without a child.
  int Wait(int nSignal);
  // Waits up to nTimeoutMs for the child to end by itself; -1 when it runs
  // on (it is then killed and reaped).
  int WaitFor(uint32_t nTimeoutMs);

 private:
  static int DecodeStatus(int nStatus);
  void ClosePipes();

  pid_t m_nPid = -1;
  int m_fdOut = -1;
  int m_fdIn = -1;
  std::string m_strPending;
};

// Runs a program to its end; its exit code (see Wait), with its standard
// output in *pstrOut when given.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               std::string* pstrOut = nullptr, uint32_t nTimeoutMs = 30000);

}  // namespace roamtest
