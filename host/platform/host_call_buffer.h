// Call buffers on the host side: HostByteBuffer is a growable byte block with
// the Alloc/GetBuffer pair that ApiBufferWriter writes into (the host's
// reply, message and request objects keep their bytes in one), and
// CallBufferBuilder assembles a call buffer item by item for calls, results
// and events that host code sends to a module.
//
// Plain values: one thread at a time; the objects that embed a
// HostByteBuffer guard it with their own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zelto/api_buffer.h"

class HostByteBuffer {
 public:
  // Alloc refuses sizes above this (a size computed from bad lengths).
  static constexpr uint32_t kDefaultAllocLimit = 64u << 20;

  // Replaces the contents with nSize zero bytes. False above the limit.
  bool Alloc(uint32_t nSize);
  // Null before the first Alloc (and for a block of 0 bytes).
  uint8_t* GetBuffer();

  void SetAllocLimit(uint32_t nLimit) { m_nAllocLimit = nLimit; }
  bool IsAllocated() const { return m_bAllocated; }
  const std::vector<uint8_t>& Bytes() const { return m_vecBytes; }

 private:
  std::vector<uint8_t> m_vecBytes;
  bool m_bAllocated = false;
  uint32_t m_nAllocLimit = kDefaultAllocLimit;
};

class CallBufferBuilder {
 public:
  CallBufferBuilder& Dword(uint32_t dwValue);
  CallBufferBuilder& Word(uint16_t wValue);
  CallBufferBuilder& Bool(bool bValue);
  // A null text is an empty item.
  CallBufferBuilder& Text(const char* pszText);
  CallBufferBuilder& WideText(const char16_t* pszText);
  // A byte block: its count, then its bytes.
  CallBufferBuilder& Buffer(const uint8_t* pData, uint32_t nSize);
  CallBufferBuilder& Buffer(const std::string& strData);
  // An item with exactly these payload bytes.
  CallBufferBuilder& Raw(std::vector<uint8_t> vecPayload);

  // The whole buffer: length word and items in the order they were added.
  std::vector<uint8_t> Build() const;

 private:
  using Put = std::function<void(ApiBufferWriter<HostByteBuffer>&)>;
  CallBufferBuilder& Add(uint32_t nPayload, Put put);

  std::vector<uint32_t> m_vecPayloadSizes;
  std::vector<Put> m_vecPuts;
};
