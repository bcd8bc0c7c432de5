// Text helpers for what arrives on the wire: the query string of a request,
// user numbers, UTF-8 checks and the escaping of outside text for the log.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rfsd {

// Decodes %XX escapes (RFC 3986). '+' stays '+': the clients encode a space
// as %20. Empty result on a '%' that is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view strIn);

// Splits "a=1&b=2" into decoded pairs. Fails on a bad escape or a key that
// appears twice, since two different values for one key would make the
// request ambiguous. A pair without '=' has an empty value.
std::optional<std::map<std::string, std::string>> ParseQuery(std::string_view strQuery);

// A user number in canonical decimal: 1 to 4294967295, digits only, no
// leading zero.
std::optional<uint32_t> ParseUin(std::string_view strText);

bool IsValidUtf8(std::string_view strText);

// Outside text made safe for one log line: printable ASCII stays, every other
// byte becomes \xNN; long texts are cut.
std::string LogText(std::string_view strText);

}  // namespace rfsd
