// HttpTransfer (Windows): one request from its start until its completion
// has returned, run as one synchronous WinHTTP exchange. Built by the
// starting thread, then owned by the engine: a worker thread runs it
// (Run), the delivery thread hands its response to the completion and
// frees it. Only one thread touches it at a time, handed over under the
// engine's lock.
//
// The whole-transfer time-out is kept as a deadline: every blocking WinHTTP
// step gets at most the time left before it, so the exchange ends within
// the setting without another thread closing its handles.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http_response.h"

namespace zlhttp {

class HttpTransfer {
 public:
  // strUrl has its scheme already; vecHeaderLines come from
  // BuildRequestHeaderLines; strBody is a copy of the posted bytes. An
  // answer body longer than ulMaxBodyBytes fails the transfer as it arrives
  // (or at once, when its Content-Length says so).
  HttpTransfer(std::string strUrl, std::vector<std::string> vecHeaderLines, bool bPost,
               std::string strBody, uint32_t ulMaxBodyBytes);
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Runs the exchange on the session; the response has status 0, no body
  // and no headers when it failed below HTTP. Blocks for at most the
  // connect time-out plus the whole-transfer time-out.
  void Run(HINTERNET hSession);
  ZLHttpResponse& Response() { return m_oResponse; }
  // True when the exchange failed because the body would pass the bound.
  bool BodyWasOverBound() const { return m_bOverBound; }
  const std::string& HostKey() const { return m_strHostKey; }

  uint32_t m_nRequestId = 0;

 private:
  bool Exchange(HINTERNET hSession);
  bool ReadHead(HINTERNET hRequest);
  bool ReadBody(HINTERNET hRequest);
  bool BodyIsComplete() const;
  // The announced body length when the head has one that counts (no
  // chunked coding); saturates above 32 bits.
  bool AnnouncedLength(uint64_t* pnLength) const;
  // Milliseconds left before the deadline (at least 1), 0 when it passed.
  DWORD RemainingMs() const;

  std::string m_strUrl;
  std::string m_strHostKey;
  std::vector<std::string> m_vecHeaderLines;
  bool m_bPost;
  std::string m_strBody;
  uint32_t m_ulMaxBodyBytes;
  bool m_bOverBound = false;
  ULONGLONG m_ullDeadline = 0;  // GetTickCount64 value
  ZLHttpResponse m_oResponse;
};

// Owns one WinHTTP handle.
class WinHttpHandle {
 public:
  explicit WinHttpHandle(HINTERNET h = nullptr) : m_h(h) {}
  ~WinHttpHandle() {
    if (m_h) WinHttpCloseHandle(m_h);
  }
  WinHttpHandle(const WinHttpHandle&) = delete;
  WinHttpHandle& operator=(const WinHttpHandle&) = delete;
  HINTERNET Get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }

 private:
  HINTERNET m_h;
};

// Opens the process's WinHTTP session with the library's options (no
// redirects, no cookie store, no automatic proxy detection) and the
// connection counter; null when WinHTTP is unavailable.
HINTERNET OpenWinHttpSession();
// New connections the sessions have opened so far.
uint64_t WinHttpConnectionCount();

}  // namespace zlhttp
