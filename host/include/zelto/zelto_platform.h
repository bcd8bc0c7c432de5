// The host platform interfaces and the tables the platform lends to modules.
//
// This is the contract between the host and the module: the host implements
// the interfaces (host/platform), the module calls them. Host objects are
// never deleted by the module; each is given back with Release. Operations
// are declared in the order of their positions in the host's interfaces.
//
// The tables (ApiTable, ResultTable, EventTable) are owned by the platform
// for the module's whole life. No lock guards them: the host must not deliver
// calls, results and table changes for the same table at the same time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

class IZeltoApiCall;
class IZeltoApiResult;

// --- Tables ---

// Base of the dispatchers that the module stores in the ApiTable.
class ZeltoApiDispatcher {
 public:
  virtual ~ZeltoApiDispatcher() = default;
  // Unpacks the call and runs the handler; its reply value, 0 when nothing
  // answered.
  virtual uintptr_t Invoke(IZeltoApiCall* pCall) = 0;
};

// An entry of a ResultTable: receives the results delivered under a cookie.
class ZeltoCallbackStub {
 public:
  explicit ZeltoCallbackStub(bool bOneShot) : m_bOneShot(bOneShot) {}
  virtual ~ZeltoCallbackStub() = default;
  virtual void OnResult(IZeltoApiResult* pResult) = 0;

  // True: erased (and deleted) after its first result.
  bool m_bOneShot;
};

// An entry of an EventTable list. The count and the flags belong to the
// thread that dispatches events.
class EventHandler {
 public:
  enum : uint32_t {
    kFlagDispatching = 2,
    kFlagRunning = 4,
    kFlagRemoved = 8,
  };
  virtual ~EventHandler() = default;
  virtual void OnEvent(IZeltoApiResult* pResult) = 0;

  int32_t m_nRefCount = 0;
  uint32_t m_nFlags = 0;
};

// API name (byte-wise ordering) to dispatcher; the module adds entries and
// never removes or deletes them.
using ApiTable = std::map<std::string, ZeltoApiDispatcher*>;
// Cookie to stub; one table for result kind 1, one for kind 2.
using ResultTable = std::map<uint32_t, ZeltoCallbackStub*>;
// Event name to its handlers; a handler occurs at most once in a list.
using EventTable = std::map<std::string, std::list<EventHandler*>>;

// --- Objects the platform hands out ---

// The synchronous reply of an incoming call.
class IZeltoReply {
 public:
  virtual uint8_t* GetBuffer() = 0;
  virtual bool Alloc(uint32_t nSize) = 0;
  // The value that OnCallAPI gives back to the host.
  virtual uintptr_t Commit() = 0;
  virtual void Release() = 0;

 protected:
  ~IZeltoReply() = default;
};

// An asynchronous reply channel, or an event message.
class IZeltoPushMessage {
 public:
  virtual uint8_t* GetBuffer() = 0;
  virtual bool Alloc(uint32_t nSize) = 0;
  virtual bool Send() = 0;
  virtual void Release() = 0;

 protected:
  ~IZeltoPushMessage() = default;
};

// A result: the answer of an outgoing request (WaitResult) or a result or
// event delivered to OnResult.
class IZeltoApiResult {
 public:
  virtual uint32_t GetArgSize() = 0;
  virtual const uint8_t* GetArgBuffer() = 0;
  virtual uint32_t GetCookie() = 0;
  // Copies the NUL-terminated name into pszName (at most nSize bytes).
  virtual void GetName(char* pszName, uint32_t nSize) = 0;
  // 1 or 2 (result tables) or 4 (event); other values are ignored.
  virtual int32_t GetKind() = 0;
  virtual void Release() = 0;

 protected:
  ~IZeltoApiResult() = default;
};

// An outgoing call of the module to an API of the host.
class IZeltoApiRequest {
 public:
  virtual uint8_t* GetBuffer() = 0;
  virtual bool Alloc(uint32_t nSize) = 0;
  virtual uint32_t GetCookie() = 0;
  // -1 on failure.
  virtual int32_t Invoke(int32_t nMode) = 0;
  // Null on time-out or failure.
  virtual IZeltoApiResult* WaitResult(uint32_t nTimeoutMs) = 0;
  virtual void SetAsyncResult(int32_t nAsync) = 0;
  virtual void SetKeepResult(int32_t nKeep) = 0;
  virtual void Release() = 0;

 protected:
  ~IZeltoApiRequest() = default;
};

// An incoming call of a named API.
class IZeltoApiCall {
 public:
  virtual uint32_t GetArgSize() = 0;
  virtual const uint8_t* GetArgBuffer() = 0;
  virtual IZeltoReply* GetReply() = 0;
  virtual IZeltoPushMessage* GetAsyncReply() = 0;
  virtual uint32_t GetCallTag() = 0;
  virtual void GetName(char* pszName, uint32_t nSize) = 0;
  virtual bool HasAsyncReply() = 0;
  // False: the asynchronous channel is given back after its first message.
  virtual bool KeepsAsyncReply() = 0;

 protected:
  ~IZeltoApiCall() = default;
};

// The host platform object given to Startup.
class IZeltoPlatform {
 public:
  virtual IZeltoApiRequest* CreateApi(const char* pszApiName) = 0;
  virtual IZeltoPushMessage* CreateNotify(uint32_t nTargetClient, int32_t nTaskId,
                                          const char* pszEventName) = 0;
  virtual void OnModuleExit() = 0;
  // *ppTargets stays the host's; *pnCount 0 means nobody.
  virtual void GetEventTargets(const uint32_t** ppTargets, uint32_t* pnCount) = 0;
  virtual ResultTable* GetResultTable1() = 0;
  virtual EventTable* GetEventTable() = 0;
  virtual ResultTable* GetResultTable2() = 0;
  virtual ApiTable* GetApiTable() = 0;

 protected:
  ~IZeltoPlatform() = default;
};

// The host engine library's function table: 52 pointer-size entries filled
// by its factory "GetZeltoEngine".
constexpr int kZeltoEngineEntries = 52;
constexpr int kZeltoEngineGetUin = 6;
constexpr int kZeltoEngineGetOnlineState = 7;
constexpr int32_t kZeltoOnline = 2;
struct ZeltoEngine {
  uintptr_t entries[kZeltoEngineEntries];
};
using PFN_GetZeltoEngine = void (*)(ZeltoEngine* pTable);
using PFN_ZeltoEngineQuery = int32_t (*)();
