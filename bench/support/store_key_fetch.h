// The store key for the baseline programs, which talk to the store without
// the module: the key exchange with rfsd's key service done directly (the
// hosts of the benchmarks use roamtest::HttpKeyTransport of tests/support).
// The key and the password stay in memory; nothing here prints them.
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace roambench {

// A store key and its option string (16 letters, sent as the "option" query
// value) for ulUin; false when the service gave none. Packs the request with
// the module's key codec (store_key_fetch.cc, linked with roam_module_core).
bool FetchStoreKey(const std::string& strHost, uint32_t ulUin, const std::string& strPassword, std::string* pstrKey,
                   std::string* pstrOption);

}  // namespace roambench
