#include "localstore/store_host.h"

#include "platform/env.h"

namespace {

constexpr char kDefaultStoreHost[] = "127.0.0.1:8787";

}  // namespace

std::string ReadStoreHostSetting() {
  std::string strHost;
  if (!platform::GetEnvironmentVariable("ZeltoStoreHost", &strHost) || strHost.empty()) return kDefaultStoreHost;
  return strHost;
}

const std::string& GetDefaultStoreHost() {
  static const std::string s_strHost = ReadStoreHostSetting();
  return s_strHost;
}
