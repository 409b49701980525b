// Readers of the loader's replies (layouts in UpdaterEntity.h). Each is
// given the reply's data bytes, which the reply filter has matched on
// 5F <option>, checks the length before it reads, and returns the value or
// the error with what it refused (aReply.h), for the log to name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvantis2/common/aReply.h"

namespace LoaderReply {

// INIT: 5F 00 base(4). A shorter reply: aErrPacket.
aReply<uint32_t> Init(const uint8_t* data, size_t length);
// DATA: 5F 01 accepted. The count the loader took; without one, aErrPacket.
aReply<uint8_t> DataAck(const uint8_t* data, size_t length);
// PREPARE: 5F 07 status blockSize(2). A status other than 0, a reply too
// short for the block size, or a block size of 0 (the transfer would send
// empty chunks for ever): aErrInvalidOption.
aReply<uint16_t> Prepare(const uint8_t* data, size_t length);
// SUM: 5F 07 status sum(4). A status other than 0 or no sum: aErrInvalidOption.
aReply<uint32_t> Sum(const uint8_t* data, size_t length);
// WRITE: 5F 07 status. A status other than 0 or none: aErrInvalidOption.
aReply<aNothing> Write(const uint8_t* data, size_t length);
// The status byte of any status reply (5F 07 status ...), whatever it says;
// refused with aErrInvalidOption when absent.
aReply<uint8_t> Status(const uint8_t* data, size_t length);

}  // namespace LoaderReply
