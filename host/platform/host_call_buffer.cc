/*
 * Builds call buffers in two passes. Each adding method records the payload size of its item and a
 * function that will write it; Build then sums the sizes, allocates once and runs the functions in
 * order. HostByteBuffer is the block they write into.
 */
#include "host_call_buffer.h"

#include <utility>

bool HostByteBuffer::Alloc(uint32_t nSize) {
  // A refused size returns before anything changes, so the former bytes and the allocated mark
  // stay as they were.
  if (nSize > m_nAllocLimit) return false;
  m_vecBytes.assign(nSize, 0);
  m_bAllocated = true;
  return true;
}

uint8_t* HostByteBuffer::GetBuffer() { return m_bAllocated && !m_vecBytes.empty() ? m_vecBytes.data() : nullptr; }

// nPayload has to match what put writes, because Build sizes the whole buffer from these numbers
// before any item is written.
CallBufferBuilder& CallBufferBuilder::Add(uint32_t nPayload, Put put) {
  m_vecPayloadSizes.push_back(nPayload);
  m_vecPuts.push_back(std::move(put));
  return *this;
}

CallBufferBuilder& CallBufferBuilder::Dword(uint32_t dwValue) {
  return Add(4, [dwValue](ApiBufferWriter<HostByteBuffer>& w) { w.PutDword(dwValue); });
}

CallBufferBuilder& CallBufferBuilder::Word(uint16_t wValue) {
  return Add(2, [wValue](ApiBufferWriter<HostByteBuffer>& w) { w.PutWord(wValue); });
}

CallBufferBuilder& CallBufferBuilder::Bool(bool bValue) {
  return Add(1, [bValue](ApiBufferWriter<HostByteBuffer>& w) { w.PutBool(bValue); });
}

CallBufferBuilder& CallBufferBuilder::Text(const char* pszText) {
  if (!pszText) return Add(0, [](ApiBufferWriter<HostByteBuffer>& w) { w.PutText(nullptr); });
  // Copied because the write happens in Build, when the caller's text may be gone.
  std::string strText(pszText);
  return Add(api_buffer::TextPayloadSize(pszText),
             [strText](ApiBufferWriter<HostByteBuffer>& w) { w.PutText(strText.c_str()); });
}

CallBufferBuilder& CallBufferBuilder::WideText(const char16_t* pszText) {
  if (!pszText) return Add(0, [](ApiBufferWriter<HostByteBuffer>& w) { w.PutWideText(nullptr); });
  std::u16string strText(pszText);
  return Add(api_buffer::WideTextPayloadSize(pszText),
             [strText](ApiBufferWriter<HostByteBuffer>& w) { w.PutWideText(strText.c_str()); });
}

CallBufferBuilder& CallBufferBuilder::Buffer(const uint8_t* pData, uint32_t nSize) {
  std::vector<uint8_t> vecData;
  // A null pData gives an empty block whatever nSize says: (nullptr, 5) is stored with a count of
  // 0.
  if (pData) vecData.assign(pData, pData + nSize);
  uint32_t nBytes = static_cast<uint32_t>(vecData.size());
  return Add(api_buffer::BufferPayloadSize(nBytes), [vecData, nBytes](ApiBufferWriter<HostByteBuffer>& w) {
    w.PutBuffer(vecData.empty() ? nullptr : vecData.data(), nBytes);
  });
}

CallBufferBuilder& CallBufferBuilder::Buffer(const std::string& strData) {
  return Buffer(reinterpret_cast<const uint8_t*>(strData.data()), static_cast<uint32_t>(strData.size()));
}

CallBufferBuilder& CallBufferBuilder::Raw(std::vector<uint8_t> vecPayload) {
  uint32_t nLen = static_cast<uint32_t>(vecPayload.size());
  return Add(nLen, [payload = std::move(vecPayload)](ApiBufferWriter<HostByteBuffer>& w) {
    w.PutItem(payload.data(), static_cast<uint32_t>(payload.size()));
  });
}

std::vector<uint8_t> CallBufferBuilder::Build() const {
  uint32_t nTotal = api_buffer::kHeaderSize;
  // A Dword and a Bool, for example, need the header plus 4 + 1 payload bytes plus two item
  // overheads.
  for (uint32_t nPayload : m_vecPayloadSizes) nTotal += nPayload + api_buffer::kItemOverhead;
  HostByteBuffer buffer;
  ApiBufferWriter<HostByteBuffer> writer(&buffer);
  // A failed Begin gives an empty vector, without even the length word.
  if (!writer.Begin(nTotal)) return {};
  for (const Put& put : m_vecPuts) put(writer);
  return buffer.Bytes();
}
