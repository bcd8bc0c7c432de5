// The language of zelto-host's control socket (zelto-host serve), spoken
// by roam. Pure functions and a plain parser; any thread, one thread per
// object.
//
// A message is one line: words separated by single spaces, ended by "\n".
// Every byte of a word that is not printable ASCII, and every space, "%"
// and ":", is written as "%XX" (two upper-case hex digits), so names with
// spaces, newlines or any byte pass unchanged; the empty word is "%". A message whose last word is
// ":N" (N decimal) is followed by exactly N raw bytes, its payload.
//
// The client speaks first; every request gets exactly one answer, in the
// order sent. Requests (answers after "->"):
//
//   hello 1                  -> hello 1 UIN PID STORE_HOST
//   put APP PATH :N + bytes  -> written | refused          (the write call's
//                               result: "written" means durable here)
//   get APP PATH             -> data :N + bytes | missing | timeout
//   rm APP PATH              -> queued | refused
//   forget APP PATH          -> forgotten | refused         (the change not
//                               yet in the cloud is dropped; nothing sent)
//   wait                     -> idle | timeout              (the cloud's
//                               answers to every earlier request are in)
//   status                   -> status N REACHABLE KEY HTTP DETAIL
//                               (REACHABLE 0|1; KEY none|ok|refused|
//                               unreachable; HTTP the key service's status)
//   ls [APP [PATH]]          -> index :N + lines "entry APP PATH SIZE STAMP
//                               DIRTY [REFUSED]" (the live index, DIRTY
//                               0|1, REFUSED the store's reason for a file
//                               it refused for good; of one app, or one
//                               file, when given)
//   key                      -> key OPTION KEY | none       (the store key
//                               the module holds, for the client's own
//                               request to the store; the peer is this
//                               user, as for every request)
//   stop                     -> stopping                    (ends the host)
//
// A malformed or unknown request gets "error TEXT"; the connection stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ControlMessage {
  std::vector<std::string> vecWords;
  std::string strPayload;
  bool bHasPayload = false;
};

constexpr int kControlProtocolVersion = 1;
// Bounds on what a peer may make us hold: a line, and a payload.
constexpr size_t kControlMaxLineBytes = 64 * 1024;
constexpr size_t kControlMaxPayloadBytes = 64 * 1024 * 1024;

std::string EscapeControlWord(const std::string& strWord);
// False for a bad "%" sequence.
bool UnescapeControlWord(const std::string& strWord, std::string* pstrOut);

// The bytes of a message (a payload when bHasPayload: its ":N" word is
// added here).
std::string EncodeControlMessage(const ControlMessage& message);
ControlMessage MakeControlMessage(std::vector<std::string> vecWords);
ControlMessage MakeControlMessage(std::vector<std::string> vecWords, std::string strPayload);

// Takes a byte stream in any pieces and hands out whole messages.
class ControlReader {
 public:
  void Feed(const char* pData, size_t nSize);
  enum class Result { kMessage, kNeedMore, kMalformed };
  // kMalformed (bad escape, line or payload over its bound) leaves the
  // stream unusable: close it.
  Result Next(ControlMessage* pMessage);

 private:
  std::string m_strBuffer;
  size_t m_nStart = 0;  // where the unread part of m_strBuffer begins
};
