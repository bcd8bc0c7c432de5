// Helpers of the server tests: URLs built the way the client module builds
// them and the headers that carry a store key. Temporary folders come from
// the shared test support, child processes from the roam tool's.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace rfsd_test {

using roamtest::TempDir;

// RFC 3986 percent-encoding of everything but unreserved characters and '/'.
std::string Encode(const std::string& strValue);

// "/zt/<command>?uin=..&dir_path=..&name=..&option=.."; dir and name are
// left out when null.
std::string StoreUrl(const std::string& strCommand, uint32_t nUin, const char* pszDir, const char* pszName,
                     const std::string& strOption);

// The key in both header lines that the client sends.
httplib::Headers KeyHeaders(const std::string& strKey);

// "Basic " and the base64 of "uin:password".
std::string BasicAuth(const std::string& strCredentials);

// Content-Length is present and equals the body's size.
::testing::AssertionResult HasExactLength(const httplib::Result& res);

}  // namespace rfsd_test
