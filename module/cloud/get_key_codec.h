// The store-key request and answer records and the codec that packs and
// unpacks them with the host base library's CommonPack.
//
// The request is written field by field in a fixed order (the key service
// reads it in the same order); the answer is read defensively: any bytes are
// accepted, a read that the answer cannot satisfy fails the pass, bytes
// after the last field are ignored, and nothing is read past the answer.
// Records and codec objects are local to one pass on one thread; a codec
// object may run several passes one after the other.
#pragma once

#include <cstdint>
#include <string>

#include "zelto/base.h"

struct GetKeyRequest {
  uint8_t byHeadA = 0;
  uint8_t byHeadB = 1;
  uint32_t dwUin = 0;
  uint8_t byHeadC = 0;
  uint8_t byHeadD = 0;
  uint16_t wHeadE = 0;
  uint32_t dwHeadF = 0;
  std::string strReserved;
  std::string strNonce;
};

struct GetKeyResponse {
  uint8_t byHeadA = 0;
  uint32_t dwHeadB = 0;
  // 0: the key follows in bufKey; otherwise wstrMessage may carry the
  // server's text.
  uint8_t byResult = 1;
  Buffer bufKey;
  std::u16string wstrMessage;
};

// One encode or decode pass at a time; the pointers are set only during a
// pass of their kind.
template <class Req, class Resp>
class CmdCodecBase {
 public:
  CmdCodecBase() = default;
  CmdCodecBase(const CmdCodecBase&) = delete;
  CmdCodecBase& operator=(const CmdCodecBase&) = delete;
  virtual ~CmdCodecBase() = default;

  // Packs *pRequest into buf (its old content is replaced). False for a
  // null request or one that cannot be packed (a text over 255 bytes); buf
  // is then empty, never a partial request.
  bool Encode(const Req* pRequest, Buffer& buf) {
    if (!pRequest) return false;
    m_bOk = true;
    m_pRequest = pRequest;
    m_pPackOut = new CommonPack();
    EncodeBody();
    m_pPackOut->GetBufferOut(buf);
    if (!m_bOk) buf.Clear();
    m_pRequest = nullptr;
    delete m_pPackOut;
    m_pPackOut = nullptr;
    return m_bOk;
  }

  // Unpacks the nLen bytes at pData into *pResponse. False when a field
  // could not be read (the fields read so far are kept) or the response is
  // null. nParam is handed to DecodeBody.
  bool Decode(const uint8_t* pData, uint32_t nLen, Resp* pResponse, int32_t nParam) {
    if (!pResponse) return false;
    m_bOk = true;
    m_pPackIn = new CommonPack();
    // A null answer with a length is refused by the packer, which then has
    // no input: every read fails.
    m_pPackIn->SetBufferIn(pData, nLen, true);
    m_pResponse = pResponse;
    DecodeBody(nParam);
    delete m_pPackIn;
    m_pPackIn = nullptr;
    m_pResponse = nullptr;
    return m_bOk;
  }

 protected:
  virtual void EncodeBody() = 0;
  virtual void DecodeBody(int32_t nParam) = 0;

  bool m_bOk = true;
  const Req* m_pRequest = nullptr;
  CommonPack* m_pPackOut = nullptr;
  Resp* m_pResponse = nullptr;
  CommonPack* m_pPackIn = nullptr;
};

class GetKeyCodec : public CmdCodecBase<GetKeyRequest, GetKeyResponse> {
 protected:
  void EncodeBody() override;
  // nParam is not used.
  void DecodeBody(int32_t nParam) override;
};
