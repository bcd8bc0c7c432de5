// The call buffer reader over any bytes: the first input byte chooses the
// sequence of item reads, the rest is the buffer. It is read twice: as it
// is, and with its length word set to its real size, so that the items are
// explored even when a mutation broke that word. Every item handed out must
// lie inside the buffer; the copies make any read beyond it an ASan report.
//
// Then the same bytes as a list of items (a type byte, then the value), which
// the writer packs with the exact size reserved and the reader must give
// back unchanged, from the last item to the first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "zelto/api_buffer.h"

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

// A writer target over a vector; Alloc replaces the content.
struct VectorTarget {
  std::vector<uint8_t> vecBytes;
  bool Alloc(uint32_t nSize) {
    vecBytes.assign(nSize, 0xEE);
    return true;
  }
  uint8_t* GetBuffer() { return vecBytes.data(); }
};

using Item = std::variant<uint32_t, uint16_t, bool, std::string, std::u16string, std::vector<uint8_t>>;

uint32_t PayloadSize(const Item& item) {
  switch (item.index()) {
    case 0: return 4;
    case 1: return 2;
    case 2: return 1;
    case 3: return api_buffer::TextPayloadSize(std::get<3>(item).c_str());
    case 4: return api_buffer::WideTextPayloadSize(std::get<4>(item).c_str());
    default: return api_buffer::BufferPayloadSize(static_cast<uint32_t>(std::get<5>(item).size()));
  }
}

std::vector<Item> ParseItems(const uint8_t* p, size_t n) {
  std::vector<Item> vecItems;
  size_t i = 0;
  auto Byte = [&]() -> uint8_t { return i < n ? p[i++] : 0; };
  while (i < n && vecItems.size() < 64) {
    switch (Byte() % 6) {
      case 0: {
        uint32_t v = Byte();
        v |= Byte() << 8;
        v |= Byte() << 16;
        v |= static_cast<uint32_t>(Byte()) << 24;
        vecItems.emplace_back(v);
        break;
      }
      case 1: {
        uint16_t v = Byte();
        v = static_cast<uint16_t>(v | Byte() << 8);
        vecItems.emplace_back(v);
        break;
      }
      case 2:
        vecItems.emplace_back(Byte() != 0);
        break;
      case 3: {
        std::string str;
        for (size_t nLen = Byte(); nLen > 0 && i < n; --nLen) str.push_back(static_cast<char>(Byte()));
        vecItems.emplace_back(std::string(str.c_str()));  // a text ends at its NUL
        break;
      }
      case 4: {
        std::u16string str;
        for (size_t nLen = Byte(); nLen > 0 && i + 1 < n; --nLen) {
          char16_t ch = Byte();
          str.push_back(static_cast<char16_t>(ch | Byte() << 8));
        }
        vecItems.emplace_back(std::u16string(str.c_str()));
        break;
      }
      default: {
        std::vector<uint8_t> vec;
        for (size_t nLen = Byte(); nLen > 0 && i < n; --nLen) vec.push_back(Byte());
        vecItems.emplace_back(vec);
        break;
      }
    }
  }
  return vecItems;
}

void RoundTrip(const uint8_t* pData, size_t nSize) {
  std::vector<Item> vecItems = ParseItems(pData, nSize);
  uint32_t nTotal = api_buffer::kHeaderSize;
  for (const Item& item : vecItems) nTotal += PayloadSize(item) + api_buffer::kItemOverhead;
  VectorTarget target;
  ApiBufferWriter<VectorTarget> writer(&target);
  if (!writer.Begin(nTotal)) __builtin_trap();
  for (const Item& item : vecItems) {
    switch (item.index()) {
      case 0: writer.PutDword(std::get<0>(item)); break;
      case 1: writer.PutWord(std::get<1>(item)); break;
      case 2: writer.PutBool(std::get<2>(item)); break;
      case 3: writer.PutText(std::get<3>(item).c_str()); break;
      case 4: writer.PutWideText(std::get<4>(item).c_str()); break;
      default: {
        const std::vector<uint8_t>& vec = std::get<5>(item);
        writer.PutBuffer(vec.data(), static_cast<uint32_t>(vec.size()));
        break;
      }
    }
  }
  if (api_buffer::LoadU32(target.vecBytes.data()) != nTotal) __builtin_trap();
  ApiBufferReader reader(target.vecBytes.data(), nTotal);
  for (size_t k = vecItems.size(); k-- > 0;) {
    const Item& item = vecItems[k];
    bool bSame = false;
    switch (item.index()) {
      case 0: bSame = reader.NextDword() == std::get<0>(item); break;
      case 1: bSame = reader.NextWord() == std::get<1>(item); break;
      case 2: bSame = reader.NextBool() == std::get<2>(item); break;
      case 3: bSame = reader.NextText() == std::get<3>(item); break;
      case 4: bSame = reader.NextWideText() == std::get<4>(item); break;
      default: {
        ZeltoBuffer buf = reader.NextBuffer();
        std::vector<uint8_t> vec = buf.data ? std::vector<uint8_t>(buf.data, buf.data + buf.size) : std::vector<uint8_t>();
        bSame = vec == std::get<5>(item);
        break;
      }
    }
    if (!bSame) __builtin_trap();
  }
  const uint8_t* pItem = nullptr;
  uint32_t nLen = 0;
  if (reader.NextItem(&pItem, &nLen)) __builtin_trap();  // nothing before the first item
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
  RoundTrip(pData, nSize);
  return 0;
}
