// The call buffer reader over any bytes: the first input byte chooses the
// sequence of item reads, the rest is the buffer. It is read twice: as it
// is, and with its length word set to its real size, so that the items are
// explored even when a mutation broke that word. Every item handed out must
// lie inside the buffer; the copies make any read beyond it an ASan report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/api_buffer.h"

namespace {

volatile uint32_t g_nSink = 0;

bool Inside(const std::vector<uint8_t>& vecBuf, const uint8_t* pItem, uint32_t nLen) {
  const uint8_t* pBegin = vecBuf.data();
  const uint8_t* pEnd = pBegin + vecBuf.size();
  return pItem >= pBegin && pItem <= pEnd && nLen <= static_cast<size_t>(pEnd - pItem);
}

void ReadAll(const std::vector<uint8_t>& vecBuf, uint8_t bySchedule) {
  ApiBufferReader reader(vecBuf.data(), static_cast<uint32_t>(vecBuf.size()));
  for (int i = 0; i < 16; ++i) {
    switch ((bySchedule >> ((i % 4) * 2)) & 3) {
      case 0: {
        const uint8_t* pItem = nullptr;
        uint32_t nLen = 0;
        if (reader.NextItem(&pItem, &nLen)) {
          if (!Inside(vecBuf, pItem, nLen)) __builtin_trap();
          for (uint32_t j = 0; j < nLen; ++j) g_nSink = g_nSink + pItem[j];
        }
        break;
      }
      case 1:
        g_nSink = g_nSink + reader.NextDword() + reader.NextWord() + reader.NextBool();
        break;
      case 2:
        g_nSink = g_nSink + static_cast<uint32_t>(reader.NextText().size() + reader.NextWideText().size());
        break;
      default: {
        ZeltoBuffer buf = reader.NextBuffer();
        if (buf.owned || (buf.data == nullptr) != (buf.size == 0)) __builtin_trap();
        if (buf.data && !Inside(vecBuf, buf.data, buf.size)) __builtin_trap();
        for (uint32_t j = 0; j < buf.size; ++j) g_nSink = g_nSink + buf.data[j];
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1 || nSize > (1u << 20)) return 0;
  uint8_t bySchedule = pData[0];
  std::vector<uint8_t> vecBuf(pData + 1, pData + nSize);
  ReadAll(vecBuf, bySchedule);
  if (vecBuf.size() >= api_buffer::kHeaderSize) {
    api_buffer::StoreU32(vecBuf.data(), static_cast<uint32_t>(vecBuf.size()));
    ReadAll(vecBuf, static_cast<uint8_t>(bySchedule >> 1 | bySchedule << 7));
  }
  return 0;
}
