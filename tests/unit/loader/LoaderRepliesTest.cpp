// The loader's replies, good and bad, as the reply readers take them apart.
#include <gtest/gtest.h>

#include "loader/LoaderReplies.h"
#include "support/ReplyTable.h"

namespace {

using testsupport::ExpectReply;
using testsupport::ReplyCase;

// Turns any parsed reply value into a uint32_t so that ExpectReply can compare it with the table's
// expected number.
const auto kNumber = [](auto value) { return static_cast<uint32_t>(value); };
// Replies that carry no value compare as 0, so accepted Write cases expect 0.
const auto kNothing = [](aNothing) { return 0u; };

class InitReply : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(InitReply, GivesTheLoadBaseOrRefuses) { ExpectReply(GetParam(), LoaderReply::Init, kNumber); }
// After the two header bytes, the next four bytes give the base big-endian: 0x20,0,0,0 gives
// 0x20000000. In "longer", 0,0,1,2 gives 0x102 and the trailing 9 is ignored. A refused case
// expects the count of bytes received (5, 2 or 0).
INSTANTIATE_TEST_SUITE_P(
    Table, InitReply,
    ::testing::Values(ReplyCase{"base", {0x5F, 0, 0x20, 0, 0, 0}, aErrNone, aRefusal::none, 0x20000000},
                      ReplyCase{"longer", {0x5F, 0, 0, 0, 1, 2, 9}, aErrNone, aRefusal::none, 0x102},
                      ReplyCase{"one byte short", {0x5F, 0, 0x20, 0, 0}, aErrPacket, aRefusal::length, 5},
                      ReplyCase{"no base", {0x5F, 0}, aErrPacket, aRefusal::length, 2},
                      ReplyCase{"empty", {}, aErrPacket, aRefusal::length, 0}));

class DataAck : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(DataAck, GivesTheCountAccepted) { ExpectReply(GetParam(), LoaderReply::DataAck, kNumber); }
// The third byte is the count the loader accepted; with only two bytes the reply is refused for
// length.
INSTANTIATE_TEST_SUITE_P(Table, DataAck,
                         ::testing::Values(ReplyCase{"26", {0x5F, 1, 26}, aErrNone, aRefusal::none, 26},
                                           ReplyCase{"0", {0x5F, 1, 0}, aErrNone, aRefusal::none, 0},
                                           ReplyCase{
                                               "no count", {0x5F, 1}, aErrPacket, aRefusal::length, 2}));

class PrepareReply : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(PrepareReply, GivesTheBlockSizeOrRefuses) { ExpectReply(GetParam(), LoaderReply::Prepare, kNumber); }
// Byte 2 is a status and bytes 3–4 give the block size big-endian: 0x02,0x00 gives 512. A nonzero
// status refuses before the block size is looked at. Every PREPARE refusal, length ones included,
// yields aErrInvalidOption rather than Init's aErrPacket.
INSTANTIATE_TEST_SUITE_P(
    Table, PrepareReply,
    ::testing::Values(
        ReplyCase{"512", {0x5F, 7, 0, 0x02, 0x00}, aErrNone, aRefusal::none, 512},
        ReplyCase{"65535", {0x5F, 7, 0, 0xFF, 0xFF}, aErrNone, aRefusal::none, 65535},
        ReplyCase{"refused with status 3", {0x5F, 7, 3, 0x02, 0x00}, aErrInvalidOption, aRefusal::status, 3},
        ReplyCase{"status without block size", {0x5F, 7, 3}, aErrInvalidOption, aRefusal::status, 3},
        ReplyCase{"block size cut short", {0x5F, 7, 0, 0x02}, aErrInvalidOption, aRefusal::length, 4},
        ReplyCase{"no status", {0x5F, 7}, aErrInvalidOption, aRefusal::length, 2},
        // Empty chunks would be sent for ever.
        ReplyCase{"block size 0", {0x5F, 7, 0, 0, 0}, aErrInvalidOption, aRefusal::value, 0}));

class SumReply : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(SumReply, GivesTheDeviceSumOrRefuses) { ExpectReply(GetParam(), LoaderReply::Sum, kNumber); }
// Status then a four-byte big-endian sum: 0x0001E240 = 65536 + 57920 = 123456.
INSTANTIATE_TEST_SUITE_P(
    Table, SumReply,
    ::testing::Values(
        ReplyCase{"sum", {0x5F, 7, 0, 0x00, 0x01, 0xE2, 0x40}, aErrNone, aRefusal::none, 123456},
        ReplyCase{"status 1", {0x5F, 7, 1, 0, 0, 0, 0}, aErrInvalidOption, aRefusal::status, 1},
        ReplyCase{"sum cut short", {0x5F, 7, 0, 0, 0, 0}, aErrInvalidOption, aRefusal::length, 6},
        ReplyCase{"no status", {0x5F, 7}, aErrInvalidOption, aRefusal::length, 2}));

class WriteReply : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(WriteReply, NeedsStatusZero) { ExpectReply(GetParam(), LoaderReply::Write, kNothing); }
// A WRITE reply is accepted only with status byte 0; it carries no value.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteReply,
    ::testing::Values(ReplyCase{"written", {0x5F, 7, 0}, aErrNone, aRefusal::none, 0},
                      ReplyCase{"status 0xFF", {0x5F, 7, 0xFF}, aErrInvalidOption, aRefusal::status, 0xFF},
                      // A reply that says nothing of the write is no success.
                      ReplyCase{"two data bytes", {0x5F, 7}, aErrInvalidOption, aRefusal::length, 2}));

// Status takes byte 2 whatever its value; given only two bytes it is not ok, and rejected records
// the length 2.
TEST(StatusReply, GivesAnyStatusThatIsThere) {
  const uint8_t failed[] = {0x5F, 7, 9};
  EXPECT_EQ(LoaderReply::Status(failed, sizeof failed).value, 9);
  const aReply<uint8_t> none = LoaderReply::Status(failed, 2);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.rejected, 2u);
}

// Describe renders a refusal as text: the status in hex, a bad value, or the length received.
TEST(RefusedReply, SaysWhatWasReceived) {
  char text[64];
  const uint8_t refused[] = {0x5F, 7, 3, 2, 0};
  EXPECT_STREQ(aReply_Describe(LoaderReply::Prepare(refused, sizeof refused), text, sizeof text),
               "status 0x03");
  const uint8_t zero[] = {0x5F, 7, 0, 0, 0};
  EXPECT_STREQ(aReply_Describe(LoaderReply::Prepare(zero, sizeof zero), text, sizeof text), "block size 0");
  EXPECT_STREQ(aReply_Describe(LoaderReply::Init(zero, 3), text, sizeof text), "3 data bytes");
  // The first three bytes read as a WRITE reply with status 0, which is accepted, so there is
  // nothing to describe.
  EXPECT_STREQ(aReply_Describe(LoaderReply::Write(zero, 3), text, sizeof text), "");
}

}  // namespace
