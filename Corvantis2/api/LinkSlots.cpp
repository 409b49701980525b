// The Link's store slot and factory data sub-protocols.
//
// Store slots (cmdSLOT):
//   4, 1, store, slot         -> 4, 1, store, slot, capacity (16-bit)
//   4, 2, store, slot         -> 4, 2, store, slot, size (16-bit)
//   4, 3|4, store, slot       -> 4, 3|4, store, slot, handle     (open to read | write)
//   4, 6, handle              -> 4, 6, handle, up to 25 bytes
//   4, 7, handle, <=25 bytes  -> 4, 7, handle, 8-bit byte sum
//   4, 8, handle              -> 4, 8, handle, error code          (close)
// Error replies set bit 7 of the option byte; the code follows the
// store/slot pair (options 1-4) or the handle (options 6-8).
//
// Factory data (cmdFACTORY):
//   read:  0x5E, area | 0x40 (first) or area -> 0x5E, area, up to 26 bytes
//          (28 data bytes: more follow)
//   write: 0x5E, area | 0x50 (first) or area | 0x10, up to 26 bytes -> 0x5E, area
//   end:   0x5E, 0x20, count (16-bit)                                -> 0x5E, area
// An error reply sets bit 7 of byte 1; byte 2 is the code.
//
// The replies are taken apart by DeviceReplies.
#include <algorithm>
#include <cstring>

#include "Corvantis2/api/DeviceReplies.h"
#include "Corvantis2/api/LinkImpl.h"
#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/common/aProtocol.h"

namespace Vorantix::Corvantis {

namespace {

// Record for sSlotFilter: the option to match (its error form is accepted too), the store and slot
// for the store/slot options, and the handle for the handle options; fields a request does not use
// are left 0.
struct SlotMatch {
  uint8_t option;
  uint8_t store;
  uint8_t slot;
  uint8_t handle;
};

// Record for sFactoryFilter; the filter masks area with kFACTORY_AREA_MASK, so flag bits passed
// along with it are ignored.
struct FactoryMatch {
  uint8_t area;
};

// Sends one slot request and takes its reply: the put's failure, or
// aErrTimeout when nothing came.
aErr sSlotExchange(const Link::impl& link, uint8_t module, const uint8_t* request, uint8_t length,
                   SlotMatch match, uint32_t wait, PacketHolder* reply) {
  const aErr put = link.put(module, length, request);
  if (put != aErrNone) return put;
  // The reply packet goes into the caller's holder and is released when that holder leaves scope;
  // match is a by-value copy, so its address stays valid for the whole wait.
  return link.await(Link::sSlotFilter, &match, wait, &reply->packet) ? aErrNone : aErrTimeout;
}

// Returns the device's handle, or kSLOT_NO_HANDLE on a failed put, a timeout or an error reply;
// callers turn that into aErrMedia, so the device's own code is not passed on.
uint8_t sOpenSlot(const Link::impl& link, uint8_t module, uint8_t store, uint8_t slot, uint8_t option) {
  const uint8_t request[] = {cmdSLOT, option, store, slot};
  PacketHolder reply;
  // Opening waits kLINK_SLOT_OPEN_WAIT_MS (3000 ms) rather than the 1000 ms the other slot
  // requests get.
  if (sSlotExchange(link, module, request, sizeof request, {option, store, slot, 0}, kLINK_SLOT_OPEN_WAIT_MS,
                    &reply) != aErrNone)
    return kSLOT_NO_HANDLE;
  const aReply<uint8_t> handle = reply::slotHandle(reply.packet->data, reply.packet->dataSize);
  return handle.ok() ? handle.value : kSLOT_NO_HANDLE;
}

// Close is matched by handle alone; the result is the error code the device puts in its close
// reply.
aErr sCloseSlot(const Link::impl& link, uint8_t module, uint8_t handle) {
  const uint8_t request[] = {cmdSLOT, kSLOT_CLOSE, handle};
  PacketHolder reply;
  const aErr exchanged = sSlotExchange(link, module, request, sizeof request, {kSLOT_CLOSE, 0, 0, handle},
                                       kLINK_REPLY_WAIT_MS, &reply);
  if (exchanged != aErrNone) return exchanged;
  return reply::slotClosed(reply.packet->data, reply.packet->dataSize).err;
}

// Serves both the capacity and the size query; option picks which, and the reply's 16-bit value is
// widened into *out, which is left untouched on any failure.
aErr sSlotQuery(const Link::impl& link, uint8_t module, uint8_t option, uint8_t store, uint8_t slot,
                size_t* out) {
  if (!out) return aErrParam;
  const uint8_t request[] = {cmdSLOT, option, store, slot};
  PacketHolder reply;
  const aErr exchanged = sSlotExchange(link, module, request, sizeof request, {option, store, slot, 0},
                                       kLINK_REPLY_WAIT_MS, &reply);
  if (exchanged != aErrNone) return exchanged;
  const aReply<uint16_t> value = reply::slotValue(reply.packet->data, reply.packet->dataSize);
  if (!value.ok()) return value.err;
  *out = value.value;
  return aErrNone;
}

// Sum modulo 256, the check value of a write reply: bytes 200 and 100 give 300 - 256 = 44.
uint8_t sByteSum(const uint8_t* bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

// Sends one factory request and takes its reply: aErrResource when the put
// failed, aErrTimeout when nothing came.
aErr sFactoryExchange(const Link::impl& link, uint8_t module, const uint8_t* request, uint8_t length,
                      uint8_t area, PacketHolder* reply) {
  // Unlike sSlotExchange, any put failure is reported as aErrResource rather than passed on.
  if (link.put(module, length, request) != aErrNone) return aErrResource;
  FactoryMatch match{area};
  return link.await(Link::sFactoryFilter, &match, kLINK_REPLY_WAIT_MS, &reply->packet) ? aErrNone
                                                                                       : aErrTimeout;
}

aErr sFactoryEnd(const Link::impl& link, uint8_t module, uint8_t area, size_t count) {
  uint8_t request[] = {cmdFACTORY, kFACTORY_END, 0, 0};
  // The total goes big-endian into bytes 2 and 3, so 300 bytes become 0x01, 0x2C; the cast keeps
  // only the low 16 bits.
  aByteOrder_PutBig16(request + 2, static_cast<uint16_t>(count));
  PacketHolder reply;
  const aErr exchanged = sFactoryExchange(link, module, request, sizeof request, area, &reply);
  if (exchanged != aErrNone) return exchanged;
  return reply::factoryEnded(reply.packet->data, reply.packet->dataSize).err;
}

}  // namespace

// Store slots ------------------------------------------------------------

bool Link::sSlotFilter(const aPacket* packet, void* ref) {
  const auto* m = static_cast<const SlotMatch*>(ref);
  // Replies of three bytes or fewer are refused before bytes 2 and 3 are read.
  if (packet->dataSize <= 3 || packet->data[0] != cmdSLOT) return false;
  const uint8_t option = packet->data[1];
  if (option != m->option && option != (m->option | kSLOT_ERROR)) return false;
  // Options from kSLOT_CAPACITY up to the first handle option echo store and slot in bytes 2 and
  // 3; handle options echo the handle in byte 2; any other option matches nothing.
  if (m->option >= kSLOT_CAPACITY && m->option < kSLOT_FIRST_HANDLE_OPTION)
    return packet->data[2] == m->store && packet->data[3] == m->slot;
  if (m->option >= kSLOT_FIRST_HANDLE_OPTION && m->option <= kSLOT_CLOSE) return packet->data[2] == m->handle;
  return false;
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  return sSlotQuery(*impl_, module, kSLOT_CAPACITY, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  return sSlotQuery(*impl_, module, kSLOT_SIZE, store, slot, size);
}

// Opens the slot for writing, sends the data in pieces, each checked against its byte sum, then
// closes; with length 0 the slot is only opened and closed.
aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (!data) return aErrParam;
  const uint8_t handle = sOpenSlot(*impl_, module, store, slot, kSLOT_OPEN_WRITE);
  if (handle == kSLOT_NO_HANDLE) return aErrMedia;
  aErr result = aErrNone;
  for (size_t at = 0; at < length && result == aErrNone;) {
    // For example, 60 bytes with a chunk of 25 go as 25, 25 and 10.
    const size_t chunk = std::min(kSLOT_CHUNK, length - at);
    uint8_t request[3 + kSLOT_CHUNK] = {cmdSLOT, kSLOT_WRITE, handle};
    std::memcpy(request + 3, data + at, chunk);
    PacketHolder reply;
    // Only 3 + chunk bytes are sent, so the unfilled tail of the request buffer stays off the
    // wire.
    result = sSlotExchange(*impl_, module, request, static_cast<uint8_t>(3 + chunk),
                           {kSLOT_WRITE, 0, 0, handle}, kLINK_REPLY_WAIT_MS, &reply);
    if (result != aErrNone) break;
    result = reply::slotWritten(reply.packet->data, reply.packet->dataSize, sByteSum(data + at, chunk)).err;
    at += chunk;
  }
  // The close is sent whether or not the writes succeeded; a write failure takes precedence over
  // the close result.
  const aErr closed = sCloseSlot(*impl_, module, handle);
  return result != aErrNone ? result : closed;
}

// Reads the slot's size first, then at most min(bufferLength, size) bytes: with size 100 and a
// 40-byte buffer, 40 bytes are copied, *read becomes 40 and aErrOverrun is returned.
aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t bufferLength,
                           size_t* read) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (!buffer || !read) return aErrParam;
  size_t size = 0;
  const aErr sized = sSlotQuery(*impl_, module, kSLOT_SIZE, store, slot, &size);
  if (sized != aErrNone) return sized;
  const uint8_t handle = sOpenSlot(*impl_, module, store, slot, kSLOT_OPEN_READ);
  if (handle == kSLOT_NO_HANDLE) return aErrMedia;
  // A want of 0 (an empty slot or an empty buffer) sends no read request; the slot is still opened
  // and closed.
  const size_t want = std::min(bufferLength, size);
  size_t count = 0;
  aErr result = aErrNone;
  while (count < want) {
    const uint8_t request[] = {cmdSLOT, kSLOT_READ, handle};
    PacketHolder reply;
    result = sSlotExchange(*impl_, module, request, sizeof request, {kSLOT_READ, 0, 0, handle},
                           kLINK_REPLY_WAIT_MS, &reply);
    if (result != aErrNone) break;
    const aReply<reply::Bytes> chunk = reply::slotChunk(reply.packet->data, reply.packet->dataSize);
    if (!chunk.ok()) {
      result = chunk.err;
      break;
    }
    // The last chunk is clipped to the room left in want; the rest of that reply's bytes are
    // dropped.
    const size_t take = std::min(chunk.value.length, want - count);
    std::memcpy(buffer + count, chunk.value.bytes, take);
    count += take;
  }
  // As with writing, the close is always sent, and an earlier read error outranks its result;
  // *read is set only when both succeed.
  const aErr closed = sCloseSlot(*impl_, module, handle);
  if (result != aErrNone) return result;
  if (closed != aErrNone) return closed;
  *read = count;
  return bufferLength < size ? aErrOverrun : aErrNone;
}

// Factory data -----------------------------------------------------------

bool Link::sFactoryFilter(const aPacket* packet, void* ref) {
  const auto* m = static_cast<const FactoryMatch*>(ref);
  const uint8_t area = m->area & kFACTORY_AREA_MASK;
  // At least two data bytes are needed before byte 1 is compared with the area or its error form.
  return packet->dataSize > 1 && packet->data[0] == cmdFACTORY &&
         (packet->data[1] == area || packet->data[1] == (area | kFACTORY_ERROR));
}

// The first request carries kFACTORY_FIRST and later ones the bare area; replies are gathered
// until one reports no more, then the end request reports the total.
aErr Link::getFactoryData(uint8_t module, uint8_t area, uint8_t* buffer, size_t bufferLength, size_t* read) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (!buffer || !read) return aErrParam;
  // Masking strips any flag bits the caller passed, so they cannot be taken for the first or write
  // flags.
  area &= kFACTORY_AREA_MASK;
  size_t count = 0;
  bool first = true;
  bool more = true;
  while (more) {
    const uint8_t request[] = {cmdFACTORY, static_cast<uint8_t>(area | (first ? kFACTORY_FIRST : 0))};
    first = false;
    PacketHolder reply;
    const aErr exchanged = sFactoryExchange(*impl_, module, request, sizeof request, area, &reply);
    if (exchanged != aErrNone) return exchanged;
    // An error reply is judged before its bytes are counted as data.
    const aReply<reply::FactoryChunk> chunk = reply::factoryChunk(reply.packet->data, reply.packet->dataSize);
    if (!chunk.ok()) return chunk.err;
    const reply::Bytes& bytes = chunk.value.data;
    // Checked before copying, so the buffer is never overrun; on aErrOverrun no end request is
    // sent and *read is not set, though earlier chunks remain in the buffer.
    if (count + bytes.length > bufferLength) return aErrOverrun;
    std::memcpy(buffer + count, bytes.bytes, bytes.length);
    count += bytes.length;
    more = chunk.value.more;
  }
  const aErr ended = sFactoryEnd(*impl_, module, area, count);
  if (ended != aErrNone) return ended;
  *read = count;
  return aErrNone;
}

// Sends the data in kFACTORY_CHUNK pieces, each with the write flag and the first one also with
// the first flag, then the end request with the total; with length 0 only the end request,
// counting 0, goes out.
aErr Link::setFactoryData(uint8_t module, uint8_t area, const uint8_t* data, size_t length) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (!data && length > 0) return aErrParam;
  if (length > 0xFFFF) return aErrSize;  // the end request counts in 16 bits
  area &= kFACTORY_AREA_MASK;
  for (size_t at = 0; at < length;) {
    const size_t chunk = std::min(kFACTORY_CHUNK, length - at);
    uint8_t request[2 + kFACTORY_CHUNK] = {
        cmdFACTORY, static_cast<uint8_t>(area | kFACTORY_WRITE | (at == 0 ? kFACTORY_FIRST : 0))};
    std::memcpy(request + 2, data + at, chunk);
    PacketHolder reply;
    const aErr exchanged =
        sFactoryExchange(*impl_, module, request, static_cast<uint8_t>(2 + chunk), area, &reply);
    if (exchanged != aErrNone) return exchanged;
    const aErr written = reply::factoryWritten(reply.packet->data, reply.packet->dataSize).err;
    // Each write reply must report success before the next piece is sent; the first failure ends
    // the transfer without an end request.
    if (written != aErrNone) return written;
    at += chunk;
  }
  // The end request reports the full length, e.g. 300 bytes as 0x01, 0x2C.
  return sFactoryEnd(*impl_, module, area, length);
}

}  // namespace Vorantix::Corvantis
