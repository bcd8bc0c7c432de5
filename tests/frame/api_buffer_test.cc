// Byte layouts of the call buffer writer and the bounds of its reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host_call_buffer.h"
#include "zelto/api_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Writer = ApiBufferWriter<HostByteBuffer>;

Bytes Write(const std::function<bool(Writer&)>& fnWrite) {
  HostByteBuffer buffer;
  Writer writer(&buffer);
  EXPECT_TRUE(fnWrite(writer));
  return buffer.Bytes();
}

struct LayoutCase {
  const char* pszName;
  std::function<bool(Writer&)> fnWrite;
  Bytes expected;
};
void PrintTo(const LayoutCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, WritesExactBytes) {
  EXPECT_EQ(Write(GetParam().fnWrite), GetParam().expected);
}

const uint8_t kData[] = {0xAA, 0xBB};

INSTANTIATE_TEST_SUITE_P(
    Writer, LayoutTest,
    ::testing::Values(
        LayoutCase{"BoolTrue", [](Writer& w) { return w.WriteBool(true); }, {9, 0, 0, 0, 1, 1, 0, 0, 0}},
        LayoutCase{"BoolFalse", [](Writer& w) { return w.WriteBool(false); }, {9, 0, 0, 0, 0, 1, 0, 0, 0}},
        LayoutCase{"Dword",
                   [](Writer& w) { return w.WriteDword(0x12345678); },
                   {12, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 4, 0, 0, 0}},
        LayoutCase{"TextWithNul", [](Writer& w) { return w.WriteText("ab"); }, {11, 0, 0, 0, 'a', 'b', 0, 3, 0, 0, 0}},
        LayoutCase{"NullTextIsEmptyItem", [](Writer& w) { return w.WriteText(nullptr); }, {8, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"TwoTextsEmptySecond",
                   [](Writer& w) { return w.WriteTexts("k", ""); },
                   {15, 0, 0, 0, 'k', 0, 2, 0, 0, 0, 0, 1, 0, 0, 0}},
        LayoutCase{"TwoEmptyTexts",
                   [](Writer& w) { return w.WriteTexts("", ""); },
                   {14, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0}},
        // UTF-16 units at 2 bytes each, little-endian, with the NUL unit.
        LayoutCase{"WideTextBoolBuffer",
                   [](Writer& w) { return w.WriteWideTextBoolBuffer(u"p\u00e9", true, kData, 2); },
                   {29, 0, 0, 0, 'p', 0, 0xE9, 0, 0, 0, 6, 0, 0, 0, 1, 1, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB, 6, 0, 0,
                    0}},
        LayoutCase{"WideTextBoolNoData",
                   [](Writer& w) { return w.WriteWideTextBoolBuffer(u"", false, nullptr, 5); },
                   {23, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}},
        LayoutCase{"Word",
                   [](Writer& w) {
                     if (!w.Begin(Writer::TotalSize(2))) return false;
                     w.PutWord(0x0102);
                     return true;
                   },
                   {10, 0, 0, 0, 2, 1, 2, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(WriterTest, WideTextBoolBufferHasExactSize) {
  // 2 x (characters + 1) + data + 21.
  const uint8_t data[7] = {};
  Bytes bytes = Write([&](Writer& w) { return w.WriteWideTextBoolBuffer(u"/123/a", false, data, 7); });
  EXPECT_EQ(bytes.size(), 2u * 7 + 7 + 21);
}

TEST(WriterTest, FailsWithoutTargetOrWhenAllocFails) {
  EXPECT_FALSE(Writer(nullptr).WriteBool(true));
  HostByteBuffer buffer;
  buffer.SetAllocLimit(8);
  Writer writer(&buffer);
  EXPECT_FALSE(writer.WriteBool(true));
  EXPECT_FALSE(buffer.IsAllocated());
  EXPECT_TRUE(writer.WriteText(nullptr));  // 8 bytes fit
}

TEST(WriterTest, ItemsBeyondTheReservedSizeAreDropped) {
  HostByteBuffer buffer;
  Writer writer(&buffer);
  ASSERT_TRUE(writer.Begin(Writer::TotalSize(4)));
  writer.PutDword(1);
  writer.PutDword(2);
  EXPECT_EQ(buffer.Bytes(), (Bytes{12, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}));
}

TEST(ReaderTest, ReadsItemsFromLastToFirst) {
  Bytes bytes = CallBufferBuilder()
                    .Dword(7)
                    .Word(9)
                    .Bool(true)
                    .Text("key")
                    .WideText(u"/a")
                    .Buffer("xyz")
                    .Build();
  ApiBufferReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ZeltoBuffer buffer = reader.NextBuffer();
  ASSERT_EQ(buffer.size, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), 3), "xyz");
  EXPECT_FALSE(buffer.owned);
  EXPECT_EQ(reader.NextWideText(), u"/a");
  EXPECT_EQ(reader.NextText(), "key");
  EXPECT_TRUE(reader.NextBool());
  EXPECT_EQ(reader.NextWord(), 9);
  EXPECT_EQ(reader.NextDword(), 7u);
  const uint8_t* pData = nullptr;
  uint32_t nLen = 0;
  EXPECT_FALSE(reader.NextItem(&pData, &nLen));
}

TEST(ReaderTest, ItemsOfTheWrongLengthReadAsZero) {
  // DWORD of 2 bytes, bool of 4 bytes, WORD of 1 byte.
  Bytes bytes = CallBufferBuilder().Bool(true).Dword(1).Word(5).Build();
  ApiBufferReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(reader.NextDword(), 0u);
  EXPECT_FALSE(reader.NextBool());
  EXPECT_EQ(reader.NextWord(), 0);
}

TEST(ReaderTest, EmptyTextItemIsAbsentAndTheNextReadFindsThePreviousItem) {
  Bytes bytes = CallBufferBuilder().Dword(42).Text(nullptr).Build();
  ApiBufferReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(reader.NextText(), "");
  EXPECT_EQ(reader.NextDword(), 42u);
}

// Malformed buffers: the lengths of the items found, last first, until the
// first absent read. Every buffer is exactly its bytes long, so a read beyond
// it would be a heap overflow.
struct BoundsCase {
  const char* pszName;
  Bytes bytes;
  bool bNullPointer;
  int64_t nReportedSize;  // -1: the real size
  std::vector<uint32_t> expectedLengths;
};
void PrintTo(const BoundsCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class ReaderBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(ReaderBoundsTest, NeverReadsOutsideTheBuffer) {
  const BoundsCase& c = GetParam();
  auto pCopy = std::make_unique<uint8_t[]>(c.bytes.size() ? c.bytes.size() : 1);
  std::copy(c.bytes.begin(), c.bytes.end(), pCopy.get());
  uint32_t nSize = c.nReportedSize < 0 ? static_cast<uint32_t>(c.bytes.size()) : static_cast<uint32_t>(c.nReportedSize);
  ApiBufferReader reader(c.bNullPointer ? nullptr : pCopy.get(), nSize);
  std::vector<uint32_t> lengths;
  const uint8_t* pData = nullptr;
  uint32_t nLen = 0;
  while (reader.NextItem(&pData, &nLen)) {
    ASSERT_GE(pData, pCopy.get() + 4);
    ASSERT_LE(pData + nLen, pCopy.get() + c.bytes.size());
    lengths.push_back(nLen);
  }
  EXPECT_EQ(lengths, c.expectedLengths);
  // Further reads of every kind stay absent.
  EXPECT_EQ(reader.NextDword(), 0u);
  EXPECT_EQ(reader.NextWideText(), u"");
  EXPECT_EQ(reader.NextBuffer().data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderBoundsTest,
    ::testing::Values(
        BoundsCase{"NullBuffer", {}, true, 12, {}},
        BoundsCase{"SizeZero", {12, 0, 0, 0}, false, 0, {}},
        BoundsCase{"FewerThanFourBytes", {3, 0, 0}, false, -1, {}},
        BoundsCase{"LengthWordOnly", {4, 0, 0, 0}, false, -1, {}},
        BoundsCase{"EmptyItemOnly", {8, 0, 0, 0, 0, 0, 0, 0}, false, -1, {}},
        BoundsCase{"FirstWordLargerThanSize", {13, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}, false, -1, {}},
        BoundsCase{"FirstWordSmallerThanSize", {11, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}, false, -1, {}},
        BoundsCase{"ReportedSizeShorterThanFirstWord", {12, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}, false, 11, {}},
        BoundsCase{"NegativeLength", {12, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false, -1, {}},
        BoundsCase{"ZeroLength", {12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false, -1, {}},
        BoundsCase{"LengthReachingIntoHeader", {12, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}, false, -1, {}},
        BoundsCase{"HugeLength", {12, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}, false, -1, {}},
        BoundsCase{"LengthThatFitsExactly", {12, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}, false, -1, {4}},
        BoundsCase{"GoodLastItemBadEarlierOne",
                   {17, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 1, 1, 0, 0, 0},
                   false,
                   -1,
                   {1}},
        BoundsCase{"ReportedSizeSmallerThanBuffer",
                   {9, 0, 0, 0, 1, 1, 0, 0, 0},
                   false,
                   8,
                   {}}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A byte-block item: its count, then bytes; what the reader makes of it.
struct BlockCase {
  const char* pszName;
  Bytes payload;
  uint32_t nExpectedSize;
  int nExpectedOffset;  // offset of data in the payload, -1 for null
};
void PrintTo(const BlockCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class ReaderBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ReaderBlockTest, ReadsCountWithinTheItem) {
  const BlockCase& c = GetParam();
  Bytes bytes = CallBufferBuilder().Dword(3).Raw(c.payload).Build();
  ApiBufferReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ZeltoBuffer buffer = reader.NextBuffer();
  EXPECT_EQ(buffer.size, c.nExpectedSize);
  EXPECT_FALSE(buffer.owned);
  if (c.nExpectedOffset < 0) {
    EXPECT_EQ(buffer.data, nullptr);
  } else {
    // The item's payload starts right after the DWORD item (4 + 4 + 4).
    EXPECT_EQ(buffer.data, bytes.data() + 12 + c.nExpectedOffset);
  }
  EXPECT_EQ(reader.NextDword(), 3u);  // the item before is still found
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderBlockTest,
    ::testing::Values(BlockCase{"CountMatches", {2, 0, 0, 0, 'a', 'b'}, 2, 4},
                      BlockCase{"CountSmallerThanBytes", {1, 0, 0, 0, 'a', 'b'}, 1, 4},
                      BlockCase{"CountZero", {0, 0, 0, 0, 'a'}, 0, -1},
                      BlockCase{"CountNegative", {0xFE, 0xFF, 0xFF, 0xFF, 'a'}, 0, -1},
                      BlockCase{"CountBeyondItemIsAbsent", {3, 0, 0, 0, 'a', 'b'}, 0, -1},
                      BlockCase{"HugeCountIsAbsent", {0xFF, 0xFF, 0xFF, 0x7F, 'a'}, 0, -1},
                      BlockCase{"ItemShorterThanCount", {2, 0, 0}, 0, -1}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
