/*
 * Performs I2C reads, writes and pull-up changes on a module's bus entity. Each call builds the
 * request bytes, sends them through exchange, and hands the reply to the reply readers. exchange
 * sends the first byte as the command and the rest as packet data, then waits for a reply whose
 * first three bytes match the request. The speed stored by setSpeed goes out with every read and
 * write.
 */
#include "Corvantis2/api/I2CClass.h"

#include <cstring>

#include "Corvantis2/api/DeviceReplies.h"

namespace Vorantix::Corvantis {

namespace {

constexpr uint8_t kRequestHeader = 5;  // class, index, address, length, speed

}  // namespace

void I2CClass::init(Module* module, uint8_t index) { EntityClass::init(module, cmdI2C, index); }

aErr I2CClass::exchange(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t* replyLength) {
  // request[0] is the command and is counted in length, so the packet carries length - 1 bytes.
  aErr result = sendPacket(request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (result != aErrNone) return result;
  *replyLength = 3;
  return receivePacket(request, replyLength, reply);
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
  if (length > kI2C_MAX_TRANSFER) return aErrSize;
  if (!buffer && length > 0) return aErrParam;
  // The read bit is set in the address here, while write clears it.
  const uint8_t request[] = {cmdI2C, getIndex(), static_cast<uint8_t>(address | kI2C_READ), length, speed_};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  const aErr result = exchange(request, sizeof request, reply, &replyLength);
  if (result != aErrNone) return result;
  const aReply<reply::Bytes> got = reply::i2cRead(reply, replyLength, length);
  if (!got.ok()) return got.err;
  if (got.value.length) std::memcpy(buffer, got.value.bytes, got.value.length);
  // Received bytes are copied even when there are fewer than asked for: a 4-byte read that returns
  // 2 fills 2 bytes and returns aErrIO.
  return got.value.length == length ? aErrNone : aErrIO;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
  if (length > kI2C_MAX_TRANSFER) return aErrSize;
  if (!data && length > 0) return aErrParam;
  uint8_t request[aPACKET_MAX_DATA] = {cmdI2C, getIndex(), static_cast<uint8_t>(address & ~kI2C_READ), length,
                                       speed_};
  // Data follows the 5 header bytes, so at most 23 bytes fill the 28-byte packet.
  if (length) std::memcpy(request + kRequestHeader, data, length);
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  const aErr result = exchange(request, static_cast<uint8_t>(kRequestHeader + length), reply, &replyLength);
  if (result != aErrNone) return result;
  return reply::i2cWritten(reply, replyLength, length).err;
}

aErr I2CClass::setPullup(uint8_t enable) {
  // Any nonzero enable is sent as 1.
  const uint8_t request[] = {cmdI2C, getIndex(), kI2C_PULLUP, static_cast<uint8_t>(enable ? 1 : 0)};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  const aErr result = exchange(request, sizeof request, reply, &replyLength);
  if (result != aErrNone) return result;
  return reply::i2cStatus(reply, replyLength).err;
}

aErr I2CClass::setSpeed(uint8_t speed) {
  if (speed > kI2C_MAX_SPEED) return aErrParam;
  // The speed is only stored here and takes effect on the next read or write.
  speed_ = speed;
  return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed) const {
  if (!speed) return aErrParam;
  *speed = speed_;
  return aErrNone;
}

}  // namespace Vorantix::Corvantis
