// The device API's replies, good and bad, as the reply readers take them
// apart: store slots, factory data, system queries, the debug echo and the
// I2C bus.
#include <gtest/gtest.h>

#include "Corvantis2/api/DeviceReplies.h"
#include "support/ReplyTable.h"

namespace {

using testsupport::ExpectReply;
using testsupport::ReplyCase;
namespace reply = Vorantix::Corvantis::reply;

// An accepted numeric result, such as handle 5, must equal the row's seen field.
const auto kNumber = [](auto value) { return static_cast<uint32_t>(value); };
// Readers with no value are judged only by err and refusal; their accepted rows hold 0 in seen.
const auto kNothing = [](aNothing) { return 0u; };
// A reply carrying bytes: how many, and the first of them.
const auto kBytes = [](reply::Bytes b) {
  // Puts the byte count above the first byte: 0x11, 0x22 gives 2 << 8 | 0x11 = 0x211. An empty
  // result gives 0 without touching bytes[0].
  return static_cast<uint32_t>(b.length << 8 | (b.length ? b.bytes[0] : 0));
};

// In every table, seen holds the reply length for a length refusal, the code byte for a device
// error, and the offending byte for a value or status refusal. Here 1024 is the last two bytes
// 0x04 0x00 read big-endian.
class SlotValue : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(SlotValue, CapacityOrSize) { ExpectReply(GetParam(), reply::slotValue, kNumber); }
INSTANTIATE_TEST_SUITE_P(
    Table, SlotValue,
    ::testing::Values(ReplyCase{"1024", {4, 1, 0, 2, 0x04, 0x00}, aErrNone, aRefusal::none, 1024},
                      ReplyCase{"device error 3", {4, 0x81, 0, 2, 3}, aErrNotFound, aRefusal::deviceError, 3},
                      // An error flag without its code must not read as success.
                      ReplyCase{"error without code", {4, 0x82, 0, 2}, aErrUnknown, aRefusal::length, 4},
                      ReplyCase{"value cut short", {4, 2, 0, 2, 0x04}, aErrUnknown, aRefusal::length, 5},
                      ReplyCase{"too long", {4, 2, 0, 2, 0, 1, 9}, aErrUnknown, aRefusal::length, 7}));

// The handle is the fifth byte, so a four-byte reply carries none and is refused by its length.
class SlotHandle : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(SlotHandle, OpenGivesAHandle) { ExpectReply(GetParam(), reply::slotHandle, kNumber); }
INSTANTIATE_TEST_SUITE_P(
    Table, SlotHandle,
    ::testing::Values(ReplyCase{"handle 5", {4, 3, 0, 1, 5}, aErrNone, aRefusal::none, 5},
                      ReplyCase{"refused", {4, 0x84, 0, 1, 12}, aErrMedia, aRefusal::deviceError, 12},
                      ReplyCase{"no handle", {4, 3, 0, 1}, aErrMedia, aRefusal::length, 4}));

// The reader compares its expected sum 0x2A with the fourth byte. A mismatch is a value refusal
// that names the byte received.
class SlotWritten : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(SlotWritten, TheSumMustMatch) {
  ExpectReply(
      GetParam(), [](const uint8_t* d, size_t n) { return reply::slotWritten(d, n, 0x2A); }, kNothing);
}
INSTANTIATE_TEST_SUITE_P(
    Table, SlotWritten,
    ::testing::Values(ReplyCase{"sum matches", {4, 7, 9, 0x2A}, aErrNone, aRefusal::none, 0},
                      ReplyCase{"sum differs", {4, 7, 9, 0x2B}, aErrIO, aRefusal::value, 0x2B},
                      ReplyCase{"device error", {4, 0x87, 9, 15}, aErrOverrun, aRefusal::deviceError, 15},
                      // Only a four-byte reply is judged.
                      ReplyCase{"other length", {4, 7, 9, 0, 0}, aErrNone, aRefusal::none, 0}));

// The returned bytes start at the fourth byte; a three-byte reply carries none and is refused
// rather than read as empty.
class SlotChunk : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(SlotChunk, ReadGivesTheBytesAfterTheHandle) { ExpectReply(GetParam(), reply::slotChunk, kBytes); }
INSTANTIATE_TEST_SUITE_P(
    Table, SlotChunk,
    ::testing::Values(ReplyCase{"two bytes", {4, 6, 9, 0x11, 0x22}, aErrNone, aRefusal::none, 2 << 8 | 0x11},
                      ReplyCase{"device error", {4, 0x86, 9, 6}, aErrIO, aRefusal::deviceError, 6},
                      ReplyCase{"no bytes", {4, 6, 9}, aErrUnknown, aRefusal::length, 3}));

// Both three and five bytes are refused, so only an exact four-byte reply closes the slot.
class SlotClosed : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(SlotClosed, CloseIsFourBytes) { ExpectReply(GetParam(), reply::slotClosed, kNothing); }
INSTANTIATE_TEST_SUITE_P(
    Table, SlotClosed,
    ::testing::Values(ReplyCase{"closed", {4, 8, 9, 0}, aErrNone, aRefusal::none, 0},
                      ReplyCase{"device error", {4, 0x88, 9, 5}, aErrBusy, aRefusal::deviceError, 5},
                      ReplyCase{"short", {4, 8, 9}, aErrIO, aRefusal::length, 3},
                      ReplyCase{"long", {4, 8, 9, 0, 0}, aErrIO, aRefusal::length, 5}));

class FactoryChunk : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(FactoryChunk, ReadGivesTheBytesAfterTheArea) {
  // more sits at bit 16 above the kBytes packing, so the full row, 26 data bytes starting with 7,
  // gives 1 << 16 | 26 << 8 | 7.
  ExpectReply(GetParam(), reply::factoryChunk, [](const reply::FactoryChunk& c) {
    return static_cast<uint32_t>(c.more) << 16 | kBytes(c.data);
  });
}
// Data follow two header bytes. The 28-byte row carries 26 and reports more, the three-byte row
// carries 0x41 and no more, and the two-byte row is an empty last chunk that reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Table, FactoryChunk,
    ::testing::Values(ReplyCase{"last", {0x5E, 3, 0x41}, aErrNone, aRefusal::none, 1 << 8 | 0x41},
                      ReplyCase{"full: more follow",
                                {0x5E, 3, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                aErrNone,
                                aRefusal::none,
                                1 << 16 | 26 << 8 | 7},
                      ReplyCase{"empty", {0x5E, 3}, aErrNone, aRefusal::none, 0},
                      ReplyCase{"device error", {0x5E, 0x83, 13}, aErrRange, aRefusal::deviceError, 13},
                      ReplyCase{"error without code", {0x5E, 0x83}, aErrIO, aRefusal::length, 2}));

// Here an error flag alone is a status refusal naming 0x83, with no code byte needed, and any
// length other than two is refused.
class FactoryWritten : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(FactoryWritten, IsExactlyTwoBytes) { ExpectReply(GetParam(), reply::factoryWritten, kNothing); }
INSTANTIATE_TEST_SUITE_P(
    Table, FactoryWritten,
    ::testing::Values(ReplyCase{"written", {0x5E, 3}, aErrNone, aRefusal::none, 0},
                      ReplyCase{"error flag", {0x5E, 0x83}, aErrWrite, aRefusal::status, 0x83},
                      ReplyCase{"three bytes", {0x5E, 3, 0}, aErrSize, aRefusal::length, 3}));

// A code byte after the error flag makes a device error even with a trailing byte, while the flag
// alone is refused by length.
class FactoryEnded : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(FactoryEnded, AnErrorReplyIsNeverSuccess) { ExpectReply(GetParam(), reply::factoryEnded, kNothing); }
INSTANTIATE_TEST_SUITE_P(
    Table, FactoryEnded,
    ::testing::Values(ReplyCase{"ended", {0x5E, 3}, aErrNone, aRefusal::none, 0},
                      ReplyCase{"device error", {0x5E, 0x83, 14}, aErrSize, aRefusal::deviceError, 14},
                      ReplyCase{
                          "device error, longer", {0x5E, 0x83, 14, 0}, aErrSize, aRefusal::deviceError, 14},
                      ReplyCase{"error without code", {0x5E, 0x83}, aErrIO, aRefusal::length, 2}));

// The build is the last four bytes big-endian: 0x00 0x00 0x08 0x35 gives 0x0835 = 2101.
class BuildReply : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(BuildReply, IsSixBytes) { ExpectReply(GetParam(), reply::build, kNumber); }
INSTANTIATE_TEST_SUITE_P(
    Table, BuildReply,
    ::testing::Values(ReplyCase{"build", {0x49, 0xFF, 0, 0, 0x08, 0x35}, aErrNone, aRefusal::none, 2101},
                      ReplyCase{"five bytes", {0x49, 0xFF, 0, 0, 8}, aErrSize, aRefusal::length, 5}));

// The reply must repeat the four request bytes and carry the answer in its fifth. The second row
// differs at its second byte, so 4 is the rejected value.
class QueryAnswer : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(QueryAnswer, RepeatsTheRequestThenAnswers) {
  static const uint8_t kRequest[] = {0x49, 5, 3, 0};
  ExpectReply(
      GetParam(), [](const uint8_t* d, size_t n) { return reply::queryAnswer(d, n, kRequest, 4); }, kNumber);
}
INSTANTIATE_TEST_SUITE_P(
    Table, QueryAnswer,
    ::testing::Values(ReplyCase{"answer 2", {0x49, 5, 3, 0, 2}, aErrNone, aRefusal::none, 2},
                      ReplyCase{"another query's reply", {0x49, 4, 3, 0, 2}, aErrUnknown, aRefusal::value, 4},
                      ReplyCase{"no answer", {0x49, 5, 3, 0}, aErrUnknown, aRefusal::length, 4}));

// The bytes after the first must equal those sent, and the first differing one, 9, is reported.
class DebugEcho : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(DebugEcho, IsTheBytesSent) {
  static const uint8_t kSent[] = {1, 2, 3};
  ExpectReply(
      GetParam(), [](const uint8_t* d, size_t n) { return reply::debugEcho(d, n, kSent, 3); }, kNothing);
}
INSTANTIATE_TEST_SUITE_P(Table, DebugEcho,
                         ::testing::Values(ReplyCase{"echo", {23, 1, 2, 3}, aErrNone, aRefusal::none, 0},
                                           ReplyCase{"changed", {23, 1, 9, 3}, aErrIO, aRefusal::value, 9},
                                           ReplyCase{"short", {23, 1, 2}, aErrIO, aRefusal::length, 3}));

// With 2 asked, the fourth byte counts the data, the fifth is the bus status, and the data follow.
// A count above 2 is a value refusal, a count the reply does not carry is a length refusal, and a
// count of 1 is accepted.
class I2CRead : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(I2CRead, GivesNoMoreThanAskedNorThanCarried) {
  ExpectReply(
      GetParam(), [](const uint8_t* d, size_t n) { return reply::i2cRead(d, n, 2); }, kBytes);
}
INSTANTIATE_TEST_SUITE_P(
    Table, I2CRead,
    ::testing::Values(
        ReplyCase{"two bytes", {8, 0, 0x51, 2, 0, 0xAA, 0xBB}, aErrNone, aRefusal::none, 2 << 8 | 0xAA},
        ReplyCase{"one byte", {8, 0, 0x51, 1, 0, 0xAA}, aErrNone, aRefusal::none, 1 << 8 | 0xAA},
        ReplyCase{"bus error 6", {8, 0, 0x51, 0, 0x86}, aErrIO, aRefusal::status, 0x86},
        ReplyCase{"more than asked", {8, 0, 0x51, 3, 0, 1, 2, 3}, aErrPacket, aRefusal::value, 3},
        ReplyCase{"fewer than counted", {8, 0, 0x51, 2, 0, 0xAA}, aErrPacket, aRefusal::length, 6},
        ReplyCase{"no status", {8, 0, 0x51, 2}, aErrPacket, aRefusal::length, 4}));

// With 4 bytes written, the fourth reply byte must be 4: 3 is refused by value, and a nonzero
// status such as 0x8C is a status refusal.
class I2CWritten : public ::testing::TestWithParam<ReplyCase> {};
TEST_P(I2CWritten, CountsEveryByte) {
  ExpectReply(
      GetParam(), [](const uint8_t* d, size_t n) { return reply::i2cWritten(d, n, 4); }, kNothing);
}
INSTANTIATE_TEST_SUITE_P(
    Table, I2CWritten,
    ::testing::Values(ReplyCase{"all four", {8, 0, 0x50, 4, 0}, aErrNone, aRefusal::none, 0},
                      ReplyCase{"three", {8, 0, 0x50, 3, 0}, aErrIO, aRefusal::value, 3},
                      ReplyCase{
                          "bus error 12", {8, 0, 0x50, 0, 0x8C}, aErrPermission, aRefusal::status, 0x8C}));

}  // namespace
