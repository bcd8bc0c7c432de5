#include <gtest/gtest.h>

#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace rfsd_test {

TempDir::TempDir() {
  const char* pszTmp = std::getenv("TMPDIR");
  std::string strTemplate = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/rfsd-test-XXXXXX";
  std::vector<char> buf(strTemplate.begin(), strTemplate.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data())) m_strPath = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!m_strPath.empty()) std::filesystem::remove_all(m_strPath, ec);
}

std::string Encode(const std::string& strValue) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string strOut;
  for (unsigned char c : strValue) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      strOut.push_back(static_cast<char>(c));
    } else {
      strOut += '%';
      strOut += kHex[c >> 4];
      strOut += kHex[c & 15];
    }
  }
  return strOut;
}

std::string StoreUrl(const std::string& strCommand, uint32_t nUin, const char* pszDir, const char* pszName,
                     const std::string& strOption) {
  std::string strUrl = "/zt/" + strCommand + "?uin=" + std::to_string(nUin);
  if (pszDir) strUrl += "&dir_path=" + Encode(pszDir);
  if (pszName) strUrl += "&name=" + Encode(pszName);
  return strUrl + "&option=" + Encode(strOption);
}

httplib::Headers KeyHeaders(const std::string& strKey) {
  return {{"cookie", strKey}, {"Expect", ""}, {"ZeltoAuthKey", strKey}};
}

std::string BasicAuth(const std::string& strCredentials) {
  std::string strOut(sodium_base64_ENCODED_LEN(strCredentials.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(strOut.data(), strOut.size(), reinterpret_cast<const unsigned char*>(strCredentials.data()),
                    strCredentials.size(), sodium_base64_VARIANT_ORIGINAL);
  strOut.resize(strOut.size() - 1);  // the terminating zero
  return "Basic " + strOut;
}

::testing::AssertionResult HasExactLength(const httplib::Result& res) {
  if (!res) return ::testing::AssertionFailure() << "no answer: " << httplib::to_string(res.error());
  if (!res->has_header("Content-Length")) return ::testing::AssertionFailure() << "no Content-Length";
  std::string strLength = res->get_header_value("Content-Length");
  if (strLength != std::to_string(res->body.size())) {
    return ::testing::AssertionFailure() << "Content-Length " << strLength << " for " << res->body.size()
                                         << " body bytes";
  }
  return ::testing::AssertionSuccess();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& strStdin) {
  int fdsOut[2], fdsIn[2];
  if (::pipe2(fdsOut, O_CLOEXEC) != 0) return;
  if (::pipe2(fdsIn, O_CLOEXEC) != 0) {
    ::close(fdsOut[0]);
    ::close(fdsOut[1]);
    return;
  }
  std::vector<std::string> envAll;
  for (char** p = environ; *p; ++p) envAll.emplace_back(*p);
  envAll.insert(envAll.end(), env.begin(), env.end());
  std::vector<char*> argvC, envC;
  for (const std::string& s : argv) argvC.push_back(const_cast<char*>(s.c_str()));
  for (const std::string& s : envAll) envC.push_back(const_cast<char*>(s.c_str()));
  argvC.push_back(nullptr);
  envC.push_back(nullptr);
  m_nPid = ::fork();
  if (m_nPid == 0) {
    ::dup2(fdsIn[0], STDIN_FILENO);
    ::dup2(fdsOut[1], STDOUT_FILENO);
    ::execve(argvC[0], argvC.data(), envC.data());
    ::_exit(127);
  }
  ::close(fdsIn[0]);
  ::close(fdsOut[1]);
  m_fdOut = fdsOut[0];
  if (!strStdin.empty()) {
    [[maybe_unused]] ssize_t n = ::write(fdsIn[1], strStdin.data(), strStdin.size());
  }
  ::close(fdsIn[1]);
}

ChildProcess::~ChildProcess() {
  if (m_nPid > 0) Wait(SIGTERM);
  if (m_fdOut >= 0) ::close(m_fdOut);
}

bool ChildProcess::ReadLine(std::string* pLine) {
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    size_t nBreak = m_strPending.find('\n');
    if (nBreak != std::string::npos) {
      *pLine = m_strPending.substr(0, nBreak);
      m_strPending.erase(0, nBreak + 1);
      return true;
    }
    auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
    if (m_fdOut < 0 || nLeft.count() <= 0) return false;
    pollfd pfd{m_fdOut, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(nLeft.count())) <= 0) return false;
    char buf[512];
    ssize_t n = ::read(m_fdOut, buf, sizeof(buf));
    if (n <= 0) return false;
    m_strPending.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::ReadAll() {
  std::string strOut = std::move(m_strPending);
  m_strPending.clear();
  char buf[512];
  ssize_t n;
  while (m_fdOut >= 0 && (n = ::read(m_fdOut, buf, sizeof(buf))) > 0) strOut.append(buf, static_cast<size_t>(n));
  return strOut;
}

int ChildProcess::Wait(int nSignal) {
  if (m_nPid <= 0) return -1;
  if (nSignal) ::kill(m_nPid, nSignal);
  int nStatus = 0;
  pid_t nDone = ::waitpid(m_nPid, &nStatus, 0);
  m_nPid = -1;
  if (nDone < 0 || !WIFEXITED(nStatus)) return -1;
  return WEXITSTATUS(nStatus);
}

}  // namespace rfsd_test
