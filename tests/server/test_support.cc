/*
 * Builds the paths, headers and credentials that server tests send, and checks the length of the
 * answers they get. The functions share no state; StoreUrl passes its text parameters through
 * Encode, so that a & or = inside a name cannot end the parameter early.
 */
#include <gtest/gtest.h>

#include "test_support.h"

#include <sodium.h>

#include <cctype>

namespace rfsd_test {

std::string Encode(const std::string& strValue) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string strOut;
  // Unsigned, because a byte above 127 would be negative as a plain char and give a wrong index
  // into kHex. Byte 0xE4 becomes %E4: 0xE4 >> 4 is 14, 0xE4 & 15 is 4.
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
  // Null leaves the parameter out, while an empty string still sends "&name=".
  if (pszName) strUrl += "&name=" + Encode(pszName);
  return strUrl + "&option=" + Encode(strOption);
}

httplib::Headers KeyHeaders(const std::string& strKey) {
  return {{"cookie", strKey}, {"Expect", ""}, {"ZeltoAuthKey", strKey}};
}

std::string BasicAuth(const std::string& strCredentials) {
  // The macro counts the terminating zero that sodium_bin2base64 writes: 3 bytes need 4 characters
  // and 1 zero.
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
  // Compared as text, so a length written with leading zeros fails too.
  if (strLength != std::to_string(res->body.size())) {
    return ::testing::AssertionFailure() << "Content-Length " << strLength << " for " << res->body.size()
                                         << " body bytes";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace rfsd_test
