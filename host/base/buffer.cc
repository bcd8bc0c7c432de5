// Buffer: the host's owning byte array.
#include <cstring>
#include <new>
#include <utility>

#include "zelto/base.h"

Buffer::Buffer(const uint8_t* pData, uint32_t nLen) { Assign(pData, nLen); }

Buffer::~Buffer() { delete[] m_pData; }

Buffer::Buffer(Buffer&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)),
      m_nSize(std::exchange(other.m_nSize, 0)),
      m_nCapacity(std::exchange(other.m_nCapacity, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    delete[] m_pData;
    m_pData = std::exchange(other.m_pData, nullptr);
    m_nSize = std::exchange(other.m_nSize, 0);
    m_nCapacity = std::exchange(other.m_nCapacity, 0);
  }
  return *this;
}

// Hands the array to the caller, who must release it with delete[]. An empty buffer gives null, so
// an array still held at size 0, as after Clear, is freed here instead of being lost.
uint8_t* Buffer::Detach() {
  uint8_t* pData = m_nSize ? m_pData : nullptr;
  if (!pData) delete[] m_pData;
  m_pData = nullptr;
  m_nSize = 0;
  m_nCapacity = 0;
  return pData;
}

// Replaces the content, reusing the array when it is large enough. On false the old content
// stands, because a new array is allocated before the old one is freed.
bool Buffer::Assign(const uint8_t* pData, uint32_t nLen) {
  if (!pData && nLen) return false;
  if (nLen > m_nCapacity) {
    uint8_t* pNew = new (std::nothrow) uint8_t[nLen];
    if (!pNew) return false;
    delete[] m_pData;
    m_pData = pNew;
    m_nCapacity = nLen;
  }
  // memmove: pData may point into this buffer.
  if (nLen) std::memmove(m_pData, pData, nLen);
  m_nSize = nLen;
  return true;
}

bool Buffer::Append(const uint8_t* pData, uint32_t nLen) {
  if (!pData && nLen) return false;
  if (nLen == 0) return true;
  // Compared by subtraction, since m_nSize + nLen could itself wrap.
  if (nLen > UINT32_MAX - m_nSize) return false;
  uint32_t nNeed = m_nSize + nLen;
  if (nNeed > m_nCapacity) {
    // Doubling keeps a run of small appends linear.
    uint64_t nCap = m_nCapacity ? m_nCapacity : 16;
    while (nCap < nNeed) nCap *= 2;
    if (nCap > UINT32_MAX) nCap = UINT32_MAX;
    uint8_t* pNew = new (std::nothrow) uint8_t[nCap];
    if (!pNew) return false;
    if (m_nSize) std::memcpy(pNew, m_pData, m_nSize);
    std::memcpy(pNew + m_nSize, pData, nLen);
    // Freed only after both copies, because pData may point into the old array.
    delete[] m_pData;
    m_pData = pNew;
    m_nCapacity = static_cast<uint32_t>(nCap);
  } else {
    std::memmove(m_pData + m_nSize, pData, nLen);
  }
  m_nSize = nNeed;
  return true;
}

// Keeps the array and its capacity, so a refill of the same size needs no allocation.
void Buffer::Clear() { m_nSize = 0; }
