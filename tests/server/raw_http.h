// For the tests that speak HTTP by hand against a real rfsd program: a
// blocking TCP client with deadlines on every wait, requests written byte
// by byte as the test wants them, and the served rfsd with its settings,
// its log and its peak memory. One thread per object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rfsd_runner.h"
#include "test_support.h"

namespace rfsd_test {

constexpr int kRawWaitMs = 20000;
// How long a stopped server may take to exit.
constexpr int kRawStopWaitMs = 120000;
constexpr const char* kRawSecret = "raw http test secret, long enough";

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class RawSocket {
 public:
  RawSocket() = default;
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;

  // To 127.0.0.1:nPort, from the loopback address strSource when given
  // (127.0.0.2 and up stand for other clients).
  bool Connect(int nPort, const std::string& strSource = std::string());
  // Every byte, or false when the peer closed or reset.
  bool Send(std::string_view bytes);
  // Sends strChunk again and again, up to nMaxBytes in all, until an answer
  // is there to read, the peer closes, or nothing moves for a while; the
  // bytes sent.
  size_t Flood(std::string_view strChunk, size_t nMaxBytes);
  // One whole answer (head and Content-Length body); nullopt when the
  // connection ended first or nothing came in time.
  std::optional<RawResponse> ReadResponse(int nTimeoutMs = kRawWaitMs);
  // True once the peer has closed (end of stream or reset); what comes
  // before is dropped.
  bool WaitClosed(int nTimeoutMs = kRawWaitMs);
  // True once there is a byte to read; nothing is taken.
  bool WaitReadable(int nTimeoutMs = kRawWaitMs);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

 private:
  // More bytes into m_strBuffered; false at the end or on time-out.
  bool Fill(int nTimeoutMs);

  int m_fd = -1;
  std::string m_strBuffered;
};

// A request's bytes with an exact Content-Length (none when strBody is
// null), the given header lines ("Name: value") and the body.
std::string RawRequest(const std::string& strMethod, const std::string& strTarget,
                       const std::vector<std::string>& headers, const std::string* pBody);

// The target and key header lines of a store command, with a valid key.
std::string StoreTarget(const std::string& strCommand, uint32_t nUin, const char* pszDir, const char* pszName);
std::vector<std::string> StoreKeyLines(uint32_t nUin);

// The rfsd program serving on a free port with kRawSecret and the extra
// settings, its log in the data folder.
class ServedRfsd {
 public:
  explicit ServedRfsd(std::vector<std::string> extraArgs = {});
  ~ServedRfsd();
  bool Ok() const { return m_nPort > 0; }
  int Port() const { return m_nPort; }
  pid_t Pid() const { return m_runner.Pid(); }
  const std::string& DataDir() const { return m_dir.Path(); }
  // VmHWM of the process, in KiB (0 when unreadable).
  uint64_t PeakMemoryKiB() const;
  // Open descriptors of the process.
  size_t OpenDescriptors() const;
  // SIGTERM and wait; the exit code.
  int Stop();
  // Prints the threads of a server that does not stop, before it is killed.
  void ReportThreads() const;
  std::string Log() const;

 private:
  TempDir m_dir;
  RfsdRunner m_runner;
  int m_nPort = 0;
};

// Raises this process's descriptor limit to at least nWanted; false when
// the hard limit is lower.
bool RaiseDescriptorLimit(size_t nWanted);

}  // namespace rfsd_test
