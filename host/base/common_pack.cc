// CommonPack: values in call order, integers in the byte order the flag
// selects, no framing.
#include <utility>

#include "zelto/base.h"

namespace {

// 0x1234 in two bytes becomes 12 34 in network order and 34 12 otherwise, whatever the machine's
// own byte order.
void PutInt(uint8_t* pOut, uint64_t nValue, int nBytes, bool bNetOrder) {
  for (int i = 0; i < nBytes; ++i) {
    int nShift = 8 * (bNetOrder ? nBytes - 1 - i : i);
    pOut[i] = static_cast<uint8_t>(nValue >> nShift);
  }
}

uint64_t ReadInt(const uint8_t* pIn, int nBytes, bool bNetOrder) {
  uint64_t nValue = 0;
  for (int i = 0; i < nBytes; ++i) {
    int nShift = 8 * (bNetOrder ? nBytes - 1 - i : i);
    // Widened before the shift: as an int, a byte of 0x80 or more shifted by 24 would reach the
    // sign bit.
    nValue |= static_cast<uint64_t>(pIn[i]) << nShift;
  }
  return nValue;
}

}  // namespace

bool CommonPack::AddBYTE(uint8_t byValue) { return m_bufOut.Append(&byValue, 1); }

bool CommonPack::AddWORD(uint16_t wValue, bool bNetOrder) {
  uint8_t bytes[2];
  PutInt(bytes, wValue, 2, bNetOrder);
  return m_bufOut.Append(bytes, 2);
}

bool CommonPack::AddDWORD(uint32_t dwValue, bool bNetOrder) {
  uint8_t bytes[4];
  PutInt(bytes, dwValue, 4, bNetOrder);
  return m_bufOut.Append(bytes, 4);
}

bool CommonPack::AddBuf(const uint8_t* pData, uint32_t nLen) {
  return m_bufOut.Append(pData, nLen);
}

// Moves the packed bytes out. The former content of buf is freed and m_bufOut is left empty, so
// the next Add call starts a new pack.
bool CommonPack::GetBufferOut(Buffer& buf) {
  buf = std::move(m_bufOut);
  return true;
}

// Resets the reader first, so a failure leaves no input set. Without bCopy only the pointer is
// kept, and the caller's bytes must outlive the reads.
bool CommonPack::SetBufferIn(const uint8_t* pData, uint32_t nLen, bool bCopy) {
  m_pIn = nullptr;
  m_nInLen = 0;
  m_nInPos = 0;
  m_bufInCopy.Clear();
  if (!pData && nLen) return false;
  if (bCopy) {
    if (!m_bufInCopy.Assign(pData, nLen)) return false;
    m_pIn = m_bufInCopy.GetNativeBuf();
  } else {
    m_pIn = pData;
  }
  m_nInLen = nLen;
  return true;
}

// Checks the length, points pAt at the current position and steps past the bytes unless the call
// is a peek. On false nothing changes.
bool CommonPack::Take(uint32_t nLen, bool bConsume, const uint8_t*& pAt) {
  if (nLen > GetRemaining()) return false;
  pAt = m_pIn ? m_pIn + m_nInPos : nullptr;
  if (bConsume) m_nInPos += nLen;
  return true;
}

bool CommonPack::GetBYTE(uint8_t& byValue, bool bConsume) {
  const uint8_t* pAt = nullptr;
  if (!Take(1, bConsume, pAt)) return false;
  byValue = *pAt;
  return true;
}

bool CommonPack::GetWORD(uint16_t& wValue, bool bNetOrder, bool bConsume) {
  const uint8_t* pAt = nullptr;
  if (!Take(2, bConsume, pAt)) return false;
  wValue = static_cast<uint16_t>(ReadInt(pAt, 2, bNetOrder));
  return true;
}

bool CommonPack::GetDWORD(uint32_t& dwValue, bool bNetOrder, bool bConsume) {
  const uint8_t* pAt = nullptr;
  if (!Take(4, bConsume, pAt)) return false;
  dwValue = static_cast<uint32_t>(ReadInt(pAt, 4, bNetOrder));
  return true;
}

// Does its own check instead of using Take, so that the position moves only once the copy has
// succeeded.
bool CommonPack::GetBuf(Buffer& buf, uint32_t nLen, bool bConsume) {
  if (nLen > GetRemaining()) return false;
  const uint8_t* pAt = m_pIn ? m_pIn + m_nInPos : nullptr;
  if (!buf.Assign(pAt, nLen)) return false;
  if (bConsume) m_nInPos += nLen;
  return true;
}

// Copies nothing: pData points into the input and is good only as long as that memory is.
bool CommonPack::GetBuf(const uint8_t*& pData, uint32_t nLen, bool bConsume) {
  const uint8_t* pAt = nullptr;
  if (!Take(nLen, bConsume, pAt)) return false;
  pData = pAt;
  return true;
}
