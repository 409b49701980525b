// Readers of the replies the device API takes apart: store slots, factory
// data, the system queries, the debug echo and the I2C bus. Each is given a
// reply's data bytes (the exchange's filter has already matched its first
// bytes), checks the length before it reads, and returns the value or the
// error with what it refused (aReply.h).
//
// A device error reply is refused with the device's own code as the error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvantis2/common/aReply.h"

namespace Vorantix::Corvantis::reply {

// Data carried by a reply: where it starts inside the reply, and how long.
struct Bytes {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
};

// Store slots (cmdSLOT):
//   capacity, size:  4, option, store, slot, value (16-bit)   error: code in byte 4
//   open:            4, option, store, slot, handle           error: code in byte 4
//   read:            4, 6, handle, up to 25 bytes             error: code in byte 3
//   write:           4, 7, handle, 8-bit sum of the chunk     error: code in byte 3
//   close:           4, 8, handle, code
aReply<uint16_t> slotValue(const uint8_t* data, size_t length);
// Refused with aErrMedia: no handle to use.
aReply<uint8_t> slotHandle(const uint8_t* data, size_t length);
// Only a reply of 4 data bytes is judged: its sum must be the chunk's.
aReply<aNothing> slotWritten(const uint8_t* data, size_t length, uint8_t chunkSum);
aReply<Bytes> slotChunk(const uint8_t* data, size_t length);
aReply<aNothing> slotClosed(const uint8_t* data, size_t length);

// Factory data (cmdFACTORY):
//   read:  0x5E, area, up to 26 bytes (28 data bytes: more follow)
//   write: 0x5E, area (exactly 2 data bytes)
//   end:   0x5E, area
// An error reply sets bit 7 of byte 1; byte 2, when present, is the code.
struct FactoryChunk {
  Bytes data;
  bool more = false;
};
aReply<FactoryChunk> factoryChunk(const uint8_t* data, size_t length);
aReply<aNothing> factoryWritten(const uint8_t* data, size_t length);
aReply<aNothing> factoryEnded(const uint8_t* data, size_t length);

// System queries (cmdSYSTEM_QUERY): the build, 0x49, 0xFF, build (32-bit);
// the others repeat the request's first `echoed` bytes and add one answer.
aReply<uint32_t> build(const uint8_t* data, size_t length);
aReply<uint8_t> queryAnswer(const uint8_t* data, size_t length, const uint8_t* request, size_t echoed);
// The debug echo: 23 and the bytes sent, nothing else.
aReply<aNothing> debugEcho(const uint8_t* data, size_t length, const uint8_t* sent, size_t sentLength);

// I2C bus (cmdI2C): 8, index, address, count, status, then count bytes for
// a read. Bit 7 of the status flags a bus error, its code in bits 6-0.
aReply<aNothing> i2cStatus(const uint8_t* data, size_t length);
// A read of `wanted` bytes: the bytes the reply carries (count of them).
aReply<Bytes> i2cRead(const uint8_t* data, size_t length, uint8_t wanted);
// A write of `wanted` bytes: refused with aErrIO when fewer were written.
aReply<aNothing> i2cWritten(const uint8_t* data, size_t length, uint8_t wanted);

}  // namespace Vorantix::Corvantis::reply
