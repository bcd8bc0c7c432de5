// The probe's connection over Winsock: a non-blocking connect to each
// address of the host, waited for with select.
#include <winsock2.h>
#include <ws2tcpip.h>


#include "online_probe.h"

namespace {

// The static's initializer runs once even when several threads call at the same moment, and its
// result, failure included, is kept for the life of the process.
bool StartWinsock() {
  static const bool s_bStarted = [] {
    WSADATA oData;
    return WSAStartup(MAKEWORD(2, 2), &oData) == 0;
  }();
  return s_bStarted;
}

// Host and port of "scheme://[user@]host[:port]/...", "[v6]" without brackets.
bool SplitHostPort(const std::string& strUrl, std::string* pstrHost, std::string* pstrPort) {
  size_t nStart = strUrl.find("://");
  if (nStart == std::string::npos) return false;
  std::string strScheme = strUrl.substr(0, nStart);
  nStart += 3;
  // Without a delimiter find_first_of gives npos; the length is then still past the end, so substr
  // takes the whole rest.
  std::string strAuthority = strUrl.substr(nStart, strUrl.find_first_of("/?#", nStart) - nStart);
  // The last '@' counts, so user information that itself contains an '@' is removed whole.
  size_t nAt = strAuthority.rfind('@');
  if (nAt != std::string::npos) strAuthority.erase(0, nAt + 1);
  size_t nPortSep = std::string::npos;
  if (!strAuthority.empty() && strAuthority[0] == '[') {
    size_t nClose = strAuthority.find(']');
    if (nClose == std::string::npos) return false;
    *pstrHost = strAuthority.substr(1, nClose - 1);
    if (nClose + 1 < strAuthority.size() && strAuthority[nClose + 1] == ':') nPortSep = nClose + 1;
  } else {
    nPortSep = strAuthority.find(':');
    *pstrHost = strAuthority.substr(0, nPortSep);
  }
  *pstrPort = nPortSep == std::string::npos ? std::string(strScheme == "https" ? "443" : "80")
                                            : strAuthority.substr(nPortSep + 1);
  return !pstrHost->empty() && !pstrPort->empty();
}

bool ConnectOne(const addrinfo* pAddr, uint32_t nTimeoutMs) {
  SOCKET hSocket = ::socket(pAddr->ai_family, pAddr->ai_socktype, pAddr->ai_protocol);
  if (hSocket == INVALID_SOCKET) return false;
  u_long ulNonBlocking = 1;
  ::ioctlsocket(hSocket, FIONBIO, &ulNonBlocking);
  bool bConnected = ::connect(hSocket, pAddr->ai_addr, static_cast<int>(pAddr->ai_addrlen)) == 0;
  // WSAEWOULDBLOCK means the attempt is still under way; after another error bConnected stays
  // false and there is nothing to wait for.
  if (!bConnected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set setWrite, setError;
    FD_ZERO(&setWrite);
    FD_ZERO(&setError);
    FD_SET(hSocket, &setWrite);
    // Winsock reports a failed connect in the except set, not the write set. Without this a
    // refused connection would wait out the full time-out.
    FD_SET(hSocket, &setError);
    // 2500 ms becomes 2 s and 500000 us.
    timeval oTimeout{static_cast<long>(nTimeoutMs / 1000), static_cast<long>((nTimeoutMs % 1000) * 1000)};
    bConnected = ::select(0, nullptr, &setWrite, &setError, &oTimeout) > 0 && FD_ISSET(hSocket, &setWrite);
  }
  ::closesocket(hSocket);
  return bConnected;
}

}  // namespace

// The time-out applies to each address in turn: three silent addresses at 2000 ms take about 6 s,
// and the name lookup comes on top.
bool ConnectsWithin(const std::string& strUrl, uint32_t nTimeoutMs) {
  std::string strHost, strPort;
  if (!StartWinsock() || !SplitHostPort(strUrl, &strHost, &strPort)) return false;
  addrinfo oHints{};
  oHints.ai_family = AF_UNSPEC;
  oHints.ai_socktype = SOCK_STREAM;
  oHints.ai_protocol = IPPROTO_TCP;
  addrinfo* pList = nullptr;
  if (::getaddrinfo(strHost.c_str(), strPort.c_str(), &oHints, &pList) != 0) return false;
  bool bReachable = false;
  for (const addrinfo* pAddr = pList; pAddr && !bReachable; pAddr = pAddr->ai_next) {
    bReachable = ConnectOne(pAddr, nTimeoutMs);
  }
  ::freeaddrinfo(pList);
  return bReachable;
}
