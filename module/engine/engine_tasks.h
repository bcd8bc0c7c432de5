// Records of the engine's queued cloud work and of read results.
//
// The task tables hold these by value and are guarded by the engine's
// m_csLock. A task carries what its request needs (host, path, data, whom
// to answer); whether it is queued, on its way or waiting behind another
// request, and its attempts, are the file's CloudSyncState. A table holds
// a path exactly while its state says that kind of work is queued. A
// WriteTask owns a copy of the data it uploads. A ReadResult is
// created by the thread that produced the result, travels in
// WM_ROAM_READ_RESULT and is destroyed on the window thread (or by the
// message queue when the window is gone), together with its data. A read
// that ends without its callback (task or result dropped) calls its drop
// function once.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "zelto/appdataroam.h"

// Frees what a read's user data holds when the read ends without its
// callback (the read or its result is dropped); null when nothing is to be
// freed. Runs on the thread that drops it.
using PFN_RoamReadDrop = void (*)(void* pUserData);

struct ReadTask {
  std::string strHost;
  std::string strPath;
  PFN_RoamReadCallback pCallback = nullptr;
  void* pUserData = nullptr;
  PFN_RoamReadDrop pfnDrop = nullptr;
};

class WriteTask {
 public:
  WriteTask() = default;
  WriteTask(std::string strHostIn, std::string strPathIn, const uint8_t* pDataIn, uint32_t ulDataLenIn)
      : strHost(std::move(strHostIn)), strPath(std::move(strPathIn)) {
    CopyData(pDataIn, ulDataLenIn);
  }
  WriteTask(const WriteTask& other) { *this = other; }
  WriteTask& operator=(const WriteTask& other) {
    if (this == &other) return *this;
    strHost = other.strHost;
    strPath = other.strPath;
    uint8_t* pOld = pData;
    pData = nullptr;
    CopyData(other.pData, other.ulDataLen);
    delete[] pOld;
    return *this;
  }
  ~WriteTask() { delete[] pData; }

  std::string strHost;
  std::string strPath;
  uint8_t* pData = nullptr;
  uint32_t ulDataLen = 0;

 private:
  void CopyData(const uint8_t* pSource, uint32_t ulLen) {
    ulDataLen = 0;
    if (!pSource || !ulLen) return;
    pData = new uint8_t[ulLen];
    std::memcpy(pData, pSource, ulLen);
    ulDataLen = ulLen;
  }
};

struct DeleteTask {
  std::string strHost;
  std::string strPath;
};

struct ReadResult {
  bool bFailed = true;
  std::string strPath;
  uint8_t* pData = nullptr;  // owned; released with delete[]
  uint32_t ulDataLen = 0;
  void* pUserData = nullptr;
  PFN_RoamReadCallback pCallback = nullptr;
  // Called by the destructor unless the callback ran (then cleared).
  PFN_RoamReadDrop pfnDrop = nullptr;

  ~ReadResult() {
    delete[] pData;
    if (pfnDrop) pfnDrop(pUserData);
  }
};

// A registered callback; the pair is its identity.
template <class Fn>
struct CallbackEntry {
  Fn pCallback = nullptr;
  void* pUserData = nullptr;
};
