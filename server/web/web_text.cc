/*
 * Turns text, times and sizes into forms that fit HTML, a URL or a response header, and decodes
 * form bodies. UrlEncode and the filename* part of AttachmentDisposition share PercentEscape, and
 * both stamp functions share FormatTime. No function keeps state between calls.
 */
#include "web/web_text.h"

#include <cstdio>
#include <ctime>

#include "wire_text.h"

namespace rfsd {

std::string HtmlEscape(std::string_view strText) {
  std::string strOut;
  strOut.reserve(strText.size());
  // One pass over the input, so the ampersand of an inserted reference is not escaped again.
  for (char c : strText) {
    switch (c) {
      case '&':
        strOut += "&amp;";
        break;
      case '<':
        strOut += "&lt;";
        break;
      case '>':
        strOut += "&gt;";
        break;
      case '"':
        strOut += "&quot;";
        break;
      case '\'':
        strOut += "&#39;";
        break;
      default:
        strOut.push_back(c);
    }
  }
  return strOut;
}

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string PercentEscape(std::string_view strValue) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string strOut;
  // Unsigned, since a byte from 0x80 up could be negative as a plain char and c >> 4 would then
  // index before kHex. The byte 0x2F becomes %2F.
  for (unsigned char c : strValue) {
    if (IsUnreserved(c)) {
      strOut.push_back(static_cast<char>(c));
    } else {
      strOut += '%';
      strOut += kHex[c >> 4];
      strOut += kHex[c & 15];
    }
  }
  return strOut;
}

}  // namespace

std::string UrlEncode(std::string_view strValue) { return PercentEscape(strValue); }

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view strBody) {
  // A literal "+" is a space in a form; a plus sign itself comes as %2B.
  std::string strQuery;
  strQuery.reserve(strBody.size());
  for (char c : strBody) {
    if (c == '+') {
      // As %20 rather than a bare space, which leaves the decoding to ParseQuery: a+b%2Bc is
      // passed on as a%20b%2Bc.
      strQuery += "%20";
    } else {
      strQuery.push_back(c);
    }
  }
  return ParseQuery(strQuery);
}

std::string AttachmentDisposition(std::string_view strName) {
  std::string strAscii;
  for (unsigned char c : strName) {
    // Works on bytes, so a two-byte UTF-8 letter gives two underscores. CR and LF are replaced as
    // well and can't end the header line.
    bool bPlain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%';
    strAscii.push_back(bPlain ? static_cast<char>(c) : '_');
  }
  return "attachment; filename=\"" + strAscii + "\"; filename*=UTF-8''" + PercentEscape(strName);
}

namespace {

std::string FormatTime(int64_t nSeconds, const char* pszFormat) {
  std::time_t t = static_cast<std::time_t>(nSeconds);
  std::tm parts{};
  // A time whose year does not fit std::tm is shown as the plain number of seconds.
  if (!::gmtime_r(&t, &parts)) return std::to_string(nSeconds);
  char text[64];
  size_t nLen = std::strftime(text, sizeof(text), pszFormat, &parts);
  return nLen ? std::string(text, nLen) : std::to_string(nSeconds);
}

}  // namespace

std::string FormatStamp(int64_t nSeconds) { return FormatTime(nSeconds, "%Y-%m-%d %H:%M:%S UTC"); }

std::string FormatStampMachine(int64_t nSeconds) { return FormatTime(nSeconds, "%Y-%m-%dT%H:%M:%SZ"); }

std::string FormatSize(uint64_t nBytes) {
  if (nBytes < 1024) return std::to_string(nBytes) + (nBytes == 1 ? " byte" : " bytes");
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double dValue = static_cast<double>(nBytes) / 1024;
  size_t nUnit = 0;
  // Stops at PiB, the last unit, however large the value. 1536 stays at 1.5 KiB; 1048576 is 1024
  // KiB and takes one step more, to 1.0 MiB.
  while (dValue >= 1024 && nUnit + 1 < std::size(kUnits)) {
    dValue /= 1024;
    ++nUnit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", dValue, kUnits[nUnit]);
  return text;
}

}  // namespace rfsd
