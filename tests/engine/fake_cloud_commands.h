// A cloud for the engine's ICloudCommands seam, answered by hand.
//
// Records every command the engine issues and gives it a request id; the
// test then answers a request with Answer, on the calling thread, which
// runs the engine's completion as the HTTP library's thread would. Nothing
// is answered by itself, so each case can put answers between the engine's
// steps in any order. Refuse makes the next commands fail to start. Safe
// from any thread; m_mutex guards every member and is never held while a
// completion runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_commands.h"

namespace enginetest {

enum class CloudCommandKind { kUpload, kDownload, kDelete };

struct CloudCommand {
  CloudCommandKind eKind = CloudCommandKind::kUpload;
  std::string strHost;
  std::string strPath;  // folder part + "/" + name, as the engine's path
  std::string strData;  // an upload's bytes
  uint32_t nRequestId = 0;
  bool bAnswered = false;
};

class FakeCloudCommands : public ICloudCommands {
 public:
  bool StoreFileOverwrite(std::string strHost, const char* pstrDir, const char* pstrName, const uint8_t* pData,
                          uint32_t ulDataLen, IRfsApiCallback* pCallback, uint32_t* pnRequestId) override;
  bool StoreFileDownload(std::string strHost, const char* pstrDir, const char* pstrName,
                         IRfsApiCallback* pCallback, uint32_t* pnRequestId) override;
  bool StoreFileDelete(std::string strHost, const char* pstrDir, const char* pstrName, IRfsApiCallback* pCallback,
                       uint32_t* pnRequestId) override;
  bool IsRequestListEmpty() override;
  void SetKey(std::string strOption, std::string strKey) override;
  void GetKey(std::string* pstrOption, std::string* pstrKey) override;

  // The commands started so far, in order (refused ones are not listed).
  std::vector<CloudCommand> Commands();
  std::vector<CloudCommand> Commands(CloudCommandKind eKind);
  // The last command started for strPath, if any.
  std::optional<CloudCommand> Last(CloudCommandKind eKind, const std::string& strPath);
  // Answers the request once: false when no such request is waiting.
  // nHttpStatus, when given, is the answer's status (OnRfsApiAnswer).
  bool Answer(uint32_t nRequestId, bool bFailed, const std::string& strBody = std::string(),
              std::optional<int32_t> nHttpStatus = std::nullopt);
  // An upload's answer as the store gives it.
  static std::string UploadAnswer(int32_t nUpdateTime, size_t nSize, const std::string& strLocation = "");
  // The next commands return false (nothing is started) while set.
  void Refuse(bool bRefuse);

 private:
  bool Start(CloudCommandKind eKind, std::string strHost, const char* pstrDir, const char* pstrName,
             const uint8_t* pData, uint32_t ulDataLen, IRfsApiCallback* pCallback, uint32_t* pnRequestId);

  struct Pending {
    CloudCommand oCommand;
    IRfsApiCallback* pCallback = nullptr;
  };
  std::mutex m_mutex;
  std::vector<Pending> m_vecCommands;
  uint32_t m_nNextId = 1;
  bool m_bRefuse = false;
  std::string m_strKey;
  std::string m_strOption;
};

}  // namespace enginetest
