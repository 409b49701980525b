/*
 * Checks and unpacks the data bytes of device replies for store slots, factory data, system
 * queries, the debug echo and I2C transfers. Each reader checks that the reply is long enough
 * before it reads a position, then looks for the reply's error flag, and only then extracts a
 * value, so a short or flagged reply comes back as a refusal rather than being read past its end.
 * The error paths share sDeviceError, which turns the device's code byte into the result's aErr.
 * The readers keep no state, and the I2C readers go through i2cStatus before they read the count.
 */
#include "Corvantis2/api/DeviceReplies.h"

#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/common/aPacket.h"
#include "Corvantis2/common/aProtocol.h"

namespace Vorantix::Corvantis::reply {

namespace {

// Byte positions inside the replies.
constexpr size_t kOptionAt = 1;
constexpr size_t kSlotNamedCodeAt = 4;   // after store and slot (options 1-4)
constexpr size_t kSlotHandleCodeAt = 3;  // after the handle (options 6-8)
constexpr size_t kSlotNamedValueAt = 4;
constexpr size_t kSlotChunkAt = 3;
constexpr size_t kFactoryCodeAt = 2;
constexpr size_t kFactoryChunkAt = 2;
constexpr size_t kBuildAt = 2;
// The I2C count, status and data follow the class, index and address bytes, so a reply that
// carries a status but no data is exactly 5 bytes long.
constexpr size_t kI2CCountAt = 3;
constexpr size_t kI2CStatusAt = 4;
constexpr size_t kI2CDataAt = 5;

// The device's code becomes the aErr and is also kept as the rejected value, so a code byte of 7
// gives err 7 with refusal deviceError.
template <typename T>
aReply<T> sDeviceError(uint8_t code) {
  return aReply<T>::refuse(static_cast<aErr>(code), aRefusal::deviceError, code);
}

// Both test a flag in the option byte at position 1, so every caller first checks that the length
// is above 1.
bool sSlotError(const uint8_t* data) { return (data[kOptionAt] & kSLOT_ERROR) != 0; }
bool sFactoryError(const uint8_t* data) { return (data[kOptionAt] & kFACTORY_ERROR) != 0; }

// An error reply to a request naming store and slot; one without its code
// is no answer the request expects.
template <typename T>
aReply<T> sSlotNamedError(const uint8_t* data, size_t length, aErr withoutCode) {
  // The code sits at byte 4, so an error reply needs at least 5 bytes; a shorter one is refused on
  // length with the error the caller chose.
  if (length <= kSlotNamedCodeAt) return aReply<T>::refuseLength(withoutCode, length);
  return sDeviceError<T>(data[kSlotNamedCodeAt]);
}

// A reply that must repeat bytes of the request: the first that differs, or n.
size_t sFirstDifference(const uint8_t* got, const uint8_t* sent, size_t n) {
  // Returns n when all n bytes match, so callers read any result below n as the position of the
  // first mismatch.
  size_t i = 0;
  while (i < n && got[i] == sent[i]) ++i;
  return i;
}

}  // namespace

// A good reply is exactly 6 bytes: marker, option, store, slot and a big-endian 16-bit value. The
// bytes 0x01 0x2C at positions 4 and 5 give 300.
aReply<uint16_t> slotValue(const uint8_t* data, size_t length) {
  if (length <= kOptionAt) return aReply<uint16_t>::refuseLength(aErrUnknown, length);
  if (sSlotError(data)) return sSlotNamedError<uint16_t>(data, length, aErrUnknown);
  if (length != kSlotNamedValueAt + 2) return aReply<uint16_t>::refuseLength(aErrUnknown, length);
  return aReply<uint16_t>::accept(aByteOrder_GetBig16(data + kSlotNamedValueAt));
}

aReply<uint8_t> slotHandle(const uint8_t* data, size_t length) {
  if (length <= kOptionAt) return aReply<uint8_t>::refuseLength(aErrMedia, length);
  if (sSlotError(data)) {
    // The inner refusal is rebuilt with aErrMedia as the error but keeps its refusal kind and
    // rejected value, so the device's code survives in rejected.
    const aReply<uint8_t> refused = sSlotNamedError<uint8_t>(data, length, aErrMedia);
    return aReply<uint8_t>::refuse(aErrMedia, refused.refusal, refused.rejected);
  }
  // The handle is byte 4, so a good reply needs at least 5 bytes; any bytes after it are not read.
  if (length <= kSlotNamedValueAt) return aReply<uint8_t>::refuseLength(aErrMedia, length);
  return aReply<uint8_t>::accept(data[kSlotNamedValueAt]);
}

aReply<aNothing> slotWritten(const uint8_t* data, size_t length, uint8_t chunkSum) {
  // Only a 4-byte reply carries a sum at byte 3; a reply of any other length is accepted without a
  // check.
  if (length != kSlotHandleCodeAt + 1) return aReply<aNothing>::accept({});
  if (sSlotError(data)) return sDeviceError<aNothing>(data[kSlotHandleCodeAt]);
  const uint8_t deviceSum = data[kSlotHandleCodeAt];
  // A chunk whose bytes sum to 0x3A passes only when byte 3 is 0x3A; otherwise the device's sum is
  // kept as the rejected value.
  if (deviceSum != chunkSum) return aReply<aNothing>::refuse(aErrIO, aRefusal::value, deviceSum, "byte sum");
  return aReply<aNothing>::accept({});
}

// The chunk starts after marker, option and handle, so a 5-byte reply gives 2 data bytes.
// Requiring more than 3 bytes also makes byte 3 readable as the error code.
aReply<Bytes> slotChunk(const uint8_t* data, size_t length) {
  if (length <= kSlotChunkAt) return aReply<Bytes>::refuseLength(aErrUnknown, length);
  if (sSlotError(data)) return sDeviceError<Bytes>(data[kSlotHandleCodeAt]);
  return aReply<Bytes>::accept({data + kSlotChunkAt, length - kSlotChunkAt});
}

aReply<aNothing> slotClosed(const uint8_t* data, size_t length) {
  if (length != kSlotHandleCodeAt + 1) return aReply<aNothing>::refuseLength(aErrIO, length);
  if (sSlotError(data)) return sDeviceError<aNothing>(data[kSlotHandleCodeAt]);
  return aReply<aNothing>::accept({});
}

aReply<FactoryChunk> factoryChunk(const uint8_t* data, size_t length) {
  if (length <= kOptionAt) return aReply<FactoryChunk>::refuseLength(aErrIO, length);
  if (sFactoryError(data)) {
    if (length <= kFactoryCodeAt) return aReply<FactoryChunk>::refuseLength(aErrIO, length);
    return sDeviceError<FactoryChunk>(data[kFactoryCodeAt]);
  }
  FactoryChunk chunk;
  chunk.data = {data + kFactoryChunkAt, length - kFactoryChunkAt};
  // Only a full-size packet means more data follows: a 28-byte reply carries 26 data bytes and
  // asks for another read.
  chunk.more = length == aPACKET_MAX_DATA;
  return aReply<FactoryChunk>::accept(chunk);
}

aReply<aNothing> factoryWritten(const uint8_t* data, size_t length) {
  // The reply must be exactly marker and area, so the error flag is the only result it carries.
  if (length != 2) return aReply<aNothing>::refuseLength(aErrSize, length);
  // An error flag without a code: the write did not take.
  if (sFactoryError(data)) return aReply<aNothing>::refuse(aErrWrite, aRefusal::status, data[kOptionAt]);
  return aReply<aNothing>::accept({});
}

aReply<aNothing> factoryEnded(const uint8_t* data, size_t length) {
  if (length <= kOptionAt) return aReply<aNothing>::refuseLength(aErrIO, length);
  // Without the error flag, any reply of 2 or more bytes counts as success.
  if (!sFactoryError(data)) return aReply<aNothing>::accept({});
  // A refusal without its code is still a refusal.
  if (length <= kFactoryCodeAt) return aReply<aNothing>::refuseLength(aErrIO, length);
  return sDeviceError<aNothing>(data[kFactoryCodeAt]);
}

aReply<uint32_t> build(const uint8_t* data, size_t length) {
  // The reply must be exactly 6 bytes, with the build as the big-endian 32-bit number at bytes 2
  // to 5.
  if (length != kBuildAt + 4) return aReply<uint32_t>::refuseLength(aErrSize, length);
  return aReply<uint32_t>::accept(aByteOrder_GetBig32(data + kBuildAt));
}

aReply<uint8_t> queryAnswer(const uint8_t* data, size_t length, const uint8_t* request, size_t echoed) {
  // For echoed 3 the reply must be 4 bytes: the 3 request bytes repeated, then the answer at byte
  // 3.
  if (length != echoed + 1) return aReply<uint8_t>::refuseLength(aErrUnknown, length);
  if (const size_t at = sFirstDifference(data, request, echoed); at < echoed)
    return aReply<uint8_t>::refuse(aErrUnknown, aRefusal::value, data[at], "echoed byte");
  return aReply<uint8_t>::accept(data[echoed]);
}

aReply<aNothing> debugEcho(const uint8_t* data, size_t length, const uint8_t* sent, size_t sentLength) {
  if (length != sentLength + 1) return aReply<aNothing>::refuseLength(aErrIO, length);
  // Byte 0 is the reply's own marker, so byte 1 is compared with sent byte 0; the first reply byte
  // that differs is the rejected value.
  if (const size_t at = sFirstDifference(data + 1, sent, sentLength); at < sentLength)
    return aReply<aNothing>::refuse(aErrIO, aRefusal::value, data[1 + at], "echoed byte");
  return aReply<aNothing>::accept({});
}

aReply<aNothing> i2cStatus(const uint8_t* data, size_t length) {
  // Needing 5 bytes to reach the status at byte 4 also makes the count at byte 3 readable for
  // i2cRead and i2cWritten.
  if (length < kI2CDataAt) return aReply<aNothing>::refuseLength(aErrPacket, length);
  // Status 0x85 is refused with code 5, while 0x80 (a flag with no code) and 0x05 (no flag) are
  // both accepted.
  const uint8_t status = data[kI2CStatusAt];
  // The bus's code is the result; a flag without a code reads as the code 0 it carries.
  if ((status & kI2C_STATUS_ERROR) && (status & ~kI2C_STATUS_ERROR))
    return aReply<aNothing>::refuse(static_cast<aErr>(status & ~kI2C_STATUS_ERROR), aRefusal::status, status);
  return aReply<aNothing>::accept({});
}

aReply<Bytes> i2cRead(const uint8_t* data, size_t length, uint8_t wanted) {
  const aReply<aNothing> status = i2cStatus(data, length);
  if (!status.ok()) return aReply<Bytes>::refuse(status);
  // Never more than asked for, nor more than the reply carries.
  const uint8_t count = data[kI2CCountAt];
  // For wanted 4, a count of 5 is refused, and a count of 4 needs a reply of at least 9 bytes.
  if (count > wanted) return aReply<Bytes>::refuse(aErrPacket, aRefusal::value, count, "count");
  if (kI2CDataAt + count > length) return aReply<Bytes>::refuseLength(aErrPacket, length);
  return aReply<Bytes>::accept({data + kI2CDataAt, count});
}

aReply<aNothing> i2cWritten(const uint8_t* data, size_t length, uint8_t wanted) {
  const aReply<aNothing> status = i2cStatus(data, length);
  if (!status.ok()) return status;
  const uint8_t count = data[kI2CCountAt];
  // Any count that differs from wanted, higher or lower, is refused with aErrIO and the count as
  // the rejected value.
  if (count != wanted) return aReply<aNothing>::refuse(aErrIO, aRefusal::value, count, "count");
  return aReply<aNothing>::accept({});
}

}  // namespace Vorantix::Corvantis::reply
