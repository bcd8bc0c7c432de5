// A stand-in ZLHttp.so that forwards every call to the real library and
// records what the module passed: the start calls with their fixed
// arguments, and the ids given to zlAsyncCancel in call order. Tests reach
// the record through RecordingHttp_GetCalls, looked up in the same loaded
// library. The record is guarded by the stand-in's own lock. Built with
// RECORDING_WITHOUT_HEADER_LOOKUP it lacks the zlGetHttpHeader export; with
// RECORDING_UNCHECKED_DIGEST it answers a look-up of "repr-digest" with the
// answer's "x-unchecked-repr-digest" (a library that does not check it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RecordedStart {
  bool bPost;
  std::string strUrl;
  std::string strHeaders;
  const uint8_t* pBody;
  uint32_t ulBodyLen;
  bool bOtherEmpty;
  int32_t nFlag;
  uint32_t nRequestId;  // what the real library returned
};

struct RecordedCalls {
  std::vector<RecordedStart> vecStarts;
  std::vector<uint32_t> vecCancels;
};

using PFN_RecordingHttp_GetCalls = void (*)(RecordedCalls* pCalls);
