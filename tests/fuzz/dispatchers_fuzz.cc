// The three dispatchers of incoming named-API calls, run with the host's
// real call object. The first input byte chooses the dispatcher and the
// call's options; with its bit 0x80 set, the rest is taken apart into the
// arguments (DWORD, UTF-16 text, byte block), which the host's builder
// packs, otherwise the rest is the argument buffer as it is. The handlers
// read everything they are given and answer with it (reply and
// asynchronous message), so that the reader and the writers both see
// hostile sizes.
//
// Checked for built arguments: the handler gets exactly the arguments
// packed (the text up to its first NUL), and the asynchronous message
// carries them back unchanged. Every call with a reply object is committed
// exactly once and every channel is given back.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "frame/zelto_dispatchers.h"
#include "host_api_call.h"
#include "host_call_buffer.h"

namespace {

struct Seen {
  bool bRan = false;
  uint32_t dwValue = 0;
  std::u16string strText;
  std::vector<uint8_t> vecBuffer;
};

Seen g_seen;

void Record(uint32_t dwValue, const char16_t* pszText, const ZeltoBuffer* pBuffer) {
  g_seen.bRan = true;
  g_seen.dwValue = dwValue;
  if (!pszText) __builtin_trap();  // an absent text is an empty one
  g_seen.strText = pszText;
  if (pBuffer && pBuffer->data) g_seen.vecBuffer.assign(pBuffer->data, pBuffer->data + pBuffer->size);
}

// Sends one message; a channel kept for more messages is given back after.
void Answer(ZLAPI& api, const char16_t* pszText, const ZeltoBuffer& buffer) {
  if (!api.pAsyncContext) return;
  bool bKept = !api.pAsyncContext->releaseAfterSend;
  SendAsyncReply(api.pAsyncContext, pszText, true, buffer);
  if (bKept) ReleaseAsyncReplyContext(api.pAsyncContext);
}

uintptr_t Handler0(ZLAPI& api) {
  g_seen.bRan = true;
  if (api.pAsyncContext) ReleaseAsyncReplyContext(api.pAsyncContext);
  return api.ReplyBool(true);
}

uintptr_t Handler2(ZLAPI& api, uint32_t dwValue, const char16_t* pszText) {
  Record(dwValue, pszText, nullptr);
  Answer(api, pszText, ZeltoBuffer());
  std::string strNarrow;
  for (const char16_t* p = pszText; *p; ++p) strNarrow.push_back(static_cast<char>(*p & 0x7f ? *p & 0x7f : 'x'));
  return dwValue & 1 ? api.ReplyTexts(strNarrow.c_str(), nullptr) : api.ReplyEmpty();
}

uintptr_t Handler3(ZLAPI& api, uint32_t dwValue, const char16_t* pszText, const ZeltoBuffer& buffer) {
  Record(dwValue, pszText, &buffer);
  Answer(api, pszText, buffer);
  return api.ReplyBool(dwValue != 0);
}

uint32_t Load32(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1 || nSize > (1u << 20)) return 0;
  uint8_t byOptions = pData[0];
  int nKind = (byOptions >> 5) % 3;
  bool bBuilt = (byOptions & 0x80) != 0 && nSize >= 6;

  // Built arguments: DWORD from bytes 1-4, the text's unit count from byte
  // 5, its units next, the byte block after them.
  uint32_t dwArg = 0;
  std::u16string strArg;
  std::vector<uint8_t> vecArgBuffer;
  std::vector<uint8_t> vecArgs(pData + 1, pData + nSize);
  if (bBuilt) {
    dwArg = Load32(pData + 1);
    size_t nPos = 6;
    for (size_t nUnits = pData[5]; nUnits > 0 && nPos + 1 < nSize; --nUnits, nPos += 2) {
      strArg.push_back(static_cast<char16_t>(pData[nPos] | pData[nPos + 1] << 8));
    }
    vecArgBuffer.assign(pData + std::min(nPos, nSize), pData + nSize);
    CallBufferBuilder builder;
    if (nKind >= 1) builder.Dword(dwArg).WideText(strArg.c_str());
    if (nKind == 2) builder.Buffer(vecArgBuffer.data(), static_cast<uint32_t>(vecArgBuffer.size()));
    vecArgs = builder.Build();
    // The handler sees the text up to its first NUL.
    strArg = strArg.c_str();
  }

  HostApiCall call("Zelto::Fuzz::Call", vecArgs, byOptions);
  bool bNoReply = byOptions & 1;
  if (bNoReply) call.SetNoReply();
  if (byOptions & 2) call.SetReplyAllocLimit(byOptions & 0x40 ? 16 : 1u << 20);
  bool bChannel = byOptions & 4;
  if (bChannel) call.EnableAsyncReply((byOptions & 8) != 0);
  if (!bChannel && (byOptions & 0x10)) call.EnableAsyncReplyWithoutChannel();
  std::unique_ptr<ZeltoApiDispatcher> pDispatcher;
  switch (nKind) {
    case 0:
      pDispatcher = std::make_unique<ZeltoApiDispatcher0>(ZeltoApiHandler0(&Handler0));
      break;
    case 1:
      pDispatcher = std::make_unique<ZeltoApiDispatcher2>(ZeltoApiHandler2(&Handler2));
      break;
    default:
      pDispatcher = std::make_unique<ZeltoApiDispatcher3>(ZeltoApiHandler3(&Handler3));
      break;
  }
  g_seen = Seen();
  pDispatcher->Invoke(&call);

  if (!g_seen.bRan) __builtin_trap();
  if (!bNoReply && (!call.IsReplyCommitted() || call.ReplyReleaseCount() != 1)) __builtin_trap();
  if (bChannel && call.AsyncReleaseCount() != 1) __builtin_trap();
  if (bBuilt && nKind >= 1) {
    if (g_seen.dwValue != dwArg || g_seen.strText != strArg) __builtin_trap();
    if (nKind == 2 && g_seen.vecBuffer != vecArgBuffer) __builtin_trap();
    // The message: text, bool, block; read back from the last item.
    if (bChannel) {
      std::vector<HostMessage> vecMessages = call.AsyncMessages()->Snapshot();
      if (vecMessages.size() != 1) __builtin_trap();
      const std::vector<uint8_t>& vecBytes = vecMessages[0].vecBytes;
      ApiBufferReader reader(vecBytes.data(), static_cast<uint32_t>(vecBytes.size()));
      ZeltoBuffer buffer = reader.NextBuffer();
      bool bValue = reader.NextBool();
      std::u16string strText = reader.NextWideText();
      std::vector<uint8_t> vecBuffer = buffer.data ? std::vector<uint8_t>(buffer.data, buffer.data + buffer.size)
                                                   : std::vector<uint8_t>();
      if (!bValue || strText != strArg || vecBuffer != g_seen.vecBuffer) __builtin_trap();
    }
  }
  return 0;
}
