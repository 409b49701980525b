// The byte-order helpers: each field read back as written, in both orders.
#include <gtest/gtest.h>

#include "Corvantis2/common/aByteOrder.h"

namespace {

// Eight distinct bytes, so any swapped or misplaced byte shows in the result; the last four have
// their high bit set.
constexpr uint8_t kBytes[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

TEST(ByteOrder, ReadsBothOrders) {
  EXPECT_EQ(aByteOrder_GetBig16(kBytes), 0x1234u);
  EXPECT_EQ(aByteOrder_GetBig32(kBytes), 0x12345678u);
  EXPECT_EQ(aByteOrder_GetBig64(kBytes), 0x123456789ABCDEF0u);
  // Little-endian reads the same bytes lowest first: 12 34 gives 0x3412.
  EXPECT_EQ(aByteOrder_GetLittle16(kBytes), 0x3412u);
  EXPECT_EQ(aByteOrder_GetLittle32(kBytes), 0x78563412u);
  // High bytes stay unsigned.
  EXPECT_EQ(aByteOrder_GetBig32(kBytes + 4), 0x9ABCDEF0u);
  EXPECT_EQ(aByteOrder_GetLittle32(kBytes + 4), 0xF0DEBC9Au);
}

TEST(ByteOrder, WritesWhatItReads) {
  uint8_t out[4] = {};
  aByteOrder_PutBig16(out, 0xBEEF);
  EXPECT_EQ(out[0], 0xBE);
  EXPECT_EQ(out[1], 0xEF);
  aByteOrder_PutBig32(out, 0x01020304);
  EXPECT_EQ(aByteOrder_GetBig32(out), 0x01020304u);
  EXPECT_EQ(out[0], 0x01);
  // Writing 0x01020304 little-endian puts the low byte 0x04 first, the reverse of the big-endian
  // write above.
  aByteOrder_PutLittle32(out, 0x01020304);
  EXPECT_EQ(aByteOrder_GetLittle32(out), 0x01020304u);
  EXPECT_EQ(out[0], 0x04);
}

// The static_asserts compile only if the getters are constant expressions.
TEST(ByteOrder, IsUsableAtCompileTime) {
  static_assert(aByteOrder_GetBig16(kBytes) == 0x1234);
  static_assert(aByteOrder_GetLittle32(kBytes) == 0x78563412);
}

}  // namespace
