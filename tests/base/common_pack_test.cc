/*
 * Pins down the byte layout CommonPack writes and the way it reads the same layout back. The
 * writing tests collect the result through Out and compare whole byte strings; the reading tests
 * set an input, then check both the values and how many bytes remain. Failed reads matter as much
 * as good ones: they must leave the output argument and the position as they were.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "zelto/base.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the packed bytes out, which also leaves the pack empty for further adds. EXPECT is used
// because a fatal ASSERT cannot stand in a function that returns a value.
Bytes Out(CommonPack& pack) {
  Buffer buf;
  EXPECT_TRUE(pack.GetBufferOut(buf));
  return Bytes(buf.GetNativeBuf(), buf.GetNativeBuf() + buf.GetSize());
}

struct PackCase {
  const char* pszName;
  std::function<void(CommonPack&)> fnAdd;
  Bytes bytes;
};

TEST(CommonPack, AddsLayOutBytesInCallOrder) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // The true flag means most significant byte first: 12345 is 0x3039 and gives 00 00 30 39. A
  // buffer is added without a length in front of it.
  const PackCase cases[] = {
      {"byte", [](CommonPack& p) { p.AddBYTE(0xAB); }, {0xAB}},
      {"word net", [](CommonPack& p) { p.AddWORD(0x1234, true); }, {0x12, 0x34}},
      {"word little", [](CommonPack& p) { p.AddWORD(0x1234, false); }, {0x34, 0x12}},
      {"dword net", [](CommonPack& p) { p.AddDWORD(12345, true); }, {0x00, 0x00, 0x30, 0x39}},
      {"dword little", [](CommonPack& p) { p.AddDWORD(0x01020304, false); }, {4, 3, 2, 1}},
      {"buf", [&](CommonPack& p) { p.AddBuf(abc, 3); }, {'a', 'b', 'c'}},
      {"empty buf", [](CommonPack& p) { p.AddBuf(nullptr, 0); }, {}},
      {"sequence, no framing",
       [&](CommonPack& p) {
         p.AddBYTE(13);
         p.AddDWORD(0xFFFFFFFF, true);
         p.AddWORD(1, true);
         p.AddBYTE(3);
         p.AddBuf(abc, 3);
       },
       {13, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 3, 'a', 'b', 'c'}},
  };
  for (const PackCase& c : cases) {
    CommonPack pack;
    c.fnAdd(pack);
    EXPECT_EQ(Out(pack), c.bytes) << c.pszName;
  }
}

TEST(CommonPack, GetBufferOutEmptiesTheOutput) {
  CommonPack pack;
  pack.AddBYTE(1);
  EXPECT_EQ(Out(pack), Bytes{1});
  pack.AddBYTE(2);
  EXPECT_EQ(Out(pack), Bytes{2});
  // A refused add leaves nothing behind, so the next output is empty.
  EXPECT_FALSE(pack.AddBuf(nullptr, 4));
  EXPECT_EQ(Out(pack), Bytes{});
}

TEST(CommonPack, GetsReadWhatAddsWrote) {
  for (bool bCopy : {true, false}) {
    // The fields take 1 + 2 + 2 + 4 + 3 + 1 = 13 bytes; the two words hold 0x1234 in opposite byte
    // orders.
    const Bytes in = {7, 0x12, 0x34, 0x34, 0x12, 0, 0, 0x30, 0x39, 'k', 'e', 'y', 0xEE};
    CommonPack pack;
    ASSERT_TRUE(pack.SetBufferIn(in.data(), static_cast<uint32_t>(in.size()), bCopy));
    uint8_t by = 0;
    uint16_t w1 = 0, w2 = 0;
    uint32_t dw = 0;
    Buffer buf;
    const uint8_t* pTail = nullptr;
    ASSERT_TRUE(pack.GetBYTE(by, true));
    ASSERT_TRUE(pack.GetWORD(w1, true, true));
    ASSERT_TRUE(pack.GetWORD(w2, false, true));
    ASSERT_TRUE(pack.GetDWORD(dw, true, true));
    ASSERT_TRUE(pack.GetBuf(buf, 3, true));
    ASSERT_TRUE(pack.GetBuf(pTail, 1, true));
    EXPECT_EQ(by, 7);
    EXPECT_EQ(w1, 0x1234);
    EXPECT_EQ(w2, 0x1234);
    EXPECT_EQ(dw, 12345u);
    EXPECT_EQ(Bytes(buf.GetNativeBuf(), buf.GetNativeBuf() + buf.GetSize()), (Bytes{'k', 'e', 'y'}));
    EXPECT_EQ(*pTail, 0xEE);
    // Without a copy the returned pointer leads into the caller's own memory, here at offset 1 + 2
    // + 2 + 4 + 3 = 12, so the input has to outlive its use.
    if (!bCopy) {
      EXPECT_EQ(pTail, in.data() + 12);
    }
    EXPECT_EQ(pack.GetRemaining(), 0u);
  }
}

TEST(CommonPack, PeekLeavesThePosition) {
  const Bytes in = {0, 0, 0, 5, 9};
  CommonPack pack;
  ASSERT_TRUE(pack.SetBufferIn(in.data(), 5, true));
  uint32_t dw = 0;
  ASSERT_TRUE(pack.GetDWORD(dw, true, false));
  EXPECT_EQ(dw, 5u);
  EXPECT_EQ(pack.GetRemaining(), 5u);
  // The peek did not move on, so this reads the same 00 00 00 05, now least significant byte
  // first, and leaves only the 9.
  ASSERT_TRUE(pack.GetDWORD(dw, false, true));
  EXPECT_EQ(dw, 0x05000000u);
  EXPECT_EQ(pack.GetRemaining(), 1u);
}

struct ShortCase {
  const char* pszName;
  Bytes in;
  // Returns true when the read wrongly succeeded or touched its output, so false is the passing
  // result.
  std::function<bool(CommonPack&)> fnGet;
};

TEST(CommonPack, ShortInputFailsAndConsumesNothing) {
  const ShortCase cases[] = {
      {"byte of nothing", {}, [](CommonPack& p) { uint8_t v = 0x5A; return p.GetBYTE(v, true) || v != 0x5A; }},
      {"word of one", {1}, [](CommonPack& p) { uint16_t v = 0x5A; return p.GetWORD(v, true, true) || v != 0x5A; }},
      {"dword of three", {1, 2, 3}, [](CommonPack& p) { uint32_t v = 0x5A; return p.GetDWORD(v, true, true) || v != 0x5A; }},
      {"buffer of 32 from 20", Bytes(20, 'x'),
       [](CommonPack& p) {
         const uint8_t kOld = 'o';
         Buffer b(&kOld, 1);
         return p.GetBuf(b, 32, true) || b.GetSize() != 1;
       }},
      {"pointer of 2 from 1", {1},
       [](CommonPack& p) {
         const uint8_t* q = nullptr;
         return p.GetBuf(q, 2, true) || q != nullptr;
       }},
  };
  for (const ShortCase& c : cases) {
    CommonPack pack;
    // An empty vector's data() may be null, so null with length 0 has to be accepted.
    ASSERT_TRUE(pack.SetBufferIn(c.in.data(), static_cast<uint32_t>(c.in.size()), true));
    EXPECT_FALSE(c.fnGet(pack)) << c.pszName;
    EXPECT_EQ(pack.GetRemaining(), c.in.size()) << c.pszName;
  }
}

TEST(CommonPack, SetBufferInRestartsAndRejectsNullWithLength) {
  CommonPack pack;
  const uint8_t in[] = {1, 2};
  uint8_t by = 0;
  ASSERT_TRUE(pack.SetBufferIn(in, 2, true));
  ASSERT_TRUE(pack.GetBYTE(by, true));
  ASSERT_TRUE(pack.SetBufferIn(in, 2, false));
  ASSERT_TRUE(pack.GetBYTE(by, true));
  // Setting the input again restarts at the first byte; a kept position would give 2.
  EXPECT_EQ(by, 1);
  EXPECT_FALSE(pack.SetBufferIn(nullptr, 3, true));
  // The refused call also drops the earlier input, although one of its bytes was still unread.
  EXPECT_EQ(pack.GetRemaining(), 0u);
  EXPECT_FALSE(pack.GetBYTE(by, true));
}

}  // namespace
