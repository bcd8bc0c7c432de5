// Helpers of the platform tests: a temporary folder that is removed again,
// and a capture of the debug output. Single-threaded use per object; the
// capture's text is guarded by its own mutex because any thread may write.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/debug.h"

namespace platform_test {

class TempDir {
 public:
  TempDir() {
    std::string strTemplate = (std::filesystem::temp_directory_path() / "zplatform.XXXXXX").string();
    if (mkdtemp(strTemplate.data())) m_strPath = strTemplate;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_strPath.empty()) std::filesystem::remove_all(m_strPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return m_strPath; }
  std::string Path(const std::string& strRel) const { return m_strPath + "/" + strRel; }

 private:
  std::string m_strPath;
};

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
