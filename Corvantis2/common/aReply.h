// The outcome of reading one reply from a device: its value when the reply
// is acceptable, otherwise the error together with what in the reply was
// refused, so that whoever reports the failure can say what was received.
//
// Every reply reader checks the length it was given before it reads a byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvantis2/common/aError.h"

#pragma GCC visibility push(default)  // exported by libcorvantis.so

enum class aRefusal : uint8_t {
  none,
  length,       // rejected: the number of data bytes (too few, or not the one expected)
  status,       // rejected: a status byte other than success
  deviceError,  // rejected: the error code of the device's error reply
  value,        // rejected: the field named by `field`
};

// A reply with nothing to return but its verdict.
struct aNothing {};

// A refused reply's err is what the exchange returns: never aErrNone, except
// for a device error reply whose code is 0, where the device's word stands.
template <typename T>
struct aReply {
  aErr err = aErrNone;
  T value{};
  aRefusal refusal = aRefusal::none;
  uint32_t rejected = 0;
  const char* field = nullptr;  // the refused field, for aRefusal::value

  bool ok() const { return refusal == aRefusal::none; }

  static aReply accept(T value) {
    aReply reply;
    reply.value = value;
    return reply;
  }
  static aReply refuse(aErr err, aRefusal refusal, uint32_t rejected, const char* field = nullptr) {
    aReply reply;
    reply.err = err;
    reply.refusal = refusal;
    reply.rejected = rejected;
    reply.field = field;
    return reply;
  }
  // A reply whose length (data bytes) does not carry what is read from it.
  static aReply refuseLength(aErr err, size_t length) {
    return refuse(err, aRefusal::length, static_cast<uint32_t>(length));
  }
  // The same refusal for a reply of another type (a reader built on another).
  template <typename U>
  static aReply refuse(const aReply<U>& other) {
    return refuse(other.err, other.refusal, other.rejected, other.field);
  }
};

// Says what was refused ("status 0x03", "4 data bytes", "device error 12",
// "block size 0"; "" for an accepted reply) into the buffer; returns it.
const char* aReply_Describe(aRefusal refusal, uint32_t rejected, const char* field, char* buffer,
                            size_t size);

template <typename T>
const char* aReply_Describe(const aReply<T>& reply, char* buffer, size_t size) {
  return aReply_Describe(reply.refusal, reply.rejected, reply.field, buffer, size);
}

#pragma GCC visibility pop
