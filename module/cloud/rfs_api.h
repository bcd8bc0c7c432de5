// The client of the cloud file store.
//
// Five commands, each one asynchronous HTTP request through the host HTTP
// library: upload (overwrite or append), download, delete, and the user's
// folder tree. The answer is judged (status 200, a "content-length" equal
// to the body length, and a body no longer than the largest tree answer or
// file of GetAnswerLimits) and reported once through the caller's
// IRfsApiCallback, unless the request is cancelled first. The engine
// reaches the client through ICloudCommands (cloud_commands.h). The bound also
// goes to the library (the start functions' trailing integer), which fails
// a longer answer as it arrives instead of buffering it.
//
// Threads: the engine's worker thread starts requests; completions run on
// the HTTP library's event thread; SetKey runs on the thread that delivers
// the store key, GetKey on the store-key export's thread; Uninit runs at
// module unload. All members are guarded by m_csKey. It is held from the
// start of a request until its record is in the list, so a completion always
// finds its record with the id filled in. It is never held while
// OnRfsApiResult or zlAsyncCancel runs, so a completion waiting for it cannot
// deadlock with a cancellation waiting in the library.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "cloud/cloud_commands.h"
#include "cloud/rfs_api_callback.h"
#include "common/critical_section.h"
#include "common/singleton.h"
#include "zelto/zlhttp.h"

class RfsApi;

// One request in flight. Allocated by the command that starts it; whichever
// of the completion and a cancellation takes it out of the list frees it.
struct DownloadUserdata {
  RfsApi* pApi;
  IRfsApiCallback* pCallback;  // may be null: the answer is then dropped
  uint32_t nRequestId;         // 0 until the library has started the request
  uint32_t ulMaxBodyLen;       // a longer answer fails (GetAnswerLimits)
};

class RfsApi : public Singlton<RfsApi>, public ICloudCommands {
 public:
  void Init() override {}
  // Cancels every request in flight, in start order, without reports, and
  // waits for the completions that are reporting at that moment (the module
  // may be unloaded right after). Not from inside a completion.
  void Uninit() override;
  int32_t GetPriority() override { return 0; }
  // The records are gone by now (Uninit); only the list nodes are freed.
  ~RfsApi() override = default;

  // Requests started afterwards carry the new pair; those in flight keep
  // theirs.
  void SetKey(std::string strOption, std::string strKey) override;
  void GetKey(std::string* pstrOption, std::string* pstrKey) override;

  // Each returns true when the request was started and its id stored in
  // *pnRequestId. pCallback then gets exactly one OnRfsApiResult unless the
  // request is cancelled. On false nothing is reported and *pnRequestId is
  // left alone. strHost is the storage host (UTF-8), used as the URL's
  // prefix; the texts are UTF-8.
  bool StoreFileOverwrite(std::string strHost, const char* pstrDir, const char* pstrName, const uint8_t* pData,
                          uint32_t ulDataLen, IRfsApiCallback* pCallback, uint32_t* pnRequestId) override;
  bool StoreFileAppend(std::string strHost, const char* pstrDir, const char* pstrName, const uint8_t* pData,
                       uint32_t ulDataLen, IRfsApiCallback* pCallback, uint32_t* pnRequestId);
  bool StoreFileDownload(std::string strHost, const char* pstrDir, const char* pstrName,
                         IRfsApiCallback* pCallback, uint32_t* pnRequestId) override;
  bool StoreFileDelete(std::string strHost, const char* pstrDir, const char* pstrName, IRfsApiCallback* pCallback,
                       uint32_t* pnRequestId) override;
  bool StoreUserGetTree(std::string strHost, IRfsApiCallback* pCallback, uint32_t* pnRequestId);

  // Cancels one request without a report. The library is told even when no
  // record holds the id.
  void CancelRequest(uint32_t nRequestId);
  bool IsRequestListEmpty() override;
  // True while a request is out or its answer is still being handed to its
  // receiver (which may still be saving what the answer changed).
  bool IsRequestOrAnswerPending();

  // The value of a "content-length" header: optional surrounding white
  // space, an optional "+", then decimal digits or "0x"/"0X" and hexadecimal
  // digits. Anything else, and any value above 4294967295, gives 0.
  static uint32_t ParseContentLength(const char* pszText);

  // The completion bound to each request's record with BindFunctor.
  static void OnHttpResponse(ZLHTTPRESPONSE hResponse, DownloadUserdata* pUserData);
  // Judges and reports one answer. False when the record was no longer in
  // the list: a cancellation owns it then.
  bool HandleHttpResponse(ZLHTTPRESPONSE hResponse, DownloadUserdata* pUserData);

 private:
  friend class Singlton<RfsApi>;
  RfsApi() = default;

  // The shared steps of the five commands. pstrDir and pstrName are required
  // for the file commands and null for the tree.
  bool StartCommand(std::string strHost, const char* pstrCmd, bool bFileCommand, bool bPost, const char* pstrDir,
                    const char* pstrName, const uint8_t* pData, uint32_t ulDataLen, IRfsApiCallback* pCallback,
                    uint32_t* pnRequestId);
  // Empty when there is no signed-in user or no command word; the header
  // block is filled in only for a non-empty URL. The key goes into it up to
  // its first control byte, so that it can never add a header line.
  std::u16string BuildUrl(std::string strHost, const char* pstrCmd, const char* pstrDir, const char* pstrName,
                          std::string* pstrHeader);
  bool DoGet(const std::u16string& strUrl, const std::string& strHeader, DownloadUserdata* pUserData);
  bool DoPost(const std::u16string& strUrl, const std::string& strHeader, const uint8_t* pData, uint32_t ulDataLen,
              DownloadUserdata* pUserData);

  // Guarded by m_csKey.
  std::list<DownloadUserdata*> m_listUserData;  // in start order; does not own the records
  // Requests whose completion took its record and is reporting: Uninit
  // cancels them too, which waits until they are back in the library.
  std::vector<uint32_t> m_vecAnswering;
  std::string m_strKey;
  std::string m_strOption;

  CriticalSection m_csKey;
};
