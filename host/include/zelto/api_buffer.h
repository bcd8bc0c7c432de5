// The call buffer: the byte format of named-API arguments, replies,
// asynchronous messages, outgoing host requests and results.
//
// Layout (little-endian): a 4-byte total length (itself included), then
// items, each its payload followed by its 4-byte payload length. Items are
// written in parameter order and read from the last to the first. Payloads:
// 32-bit and 16-bit numbers as they are, bool as one byte, 8-bit texts with
// their NUL (a null text is an empty payload), UTF-16 texts with their NUL at
// 2 bytes a unit, and a ZeltoBuffer as a 4-byte count n followed by n bytes.
//
// The writer works over any host object with Alloc and GetBuffer and reserves
// the exact final size before writing. The reader never reads outside the
// buffer, whatever the length words say. Both are plain values used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// A byte block handed to handlers. When owned is true, whoever holds the
// record frees data with delete[]; the buffers read from a call buffer never
// own their data, which points into the call buffer.
struct ZeltoBuffer {
  bool owned = false;
  uint32_t size = 0;
  uint8_t* data = nullptr;
};

namespace api_buffer {

inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kItemOverhead = 4;

// Payload sizes of the item types.
inline uint32_t TextPayloadSize(const char* psz) {
  return psz ? static_cast<uint32_t>(std::strlen(psz) + 1) : 0;
}
inline uint32_t WideTextPayloadSize(const char16_t* psz) {
  return psz ? static_cast<uint32_t>(2 * (std::char_traits<char16_t>::length(psz) + 1)) : 0;
}
inline uint32_t BufferPayloadSize(uint32_t nBytes) { return nBytes + 4; }

}  // namespace api_buffer

template <class Target>
class ApiBufferWriter {
 public:
  explicit ApiBufferWriter(Target* pTarget) : m_pTarget(pTarget) {}

  // Reserves nTotalSize bytes (header included; use TotalSize) and sets the
  // length word to 4. False when there is no target or Alloc fails.
  bool Begin(uint32_t nTotalSize) {
    if (!m_pTarget || !m_pTarget->Alloc(nTotalSize)) return false;
    uint8_t* pBuf = m_pTarget->GetBuffer();
    if (!pBuf) return false;
    m_pLength = pBuf;
    m_nCapacity = nTotalSize;
    api_buffer::StoreU32(m_pLength, api_buffer::kHeaderSize);
    m_pPos = pBuf + api_buffer::kHeaderSize;
    return true;
  }

  // Total buffer size for items of the given payload sizes.
  template <class... Sizes>
  static uint32_t TotalSize(Sizes... nPayloads) {
    return api_buffer::kHeaderSize + ((static_cast<uint32_t>(nPayloads) + api_buffer::kItemOverhead) + ... + 0);
  }

  // Appends one item; ignored when it would not fit the reserved size.
  void PutItem(const void* pPayload, uint32_t nLen) { PutItemParts(pPayload, nLen, nullptr, 0); }
  void PutDword(uint32_t nValue) {
    uint8_t bytes[4];
    api_buffer::StoreU32(bytes, nValue);
    PutItem(bytes, 4);
  }
  void PutWord(uint16_t nValue) {
    uint8_t bytes[2] = {static_cast<uint8_t>(nValue), static_cast<uint8_t>(nValue >> 8)};
    PutItem(bytes, 2);
  }
  void PutBool(bool bValue) {
    uint8_t byte = bValue ? 1 : 0;
    PutItem(&byte, 1);
  }
  void PutText(const char* psz) { PutItem(psz, api_buffer::TextPayloadSize(psz)); }
  void PutWideText(const char16_t* psz) {
    // Units are written little-endian whatever the host byte order.
    uint32_t nLen = api_buffer::WideTextPayloadSize(psz);
    if (!Fits(nLen)) return;
    for (uint32_t i = 0; i < nLen / 2; ++i) {
      m_pPos[2 * i] = static_cast<uint8_t>(psz[i]);
      m_pPos[2 * i + 1] = static_cast<uint8_t>(psz[i] >> 8);
    }
    Finish(nLen);
  }
  void PutBuffer(const uint8_t* pData, uint32_t nBytes) {
    uint8_t count[4];
    api_buffer::StoreU32(count, pData ? nBytes : 0);
    PutItemParts(count, 4, pData, pData ? nBytes : 0);
  }

  // The common item lists; each reserves the exact size first.
  bool WriteBool(bool bValue) {
    if (!Begin(TotalSize(1))) return false;
    PutBool(bValue);
    return true;
  }
  bool WriteDword(uint32_t nValue) {
    if (!Begin(TotalSize(4))) return false;
    PutDword(nValue);
    return true;
  }
  bool WriteText(const char* psz) {
    if (!Begin(TotalSize(api_buffer::TextPayloadSize(psz)))) return false;
    PutText(psz);
    return true;
  }
  bool WriteTexts(const char* psz1, const char* psz2) {
    if (!Begin(TotalSize(api_buffer::TextPayloadSize(psz1), api_buffer::TextPayloadSize(psz2)))) return false;
    PutText(psz1);
    PutText(psz2);
    return true;
  }
  bool WriteWideTextBoolBuffer(const char16_t* psz, bool bValue, const uint8_t* pData, uint32_t nBytes) {
    uint32_t nData = pData ? nBytes : 0;
    if (!Begin(TotalSize(api_buffer::WideTextPayloadSize(psz), 1, api_buffer::BufferPayloadSize(nData)))) return false;
    PutWideText(psz);
    PutBool(bValue);
    PutBuffer(pData, nData);
    return true;
  }

 private:
  bool Fits(uint32_t nPayload) const {
    if (!m_pLength) return false;
    uint32_t nUsed = static_cast<uint32_t>(m_pPos - m_pLength);
    return static_cast<uint64_t>(nUsed) + nPayload + api_buffer::kItemOverhead <= m_nCapacity;
  }
  void Finish(uint32_t nPayload) {
    m_pPos += nPayload;
    api_buffer::StoreU32(m_pPos, nPayload);
    m_pPos += api_buffer::kItemOverhead;
    api_buffer::StoreU32(m_pLength, api_buffer::LoadU32(m_pLength) + nPayload + api_buffer::kItemOverhead);
  }
  void PutItemParts(const void* pFirst, uint32_t nFirst, const void* pSecond, uint32_t nSecond) {
    uint32_t nLen = nFirst + nSecond;
    if (!Fits(nLen)) return;
    if (nFirst) std::memcpy(m_pPos, pFirst, nFirst);
    if (nSecond) std::memcpy(m_pPos + nFirst, pSecond, nSecond);
    Finish(nLen);
  }

  Target* m_pTarget;
  uint8_t* m_pLength = nullptr;
  uint8_t* m_pPos = nullptr;
  uint32_t m_nCapacity = 0;
};

class ApiBufferReader {
 public:
  ApiBufferReader(const uint8_t* pBuf, uint32_t nSize) : m_pStart(pBuf), m_pEnd(pBuf) {
    // A buffer whose first word is not its size yields no items at all.
    if (pBuf && nSize >= api_buffer::kHeaderSize && api_buffer::LoadU32(pBuf) == nSize) m_pEnd = pBuf + nSize;
  }
  template <class Source>
  static ApiBufferReader Over(Source* pSource) {
    if (!pSource) return ApiBufferReader(nullptr, 0);
    return ApiBufferReader(pSource->GetArgBuffer(), pSource->GetArgSize());
  }

  // The next item from the end; false when absent.
  bool NextItem(const uint8_t** ppData, uint32_t* pnLen) {
    if (m_pEnd - m_pStart <= 8) return false;
    m_pEnd -= api_buffer::kItemOverhead;
    int32_t nLen = static_cast<int32_t>(api_buffer::LoadU32(m_pEnd));
    if (nLen <= 0 || nLen > m_pEnd - m_pStart - 4) return false;
    m_pEnd -= nLen;
    *ppData = m_pEnd;
    *pnLen = static_cast<uint32_t>(nLen);
    return true;
  }
  // 0 when absent or not 4 bytes long.
  uint32_t NextDword() {
    const uint8_t* p;
    uint32_t n;
    return NextItem(&p, &n) && n == 4 ? api_buffer::LoadU32(p) : 0;
  }
  // 0 when absent or not 2 bytes long.
  uint16_t NextWord() {
    const uint8_t* p;
    uint32_t n;
    return NextItem(&p, &n) && n == 2 ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
  }
  // false when absent or not 1 byte long.
  bool NextBool() {
    const uint8_t* p;
    uint32_t n;
    return NextItem(&p, &n) && n == 1 ? p[0] != 0 : false;
  }
  // Up to the first NUL inside the item; empty when absent.
  std::string NextText() {
    const uint8_t* p;
    uint32_t n;
    if (!NextItem(&p, &n)) return std::string();
    std::string_view view(reinterpret_cast<const char*>(p), n);
    return std::string(view.substr(0, view.find('\0')));
  }
  std::u16string NextWideText() {
    const uint8_t* p;
    uint32_t n;
    std::u16string str;
    if (!NextItem(&p, &n)) return str;
    for (uint32_t i = 0; i + 1 < n; i += 2) {
      char16_t ch = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
      if (!ch) break;
      str.push_back(ch);
    }
    return str;
  }
  // Never owns its data, which points into the buffer. A count that is 0 or
  // negative gives null data; a count larger than the item's bytes makes the
  // item absent (size 0, null data), so a handler never sees bytes beyond it.
  ZeltoBuffer NextBuffer() {
    ZeltoBuffer buf;
    const uint8_t* p;
    uint32_t n;
    if (!NextItem(&p, &n) || n < 4) return buf;
    int32_t nCount = static_cast<int32_t>(api_buffer::LoadU32(p));
    if (nCount > 0 && static_cast<uint32_t>(nCount) > n - 4) return buf;
    buf.size = nCount > 0 ? static_cast<uint32_t>(nCount) : 0;
    buf.data = nCount > 0 ? const_cast<uint8_t*>(p + 4) : nullptr;
    return buf;
  }

 private:
  const uint8_t* m_pStart;
  const uint8_t* m_pEnd;
};
