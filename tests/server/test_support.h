// Helpers of the server tests: a temporary folder, URLs built the way the
// client module builds them, the headers that carry a store key, and a
// child process for the real rfsd binary.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rfsd_test {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;
};

// RFC 3986 percent-encoding of everything but unreserved characters and '/'.
std::string Encode(const std::string& strValue);

// "/zt/<command>?uin=..&dir_path=..&name=..&option=.."; dir and name are
// left out when null.
std::string StoreUrl(const std::string& strCommand, uint32_t nUin, const char* pszDir, const char* pszName,
                     const std::string& strOption);

// The key in both header lines that the client sends.
httplib::Headers KeyHeaders(const std::string& strKey);

// "Basic " and the base64 of "uin:password".
std::string BasicAuth(const std::string& strCredentials);

// Content-Length is present and equals the body's size.
::testing::AssertionResult HasExactLength(const httplib::Result& res);

// A child process with its standard output on a pipe.
class ChildProcess {
 public:
  // Runs argv[0] with the environment extended by env ("NAME=value"); the
  // text in strStdin is written to its standard input, which is then closed.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& strStdin = std::string());
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its line break; false at the
  // end of the output or after 20 s.
  bool ReadLine(std::string* pLine);
  // The rest of standard output.
  std::string ReadAll();
  // Sends nSignal (unless 0) and waits; the exit status, or -1 when the
  // process ended by a signal.
  int Wait(int nSignal);

 private:
  int m_nPid = -1;
  int m_fdOut = -1;
  std::string m_strPending;
};

}  // namespace rfsd_test
