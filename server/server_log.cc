#include "server_log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace rfsd {

void LogLine(std::string_view strLine) {
  static std::mutex s_mtx;
  std::time_t tNow = std::time(nullptr);
  std::tm tmNow{};
  gmtime_r(&tNow, &tmNow);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &tmNow);
  std::string strOut = std::string(stamp) + " rfsd: ";
  strOut.append(strLine);
  strOut.push_back('\n');
  std::lock_guard<std::mutex> lock(s_mtx);
  std::fwrite(strOut.data(), 1, strOut.size(), stderr);
  std::fflush(stderr);
}

}  // namespace rfsd
