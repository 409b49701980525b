// Replies come from the device, which may be anything on the other end of a
// link: every reply reader must refuse what it cannot read and never read
// or point past the bytes it was given.
// Input: byte 0 picks the reader, byte 1 is its parameter (a count asked
// for, a sum expected), the rest is the reply's data bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Corvantis2/api/DeviceReplies.h"
#include "loader/LoaderReplies.h"

namespace {

namespace reply = Vorantix::Corvantis::reply;

const uint8_t* gBegin = nullptr;
const uint8_t* gEnd = nullptr;

void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename T>
void Verdict(const aReply<T>& r) {
  Check(r.ok() == (r.refusal == aRefusal::none));
  // Only a device's own error code may be 0.
  if (!r.ok() && r.refusal != aRefusal::deviceError) Check(r.err != aErrNone);
  char text[12];
  Check(std::strlen(aReply_Describe(r, text, sizeof text)) < sizeof text);
}

void Inside(const reply::Bytes& b) {
  if (b.length == 0) return;
  Check(b.bytes >= gBegin && b.bytes + b.length <= gEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const uint8_t parameter = data[1];
  const size_t length = size - 2;
  // Exactly the bytes received, in a buffer of their own size.
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  std::memcpy(bytes, data + 2, length);
  gBegin = bytes;
  gEnd = bytes + length;
  static const uint8_t kRequest[] = {0x49, 5, 3, 0};
  switch (pick % 20) {
    case 0: Verdict(reply::slotValue(bytes, length)); break;
    case 1: Verdict(reply::slotHandle(bytes, length)); break;
    case 2: Verdict(reply::slotWritten(bytes, length, parameter)); break;
    case 3: {
      const auto r = reply::slotChunk(bytes, length);
      Verdict(r);
      Inside(r.value);
      break;
    }
    case 4: Verdict(reply::slotClosed(bytes, length)); break;
    case 5: {
      const auto r = reply::factoryChunk(bytes, length);
      Verdict(r);
      Inside(r.value.data);
      break;
    }
    case 6: Verdict(reply::factoryWritten(bytes, length)); break;
    case 7: Verdict(reply::factoryEnded(bytes, length)); break;
    case 8: Verdict(reply::build(bytes, length)); break;
    case 9: Verdict(reply::queryAnswer(bytes, length, kRequest, parameter % (sizeof kRequest + 1))); break;
    case 10:
      Verdict(reply::debugEcho(bytes, length, data + 2, parameter < length ? parameter : length));
      break;
    case 11: Verdict(reply::i2cStatus(bytes, length)); break;
    case 12: {
      const auto r = reply::i2cRead(bytes, length, parameter);
      Verdict(r);
      Inside(r.value);
      if (r.ok()) Check(r.value.length <= parameter);
      break;
    }
    case 13: Verdict(reply::i2cWritten(bytes, length, parameter)); break;
    case 14: Verdict(LoaderReply::Init(bytes, length)); break;
    case 15: Verdict(LoaderReply::DataAck(bytes, length)); break;
    case 16: {
      const auto r = LoaderReply::Prepare(bytes, length);
      Verdict(r);
      if (r.ok()) Check(r.value != 0);
      break;
    }
    case 17: Verdict(LoaderReply::Sum(bytes, length)); break;
    case 18: Verdict(LoaderReply::Write(bytes, length)); break;
    default: Verdict(LoaderReply::Status(bytes, length)); break;
  }
  std::free(bytes);
  return 0;
}
