// Helpers of the platform tests: a capture of the debug output (the
// temporary folder is roamtest::TempDir of tests/support). Single-threaded
// use per object; the capture's text is guarded by its own mutex because any
// thread may write.
#pragma once

#include <mutex>
#include <string>

#include "platform/debug.h"
#include "temp_dir.h"

namespace platform_test {

// Routes the debug output into a string while it lives.
class DebugCapture {
 public:
  DebugCapture() {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Buffer().clear();
    }
    m_pfnPrevious = platform::SetDebugSink(&Sink);
  }
  ~DebugCapture() { platform::SetDebugSink(m_pfnPrevious); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  static std::string Text() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Buffer();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex s_mutex;
    return s_mutex;
  }
  static std::string& Buffer() {
    static std::string s_str;
    return s_str;
  }
  static void Sink(const char* pszText) {
    std::lock_guard<std::mutex> lock(Mutex());
    Buffer() += pszText;
  }

  platform::DebugSink m_pfnPrevious;
};

}  // namespace platform_test
