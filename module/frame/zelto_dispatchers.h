// The dispatchers that the module stores in the platform's ApiTable: each
// unpacks an incoming call's arguments, builds the call's ZLAPI and runs its
// handler, whose result is the reply value.
//
// Arguments are read from the last item to the first. An absent text becomes
// an empty UTF-16 text (never null), an absent number or one of another
// length becomes 0, an absent byte block is empty; the handler runs anyway.
// Texts and blocks point into the call buffer (or a local) and are valid only
// during the handler call. A dispatcher is immutable after construction and
// may run on any host thread, several at once.
#pragma once

#include <cstdint>

#include "frame/zlapi.h"
#include "zelto/api_buffer.h"
#include "zelto/method.h"
#include "zelto/zelto_platform.h"

using ZeltoApiHandler0 = Method<uintptr_t(ZLAPI&)>;
using ZeltoApiHandler2 = Method<uintptr_t(ZLAPI&, uint32_t, const char16_t*)>;
using ZeltoApiHandler3 = Method<uintptr_t(ZLAPI&, uint32_t, const char16_t*, const ZeltoBuffer&)>;

// Builds the ZLAPI of an incoming call: its tag, a new reply holder around
// its reply object and, when it has one, a new context for its asynchronous
// channel.
ZLAPI MakeZLAPI(IZeltoApiCall* pCall);

// No call items.
class ZeltoApiDispatcher0 : public ZeltoApiDispatcher {
 public:
  explicit ZeltoApiDispatcher0(ZeltoApiHandler0 handler) : m_handler(std::move(handler)) {}
  uintptr_t Invoke(IZeltoApiCall* pCall) override;

 private:
  ZeltoApiHandler0 m_handler;  // set once
};

// Call items: DWORD, UTF-16 text.
class ZeltoApiDispatcher2 : public ZeltoApiDispatcher {
 public:
  explicit ZeltoApiDispatcher2(ZeltoApiHandler2 handler) : m_handler(std::move(handler)) {}
  uintptr_t Invoke(IZeltoApiCall* pCall) override;

 private:
  ZeltoApiHandler2 m_handler;  // set once
};

// Call items: DWORD, UTF-16 text, byte block.
class ZeltoApiDispatcher3 : public ZeltoApiDispatcher {
 public:
  explicit ZeltoApiDispatcher3(ZeltoApiHandler3 handler) : m_handler(std::move(handler)) {}
  uintptr_t Invoke(IZeltoApiCall* pCall) override;

 private:
  ZeltoApiHandler3 m_handler;  // set once
};
