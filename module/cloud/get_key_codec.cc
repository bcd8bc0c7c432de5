#include "cloud/get_key_codec.h"

#include "common/text_util.h"

namespace {

// A string goes out as one length byte and its bytes. A string longer than
// 255 bytes cannot be sent: its length byte would hold only the low 8 bits
// and the reader would take the wrong fields, so it fails the pass.
bool AddShortString(CommonPack& pack, const std::string& str) {
  if (str.size() > 255) return false;
  pack.AddBYTE(static_cast<uint8_t>(str.size()));
  if (!str.empty()) pack.AddBuf(reinterpret_cast<const uint8_t*>(str.data()), static_cast<uint32_t>(str.size()));
  return true;
}

}  // namespace

void GetKeyCodec::EncodeBody() {
  const GetKeyRequest& req = *m_pRequest;
  CommonPack& pack = *m_pPackOut;
  pack.AddBYTE(req.byHeadA);
  pack.AddBYTE(req.byHeadB);
  pack.AddDWORD(req.dwUin, true);
  pack.AddBYTE(req.byHeadC);
  pack.AddBYTE(req.byHeadD);
  pack.AddWORD(req.wHeadE, true);
  pack.AddDWORD(req.dwHeadF, true);
  // The user's number travels a second time after the head.
  pack.AddDWORD(req.dwUin, true);
  if (!AddShortString(pack, req.strReserved) || !AddShortString(pack, req.strNonce)) m_bOk = false;
}

void GetKeyCodec::DecodeBody(int32_t /*nParam*/) {
  GetKeyResponse& resp = *m_pResponse;
  CommonPack& pack = *m_pPackIn;
  if (!pack.GetBYTE(resp.byHeadA, true) || !pack.GetDWORD(resp.dwHeadB, true, true) ||
      !pack.GetBYTE(resp.byResult, true)) {
    m_bOk = false;
    return;
  }
  uint8_t byLen = 0;
  if (!pack.GetBYTE(byLen, true)) {
    m_bOk = false;
    return;
  }
  if (byLen == 0) return;
  if (resp.byResult == 0) {
    if (!pack.GetBuf(resp.bufKey, byLen, true)) m_bOk = false;
    return;
  }
  const uint8_t* pText = nullptr;
  if (!pack.GetBuf(pText, byLen, true)) {
    m_bOk = false;
    return;
  }
  resp.wstrMessage = Utf8ToWide(std::string(reinterpret_cast<const char*>(pText), byLen));
}
