#include "winhttp_transfer.h"

#include <atomic>
#include <limits>
#include <utility>

#include "http_settings.h"
#include "http_url.h"

namespace zlhttp {
namespace {

constexpr DWORD kReadChunk = 64 * 1024;

std::atomic<uint64_t> g_nConnections{0};

void CALLBACK OnSessionStatus(HINTERNET, DWORD_PTR, DWORD dwStatus, LPVOID, DWORD) {
  // Sent for each new connection, not for one taken from the pool.
  if (dwStatus == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) {
    g_nConnections.fetch_add(1, std::memory_order_relaxed);
  }
}

std::wstring Widen(const std::string& str) {
  if (str.empty()) return std::wstring();
  int nLen = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, str.data(),
                                 static_cast<int>(str.size()), nullptr, 0);
  if (nLen <= 0) return std::wstring();
  std::wstring strWide(static_cast<size_t>(nLen), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, str.data(), static_cast<int>(str.size()),
                      strWide.data(), nLen);
  return strWide;
}

// Header texts are bytes; WinHTTP carries each one in a wide character.
std::wstring WidenBytes(std::string_view str) {
  std::wstring strWide;
  strWide.reserve(str.size());
  for (char c : str) strWide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return strWide;
}

std::string NarrowBytes(std::wstring_view str) {
  std::string strNarrow;
  strNarrow.reserve(str.size());
  for (wchar_t c : str) strNarrow += static_cast<char>(c & 0xFF);
  return strNarrow;
}

// The line for WinHttpAddRequestHeaders, or empty for none. The transfer
// layer's forms: "Name: value", "Name;" (sent with an empty value) and
// "Name:" (turns off a header the layer adds; WinHTTP adds none of those
// that can be turned off, and Host and Content-Length it always sends).
std::wstring RequestHeaderLine(const std::string& strLine) {
  if (!strLine.empty() && strLine.back() == ';') {
    return WidenBytes(strLine.substr(0, strLine.size() - 1)) + L":";
  }
  if (!strLine.empty() && strLine.back() == ':') return std::wstring();
  return WidenBytes(strLine);
}

void SetDwordOption(HINTERNET h, DWORD dwOption, DWORD dwValue) {
  WinHttpSetOption(h, dwOption, &dwValue, sizeof(dwValue));
}

}  // namespace

HINTERNET OpenWinHttpSession() {
  HINTERNET hSession = WinHttpOpen(L"ZLHttp", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!hSession) return nullptr;
  const HttpSettings& oSettings = GetHttpSettings();
  SetDwordOption(hSession, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  // The engine caps the transfers per host itself; WinHTTP must not queue
  // them a second time below that cap.
  SetDwordOption(hSession, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, oSettings.nMaxHostConnections);
  SetDwordOption(hSession, WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, oSettings.nMaxHostConnections);
  WinHttpSetStatusCallback(hSession, &OnSessionStatus, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);
  return hSession;
}

uint64_t WinHttpConnectionCount() { return g_nConnections.load(std::memory_order_relaxed); }

HttpTransfer::HttpTransfer(std::string strUrl, std::vector<std::string> vecHeaderLines,
                           bool bPost, std::string strBody, uint32_t ulMaxBodyBytes)
    : m_strUrl(std::move(strUrl)),
      m_strHostKey(HostKeyOf(m_strUrl)),
      m_vecHeaderLines(std::move(vecHeaderLines)),
      m_bPost(bPost),
      m_strBody(std::move(strBody)),
      m_ulMaxBodyBytes(ulMaxBodyBytes) {}

DWORD HttpTransfer::RemainingMs() const {
  ULONGLONG ullNow = GetTickCount64();
  if (ullNow >= m_ullDeadline) return 0;
  ULONGLONG ullLeft = m_ullDeadline - ullNow;
  return ullLeft > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ullLeft);
}

void HttpTransfer::Run(HINTERNET hSession) {
  m_ullDeadline = GetTickCount64() + GetHttpSettings().nTimeoutMs;
  if (!hSession || !Exchange(hSession)) {
    m_oResponse.Clear();
    return;
  }
  m_oResponse.RefuseOnDigestMismatch();
}

bool HttpTransfer::Exchange(HINTERNET hSession) {
  const HttpSettings& oSettings = GetHttpSettings();
  std::wstring strWideUrl = Widen(m_strUrl);
  if (strWideUrl.empty()) return false;
  URL_COMPONENTS oParts{};
  oParts.dwStructSize = sizeof(oParts);
  oParts.dwHostNameLength = static_cast<DWORD>(-1);
  oParts.dwUrlPathLength = static_cast<DWORD>(-1);
  oParts.dwExtraInfoLength = static_cast<DWORD>(-1);
  oParts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(strWideUrl.c_str(), 0, 0, &oParts)) return false;
  bool bSecure = oParts.nScheme == INTERNET_SCHEME_HTTPS;
  if (!bSecure && oParts.nScheme != INTERNET_SCHEME_HTTP) return false;
  std::wstring strHost(oParts.lpszHostName, oParts.dwHostNameLength);
  std::wstring strTarget(oParts.lpszUrlPath, oParts.dwUrlPathLength);
  if (oParts.lpszExtraInfo) strTarget.append(oParts.lpszExtraInfo, oParts.dwExtraInfoLength);
  if (strTarget.empty()) strTarget = L"/";

  WinHttpHandle hConnect(WinHttpConnect(hSession, strHost.c_str(), oParts.nPort, 0));
  if (!hConnect) return false;
  // The target goes out as the caller wrote it: the module escapes it.
  DWORD dwFlags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (bSecure) dwFlags |= WINHTTP_FLAG_SECURE;
  WinHttpHandle hRequest(WinHttpOpenRequest(hConnect.Get(), m_bPost ? L"POST" : L"GET",
                                            strTarget.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, dwFlags));
  if (!hRequest) return false;
  // Headers are the caller's alone: no stored cookies, no redirects, no
  // automatic log-on. Certificate checks stay at their default (all on).
  SetDwordOption(hRequest.Get(), WINHTTP_OPTION_DISABLE_FEATURE,
                 WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS);
  SetDwordOption(hRequest.Get(), WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
  DWORD dwLeft = RemainingMs();
  DWORD dwConnect = oSettings.nConnectTimeoutMs < dwLeft ? oSettings.nConnectTimeoutMs : dwLeft;
  if (dwLeft == 0 || !WinHttpSetTimeouts(hRequest.Get(), static_cast<int>(dwConnect),
                                         static_cast<int>(dwConnect), static_cast<int>(dwLeft),
                                         static_cast<int>(dwLeft))) {
    return false;
  }
  // The wait for the answer's head has a time-out of its own.
  SetDwordOption(hRequest.Get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, dwLeft);
  for (const std::string& strLine : m_vecHeaderLines) {
    std::wstring strHeader = RequestHeaderLine(strLine);
    if (strHeader.empty()) continue;
    if (!WinHttpAddRequestHeaders(hRequest.Get(), strHeader.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      return false;
    }
  }
  if (m_strBody.size() > std::numeric_limits<DWORD>::max()) return false;
  DWORD dwBodyLen = static_cast<DWORD>(m_strBody.size());
  LPVOID pBody = dwBodyLen ? static_cast<LPVOID>(m_strBody.data()) : WINHTTP_NO_REQUEST_DATA;
  if (!WinHttpSendRequest(hRequest.Get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, pBody, dwBodyLen,
                          dwBodyLen, 0)) {
    return false;
  }
  if (!WinHttpReceiveResponse(hRequest.Get(), nullptr)) return false;
  if (!ReadHead(hRequest.Get())) return false;
  // An announced length over the caller's bound fails before any body is
  // read; ReadBody bounds answers without one.
  uint64_t nAnnounced = 0;
  if (AnnouncedLength(&nAnnounced) && nAnnounced > m_ulMaxBodyBytes) {
    m_bOverBound = true;
    return false;
  }
  return ReadBody(hRequest.Get()) && BodyIsComplete();
}

bool HttpTransfer::ReadHead(HINTERNET hRequest) {
  DWORD dwCode = 0;
  DWORD dwSize = sizeof(dwCode);
  if (!WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &dwCode, &dwSize, WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  dwSize = 0;
  WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &dwSize, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || dwSize == 0) return false;
  std::wstring strRaw(dwSize / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           strRaw.data(), &dwSize, WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  strRaw.resize(dwSize / sizeof(wchar_t));
  std::string strHead = NarrowBytes(strRaw);
  // Only an HTTP status line opens an answer.
  if (strHead.rfind("HTTP/", 0) != 0) return false;
  std::string_view strRest(strHead);
  while (!strRest.empty()) {
    size_t nEnd = strRest.find("\r\n");
    size_t nLineLen = nEnd == std::string_view::npos ? strRest.size() : nEnd + 2;
    m_oResponse.AddHeaderLine(strRest.substr(0, nLineLen));
    strRest.remove_prefix(nLineLen);
  }
  m_oResponse.nStatusCode = static_cast<int32_t>(dwCode);
  return m_oResponse.bHeadComplete;
}

bool HttpTransfer::ReadBody(HINTERNET hRequest) {
  std::string& strBody = m_oResponse.strBody;
  char buf[kReadChunk];
  for (;;) {
    DWORD dwLeft = RemainingMs();
    if (dwLeft == 0) return false;
    SetDwordOption(hRequest, WINHTTP_OPTION_RECEIVE_TIMEOUT, dwLeft);
    DWORD dwRead = 0;
    if (!WinHttpReadData(hRequest, buf, sizeof(buf), &dwRead)) return false;
    if (dwRead == 0) return true;
    // Past the caller's bound the transfer fails here, before the bytes are
    // kept: an endless answer never grows the buffer beyond it.
    if (dwRead > m_ulMaxBodyBytes - strBody.size()) {
      m_bOverBound = true;
      return false;
    }
    strBody.append(buf, dwRead);
  }
}

bool HttpTransfer::AnnouncedLength(uint64_t* pnLength) const {
  const char* pszLength = m_oResponse.FindHeader("content-length");
  if (!pszLength || !*pszLength) return false;
  const char* pszCoding = m_oResponse.FindHeader("transfer-encoding");
  if (pszCoding && ToLowerAscii(pszCoding).find("chunked") != std::string::npos) return false;
  constexpr uint64_t kSaturated = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;
  uint64_t nLength = 0;
  for (const char* p = pszLength; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    nLength = nLength * 10 + static_cast<uint64_t>(*p - '0');
    if (nLength > kSaturated) nLength = kSaturated;
  }
  *pnLength = nLength;
  return true;
}

// An answer with a content-length (and no chunked coding, which would
// override it) whose connection ended early is cut short.
bool HttpTransfer::BodyIsComplete() const {
  uint64_t nLength = 0;
  if (!AnnouncedLength(&nLength)) return true;
  return m_oResponse.strBody.size() >= nLength;
}

}  // namespace zlhttp
