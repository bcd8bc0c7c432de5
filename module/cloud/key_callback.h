// The receiver of store keys.
//
// The key requester calls OnGetKey once per key answer or failed request,
// on the thread on which the host delivers results, without holding any of
// its locks. strOption is the option string of the request (16 letters and
// a zero byte); strKey is the store key, empty when the request failed. The
// key is a secret: receivers never log, show or store it. Implemented by the
// engine.
#pragma once

#include <string>

class IKeyCallback {
 public:
  virtual void OnGetKey(std::string strOption, std::string strKey) = 0;

 protected:
  ~IKeyCallback() = default;
};
