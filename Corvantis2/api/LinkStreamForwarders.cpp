// The Link's stream operations: the table and its worker live in
// LinkStreams; the Link adds the device exchanges (the UEI set that starts
// or stops a stream, the streaming query) and the connection checks.
#include "Corvantis2/api/LinkImpl.h"
#include "Corvantis2/common/aProtocol.h"

namespace Vorantix::Corvantis {

// The lambda is the device exchange that LinkStreams calls after it has updated its table and
// filter, with no lock held. It passes the registration key cut to 32 bits, which keeps module,
// class, option and index and drops the 0xFF subindex. If the device refuses, LinkStreams erases
// the matching entries again.
aErr Link::registerStreamCallback(uint8_t module, uint8_t entityClass, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* ref) {
  // The device is told with a UEI set of class 93 and the acknowledgement awaited.
  StreamDeviceSetter tellDevice = [this](uint8_t mod, uint8_t optionByte, uint32_t value) -> aErr {
    // The request carries kUEI_REQUEST in its index byte and the value as a 32-bit integer.
    uei request{};
    request.module = mod;
    request.command = cmdSTREAM;
    request.option = optionByte;
    request.index = kUEI_REQUEST;
    request.type = typeInt;
    request.value.intValue = value;
    aErr result = sendUEI(request);
    if (result != aErrNone) return result;
    uei reply{};
    reply.module = mod;
    reply.command = cmdSTREAM;
    // The acknowledgement comes back with kUEI_ACK added to the option byte. sUEIFilter compares
    // the option exactly, so this same byte is passed to receiveUEI.
    reply.option = static_cast<uint8_t>(optionByte | kUEI_ACK);
    reply.index = 0;
    // Index 0: sUEIFilter compares the reply's masked index byte with 0.
    result = receiveUEI(mod, cmdSTREAM, reply.option, 0, &reply);
    if (result != aErrNone) return result;
    // On an error reply sUEIFilter stores the raw index byte and the first value byte, which is
    // returned as the error code.
    return (reply.index & kUEI_ERROR) ? static_cast<aErr>(reply.value.byteValue) : aErrNone;
  };
  return impl_->streams.registerStreamCallback(module, entityClass, option, index, enable,
                                               std::move(callback), ref, tellDevice);
}

aErr Link::enableStream(uint8_t module, uint8_t entityClass, uint8_t option, uint8_t index, bool enable) {
  // This takes the same path with an empty callback. The entry still collects sample values for
  // getStreamValue, while queueAsyncCallback skips it.
  return registerStreamCallback(module, entityClass, option, index, enable, StreamCallback{}, nullptr);
}

aErr Link::getStreamValue(uint8_t module, uint8_t entityClass, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
  // There is no connection check here: an unknown key gives aErrNotFound, and a value already read
  // gives aErrStreamStale.
  return impl_->streams.getStreamValue(module, entityClass, option, index, subindex, value);
}

aErr Link::getStreamStatus(uint8_t module, uint8_t entityClass, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity, size_t* count) {
  // LinkStreams expects its caller to check the connection first.
  if (!isConnected()) return aErrConnection;
  return impl_->streams.getStreamStatus(module, entityClass, option, index, subindex, entries, capacity,
                                        count);
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t entityClass, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
  // Pass lock true from outside; false assumes streamMutex is already held.
  return impl_->streams.filterActiveStreamKeys(module, entityClass, option, index, subindex, lock);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (!state) return aErrParam;
  uei request{};
  request.module = module;
  request.command = cmdSTREAM;
  // The query carries the get bit, but the reply is matched on kSTREAM_STREAMING alone.
  request.option = kSTREAM_STREAMING | kUEI_GET;
  request.index = kUEI_REQUEST;
  request.type = typeVoid;
  aErr result = sendUEI(request);
  if (result != aErrNone) return result;
  uei reply{};
  reply.module = module;
  reply.command = cmdSTREAM;
  reply.option = kSTREAM_STREAMING;
  reply.index = 0;
  result = receiveUEI(module, cmdSTREAM, kSTREAM_STREAMING, 0, &reply);
  if (result != aErrNone) return result;
  if (reply.index & kUEI_ERROR) return static_cast<aErr>(reply.value.byteValue);
  // sUEIFilter sets the type from the payload length, so only a one-byte payload is accepted as
  // the streaming state.
  if (reply.type != typeByte) return aErrPacket;
  *state = reply.value.byteValue;
  return aErrNone;
}

// Example: module 6, class 1, option 2, index 3, subindex 0 gives 0x06010203; the subindex
// occupies bits 32-39.
uint64_t Link::createStreamKey(uint8_t module, uint8_t entityClass, uint8_t option, uint8_t index,
                               uint8_t subindex) {
  return LinkStreams::createStreamKey(module, entityClass, option, index, subindex);
}
// Elements 0-4 are module, class, option, index and subindex; any higher element number gives 0.
uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t element) {
  return LinkStreams::getStreamKeyElement(key, element);
}
bool Link::isStreamPacket(const aPacket* packet) { return LinkStreams::isStreamPacket(packet); }
bool Link::isStreamSample(const aPacket* packet) { return LinkStreams::isStreamSample(packet); }
bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type) {
  return LinkStreams::getStreamPacketType(packet, type);
}
bool Link::isSubindexType(STREAM_PACKET type) { return LinkStreams::isSubindexType(type); }
aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
  return LinkStreams::getStreamSample(packet, timestamp, value, subindex);
}
// For 0x0000000500000007 this gives high 5 and low 7.
void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  LinkStreams::getTimestampParts(timestamp, high, low);
}

}  // namespace Vorantix::Corvantis
