// A cloud file store on a loopback TestHttpServer for the engine tests.
//
// It speaks the store's protocol for the four commands the engine uses
// (/zt/store_user_get_tree, /zt/store_file_overwrite_ex,
// /zt/store_file_download, /zt/store_file_delete): files live in memory by
// index path ("/" + app id + the application's path), every change stamps
// the file with a new updatetime, the tree answer lists every file with its
// location and the store's own host as the only storage host.
//
// Tests change answers per command (and optionally per file), hold answers
// of a command until they release them, and read what arrived. Handlers run
// on the server's worker threads; m_mutex guards the files, the stamps, the
// answers and the holds, and is never held while a handler waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_http_server.h"

namespace enginetest {

// Command words, as they appear in the request path after "/zt/".
constexpr char kTree[] = "store_user_get_tree";
constexpr char kUpload[] = "store_file_overwrite_ex";
constexpr char kDownload[] = "store_file_download";
constexpr char kDelete[] = "store_file_delete";

// One request as the store understood it.
struct StoreRequest {
  std::string strCommand;
  std::string strDir;      // dir_path, decoded
  std::string strName;     // name, decoded
  std::string strOption;   // option, decoded
  std::string strUin;
  std::string strAuthKey;  // the ZeltoAuthKey header
  std::string strBody;
  std::string Path() const { return strDir + strName; }
};

class FakeCloudStore {
 public:
  FakeCloudStore();
  ~FakeCloudStore();
  FakeCloudStore(const FakeCloudStore&) = delete;
  FakeCloudStore& operator=(const FakeCloudStore&) = delete;

  // "127.0.0.1:<port>": the default storage host and every file's location.
  std::string Host() const { return m_server.HostPort(); }

  // A file as another machine would have written it: a new updatetime.
  // bWithLocation false leaves "location" out of its tree entry.
  void PutFile(const std::string& strPath, const std::string& strData, bool bWithLocation = true);
  // Bumps a file's updatetime on every tree answer, so that the merge
  // always finds it changed in the cloud (stale).
  void KeepStale(const std::string& strPath);
  std::optional<std::string> File(const std::string& strPath) const;
  int32_t UpdateTime(const std::string& strPath) const;

  // Answers requests of strCommand (for the file strPath only, when given)
  // with oResponse instead of the store's own answer; the request changes
  // nothing in the store.
  void SetAnswer(const std::string& strCommand, roamtest::TestResponse oResponse, const std::string& strPath = "");
  void ClearAnswer(const std::string& strCommand, const std::string& strPath = "");
  // Holds every answer of strCommand (the store applies an upload at once
  // and only delays its answer) until ReleaseHeld.
  void Hold(const std::string& strCommand);
  // Requests arriving from now on are answered at once; those held stay
  // held until ReleaseHeld.
  void HoldNoMore(const std::string& strCommand);
  void ReleaseHeld(const std::string& strCommand);

  std::vector<StoreRequest> Requests(const std::string& strCommand) const;
  size_t Count(const std::string& strCommand) const { return Requests(strCommand).size(); }
  // True once at least nCount requests of strCommand arrived (10 s at most).
  bool WaitFor(const std::string& strCommand, size_t nCount) const;

  // The store's upload answer for a stamp, a size and a location.
  static std::string UploadAnswer(int32_t nUpdateTime, int32_t nSize, const std::string& strLocation);

 private:
  struct StoredFile {
    std::string strData;
    int32_t nBuildTime = 0;
    int32_t nUpdateTime = 0;
    bool bWithLocation = true;
  };

  roamtest::TestResponse Serve(const std::string& strCommand, const roamtest::RecordedRequest& oRequest);
  roamtest::TestResponse Apply(const StoreRequest& oRequest);
  std::string TreeAnswer();  // with m_mutex held

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cvChanged;
  std::map<std::string, StoredFile> m_mapFiles;
  std::vector<std::string> m_vecKeepStale;
  int32_t m_nLastStamp = 1000;
  // Answer overrides by command, then by file path ("" for every file).
  std::map<std::string, std::map<std::string, roamtest::TestResponse>> m_mapAnswers;
  std::map<std::string, bool> m_mapHeld;             // new requests are held
  std::map<std::string, uint64_t> m_mapReleases;      // ReleaseHeld calls
  std::vector<StoreRequest> m_vecRequests;
  bool m_bClosing = false;
  roamtest::TestHttpServer m_server;  // last: stopped first
};

}  // namespace enginetest
