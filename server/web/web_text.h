// Text helpers of the web page: HTML escaping of every outside text, the
// percent-encoding of query values in the links the page writes, the
// decoding of form bodies, the Content-Disposition of downloads, and dates
// and sizes as people read them. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rfsd {

// Text for an HTML element's content or a quoted attribute value: & < > "
// and ' become character references, so a name can never open a tag or
// leave its attribute.
std::string HtmlEscape(std::string_view strText);

// One query value: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~)
// as %XX (so "&", "=", "#", "/" and spaces stay inside the value).
std::string UrlEncode(std::string_view strValue);

// An application/x-www-form-urlencoded body (or a query the page wrote):
// "+" is a space, %XX a byte. Fails as ParseQuery does (bad escape,
// repeated key).
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view strBody);

// "attachment" with an ASCII stand-in name (bytes outside printable ASCII,
// quotes, backslashes and percent signs as "_") and the exact name as
// RFC 8187 filename*, so a name can neither break the header nor be lost.
std::string AttachmentDisposition(std::string_view strName);

// Seconds since 1970 as "2026-12-26 06:00:00 UTC"; and as the machine form
// of a <time> element, "2026-12-26T06:00:00Z".
std::string FormatStamp(int64_t nSeconds);
std::string FormatStampMachine(int64_t nSeconds);

// "512 bytes", "4.0 KiB", "1.5 MiB", "2.0 GiB".
std::string FormatSize(uint64_t nBytes);

}  // namespace rfsd
