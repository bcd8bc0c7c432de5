/*
 * Checks how a Buffer takes in bytes, grows and gives up its memory, and that an emptied one has
 * nothing left to detach.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "zelto/base.h"

TEST(Buffer, DetachHandsOverTheBytesAndEmpties) {
  const uint8_t bytes[] = {1, 2, 3};
  Buffer buf(bytes, 3);
  ASSERT_EQ(buf.GetSize(), 3u);
  ASSERT_FALSE(buf.IsEmpty());
  uint8_t* pOwned = buf.Detach();
  ASSERT_NE(pOwned, nullptr);
  EXPECT_EQ(std::memcmp(pOwned, bytes, 3), 0);
  // Detach passes ownership to the caller, who frees the array with delete[].
  delete[] pOwned;
  EXPECT_TRUE(buf.IsEmpty());
  EXPECT_EQ(buf.GetNativeBuf(), nullptr);
  EXPECT_EQ(buf.Detach(), nullptr);
}

TEST(Buffer, AppendGrowsAndKeepsContent) {
  Buffer buf;
  std::string strExpected;
  for (int i = 0; i < 100; ++i) {
    uint8_t by = static_cast<uint8_t>(i);
    ASSERT_TRUE(buf.Append(&by, 1));
    strExpected.push_back(static_cast<char>(by));
  }
  ASSERT_EQ(buf.GetSize(), 100u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.GetNativeBuf()), buf.GetSize()),
            strExpected);
  // A null source with a length is refused and leaves the size at 100.
  EXPECT_FALSE(buf.Append(nullptr, 1));
  EXPECT_EQ(buf.GetSize(), 100u);
  buf.Clear();
  EXPECT_TRUE(buf.IsEmpty());
  EXPECT_EQ(buf.Detach(), nullptr);
}
