// URL and header-block helpers of the HTTP library: pure functions, callable
// from any thread, no shared state.
//
// The module hands over URLs that begin with the storage host ("host:port/...")
// and a header block of CR LF separated lines; these helpers turn them into
// what the transfer layer sends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zlhttp {

// True when strUrl starts with "scheme://".
bool HasUrlScheme(std::string_view strUrl);

// True for the loopback names: 127.0.0.0/8 in dotted form, "localhost" and
// "[::1]". strAuthority is "host", "host:port" or "user@host:port".
bool IsLoopbackHost(std::string_view strAuthority);

// The URL to request. A URL with a scheme is kept as it is; otherwise the
// scheme is strSchemeSetting when that is "http" or "https" (any case), else
// http for a loopback host and https for every other host.
std::string ResolveRequestUrl(std::string_view strUrl, std::string_view strSchemeSetting);

// "scheme://authority" of a URL that has its scheme, in lower case: the
// key under which requests to one host are counted.
std::string HostKeyOf(std::string_view strUrl);

// The request header lines for the transfer layer, one entry per header.
// Lines of pszHeaders are separated by CR, LF or both; empty lines and lines
// without a name are skipped, so no CR or LF ever reaches a header. A line
// with an empty value ("Expect:") removes a header the transfer layer would
// add by itself (Expect, Host, Accept, Content-Type, Content-Length,
// Transfer-Encoding); any other name is sent with an empty value. A POST
// without a Content-Type line is labelled application/octet-stream, so that
// raw bytes are not taken for a form.
std::vector<std::string> BuildRequestHeaderLines(const char* pszHeaders, bool bPost);

// Lower-case form of an ASCII text (header names).
std::string ToLowerAscii(std::string_view str);

// str without leading and trailing spaces, tabs, CR and LF.
std::string_view TrimHeaderSpace(std::string_view str);

}  // namespace zlhttp
