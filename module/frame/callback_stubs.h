// Result stubs and event handlers that carry a Method handle, for entering
// callables into the platform's ResultTable and EventTable.
//
// ZeltoMethodCallbackStub<Sig> is the base of stubs whose result operation
// unpacks a result into the arguments of a callable of signature Sig; it
// releases the handle when the stub is deleted (a one-shot stub after its
// first result). ZeltoResultCallbackStub and MethodEventHandler hand the
// result object itself to the callable. The handle is set once; the stubs
// run on the thread that delivers results (see api_dispatch.h for who owns
// the tables).
#pragma once

#include <utility>

#include "zelto/method.h"
#include "zelto/zelto_platform.h"

template <class Sig>
class ZeltoMethodCallbackStub : public ZeltoCallbackStub {
 public:
  ZeltoMethodCallbackStub(Method<Sig> method, bool bOneShot)
      : ZeltoCallbackStub(bOneShot), m_method(std::move(method)) {}

  virtual Method<Sig> GetMethod() const { return m_method; }

 protected:
  Method<Sig> m_method;  // set once
};

class ZeltoResultCallbackStub : public ZeltoMethodCallbackStub<void(IZeltoApiResult*)> {
 public:
  using ZeltoMethodCallbackStub::ZeltoMethodCallbackStub;
  void OnResult(IZeltoApiResult* pResult) override { m_method(pResult); }
};

class MethodEventHandler : public EventHandler {
 public:
  explicit MethodEventHandler(Method<void(IZeltoApiResult*)> method) : m_method(std::move(method)) {}
  void OnEvent(IZeltoApiResult* pResult) override { m_method(pResult); }

 private:
  Method<void(IZeltoApiResult*)> m_method;  // set once
};
