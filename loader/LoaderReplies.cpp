/*
 * Parses the data bytes of the loader's replies into aReply values. Each reader checks the length
 * before it reads. Status-style replies (PREPARE, SUM, WRITE) go through sSucceeded first, which
 * needs a status byte of kUPGRADE_STATUS_OK and enough bytes after it. Only then does the caller
 * read its own big-endian value at kStatusValueAt.
 */
#include "loader/LoaderReplies.h"

#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/common/aProtocol.h"

namespace LoaderReply {

namespace {

constexpr size_t kValueAt = 2;   // after 5F and the option
constexpr size_t kStatusAt = 2;  // status replies: 5F 07 status ...
constexpr size_t kStatusValueAt = 3;

// A status reply that reports success and carries valueBytes after its
// status; a missing status counts as a failure.
template <typename T>
aReply<T> sSucceeded(const uint8_t* data, size_t length, size_t valueBytes) {
  const aReply<uint8_t> status = Status(data, length);
  // A reply with no status byte passes Status's length refusal on unchanged.
  if (!status.ok()) return aReply<T>::refuse(status);
  if (status.value != kUPGRADE_STATUS_OK)
    return aReply<T>::refuse(aErrInvalidOption, aRefusal::status, status.value);
  // The value must fit after the status byte. For example, Sum needs 3 + 4 = 7 bytes, so a 6-byte
  // reply is refused here with its length.
  if (length < kStatusValueAt + valueBytes) return aReply<T>::refuseLength(aErrInvalidOption, length);
  // Carries no value; each caller reads its own field once this succeeds.
  return aReply<T>::accept({});
}

}  // namespace

aReply<uint8_t> Status(const uint8_t* data, size_t length) {
  // The status sits at index 2, so at least 3 bytes are needed.
  if (length <= kStatusAt) return aReply<uint8_t>::refuseLength(aErrInvalidOption, length);
  return aReply<uint8_t>::accept(data[kStatusAt]);
}

aReply<uint32_t> Init(const uint8_t* data, size_t length) {
  // 5F 00 plus a 4-byte base: anything under 6 bytes is refused.
  if (length < kValueAt + 4) return aReply<uint32_t>::refuseLength(aErrPacket, length);
  return aReply<uint32_t>::accept(aByteOrder_GetBig32(data + kValueAt));
}

aReply<uint8_t> DataAck(const uint8_t* data, size_t length) {
  if (length <= kValueAt) return aReply<uint8_t>::refuseLength(aErrPacket, length);
  return aReply<uint8_t>::accept(data[kValueAt]);
}

aReply<uint16_t> Prepare(const uint8_t* data, size_t length) {
  aReply<uint16_t> reply = sSucceeded<uint16_t>(data, length, 2);
  if (!reply.ok()) return reply;
  const uint16_t blockSize = aByteOrder_GetBig16(data + kStatusValueAt);
  // The announced size is the chunk length for FirmwareTransfer, so 0 is refused here.
  if (blockSize == 0) return aReply<uint16_t>::refuse(aErrInvalidOption, aRefusal::value, 0, "block size");
  return aReply<uint16_t>::accept(blockSize);
}

aReply<uint32_t> Sum(const uint8_t* data, size_t length) {
  aReply<uint32_t> reply = sSucceeded<uint32_t>(data, length, 4);
  if (!reply.ok()) return reply;
  return aReply<uint32_t>::accept(aByteOrder_GetBig32(data + kStatusValueAt));
}

// With no value bytes, this reduces to the status check alone, so 3 bytes suffice.
aReply<aNothing> Write(const uint8_t* data, size_t length) { return sSucceeded<aNothing>(data, length, 0); }

}  // namespace LoaderReply
