#include "Corvantis2/api/Link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "Corvantis2/api/DeviceReplies.h"
#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/common/aLogger.h"
#include "Corvantis2/common/aProtocol.h"
#include "Corvantis2/unix/aFile.h"
#include "Corvantis2/unix/aTime.h"

namespace Vorantix::Corvantis {

struct Link::impl {
  Link* owner;
  aLinkRef linkId = 0;
  aLogger* logger = nullptr;
  PendarConfig config;
  LinkStreams streams;
  std::string name;
  std::unique_ptr<linkSpec> specifier;

  impl(Link* o, const char* n);

  // Connection (LinkConnection.cpp).
  aErr linkCreateHelper(const linkSpec& spec);
  aErr connectHelper();
  void destroyEngineLink();
  aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);

  // What every exchange with a module checks first: a running engine link
  // (aErrConnection) and an even, non-zero module address (aErrPacket).
  aErr exchangeReady(uint8_t module) const;
  // One packet to the engine link, which copies it.
  aErr put(uint8_t address, uint8_t length, const uint8_t* data) const;
  // Waits for a packet the filter accepts; false on timeout. The packet goes
  // to *keep when given, else it is released.
  bool await(LinkFilter filter, void* ref, uint32_t timeoutMs, aPacket** keep = nullptr) const;

  // The packet logger's writer (LinkPacketLog.cpp).
  static void readDebugBuffer(aFile* file, uint32_t id);
};

// Owns one received packet for the length of a scope.
struct PacketHolder {
  aPacket* packet = nullptr;
  PacketHolder() = default;
  PacketHolder(const PacketHolder&) = delete;
  PacketHolder& operator=(const PacketHolder&) = delete;
  ~PacketHolder() { aPacket_Destroy(&packet); }
};

namespace {

constexpr size_t kMaxNameLength = 1024;

}  // namespace

Link::impl::impl(Link* o, const char* n)
    : owner(o), name(n ? std::string(n).substr(0, kMaxNameLength) : std::string()) {}

aErr Link::impl::exchangeReady(uint8_t module) const {
  if (!owner->isConnected()) return aErrConnection;
  if (!aProtocol_IsModuleAddress(module)) return aErrPacket;
  return aErrNone;
}

aErr Link::impl::put(uint8_t address, uint8_t length, const uint8_t* data) const {
  static const uint8_t kNothing = 0;
  aPacket* packet = aPacket_CreateWithData(address, length, length ? data : &kNothing);
  if (!packet) return aErrResource;
  const aErr result = aLink_PutPacket(linkId, packet);
  aPacket_Destroy(&packet);
  return result;
}

bool Link::impl::await(LinkFilter filter, void* ref, uint32_t timeoutMs, aPacket** keep) const {
  aPacket* packet = aLink_AwaitFirst(linkId, filter, ref, timeoutMs);
  if (!packet) return false;
  if (keep) {
    *keep = packet;
  } else {
    aPacket_Destroy(&packet);
  }
  return true;
}

Link::Link(const linkSpec& spec, const char* name) : impl_(std::make_unique<impl>(this, name)) {
  impl_->specifier = std::make_unique<linkSpec>(spec);
}

Link::Link(const char* name) : impl_(std::make_unique<impl>(this, name)) {}

Link::~Link() {
  impl_->destroyEngineLink();
  if (impl_->logger) aLogger_Destroy(&impl_->logger);
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
  if (!spec) return aErrParam;
  if (!impl_->specifier) return aErrNotFound;
  *spec = *impl_->specifier;
  return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
  if (isConnected()) return aErrBusy;
  impl_->specifier = std::make_unique<linkSpec>(spec);
  return aErrNone;
}

aErr Link::getConfig(PendarConfig* config) const {
  if (!config) return aErrParam;
  *config = impl_->config;
  return aErrNone;
}

aErr Link::setConfig(const PendarConfig& config) {
  if (isConnected()) return aErrMode;
  impl_->config = config;
  return aErrNone;
}

const char* Link::getName() const { return impl_->name.c_str(); }

namespace {

constexpr uint32_t kWaitPollMs = 10;

// Serialises every engine-link creation of this class, process-wide.
std::mutex linkCreateHelperSerializer;

std::mutex discoveryLock;
LinkDiscovery discovery{aDiscovery_FindModule, aDiscovery_EnumerateModules};  // guarded by discoveryLock

LinkDiscovery sDiscovery() {
  std::lock_guard<std::mutex> guard(discoveryLock);
  return discovery;
}

bool cbModelCallback(const linkSpec* found, bool* success, void* ref) {
  auto* wanted = static_cast<linkSpec*>(ref);
  if (wanted->model != 0 && wanted->model != found->model) return true;
  std::memcpy(wanted, found, sizeof(linkSpec));
  *success = true;
  return false;
}

}  // namespace

LinkDiscovery Link_SetDiscovery(const LinkDiscovery& replacement) {
  std::lock_guard<std::mutex> guard(discoveryLock);
  const LinkDiscovery previous = discovery;
  discovery = replacement;
  return previous;
}

aErr Link::impl::linkCreateHelper(const linkSpec& spec) {
  std::lock_guard<std::mutex> guard(linkCreateHelperSerializer);
  switch (spec.type) {
    case USB: linkId = aLink_CreateUSB(spec.serialNumber); break;
    case TCPIP: linkId = aLink_CreateTCPIP(spec.serialNumber, spec.ipAddress, spec.ipPort); break;
    case SERIAL: {
      char port[sizeof spec.portName + 1] = {};
      std::memcpy(port, spec.portName, sizeof spec.portName);  // the record need not end in NUL
      linkId = aLink_CreateSerial(spec.serialNumber, port, spec.baudRate);
      break;
    }
    // Client links to a sharing server are not built yet.
    case PENDAR:
    case PENDAR_USB:
    case PENDAR_TCPIP:
    case PENDAR_SERIAL: return aErrConfiguration;
    default: return aErrMode;
  }
  return aErrNone;
}

aErr Link::impl::connectHelper() {
  if (!specifier) return aErrConfiguration;
  const aErr created = linkCreateHelper(*specifier);
  if (created != aErrNone) return created;
  if (linkId == 0) return aErrConnection;
  streams.attach(linkId);
  return owner->waitForLink(kLINK_CONNECT_POLLS);
}

void Link::impl::destroyEngineLink() {
  if (linkId == 0) return;
  streams.attach(0);
  // The logger reads by link id; a later connect may get another id.
  if (logger) aLogger_Destroy(&logger);
  aLink_Destroy(&linkId);
  linkId = 0;
}

aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model) {
  const LinkDiscovery find = sDiscovery();
  linkSpec* found = nullptr;
  if (serialNumber != 0) {
    found = find.findModule(type, serialNumber, config.networkInterface);
  } else {
    linkSpec* wanted = aLinkSpec_Create(type);
    if (!wanted) return aErrMemory;
    wanted->model = model;
    if (find.enumerateModules(type, cbModelCallback, wanted, config.networkInterface) > 0) {
      found = wanted;
    } else {
      aLinkSpec_Destroy(&wanted);
    }
  }
  if (!found) return aErrNotFound;
  (void)owner->setLinkSpecifier(*found);
  aLinkSpec_Destroy(&found);
  return owner->connect();
}

aErr Link::connect() {
  if (impl_->linkId != 0) return aErrConnection;
  return impl_->connectHelper();
}

aErr Link::connectThroughLinkModule(Link& other) {
  if (other.impl_->linkId == 0) return aErrInitialization;
  if (impl_->linkId != 0) return aErrConnection;
  return impl_->connectHelper();
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
  const aErr first = impl_->discoveryAndConnectHelper(type, serialNumber, model);
  // _fallbackHelper: one more try on the other transport family.
  const bool retryable = first == aErrConnection || first == aErrNotFound || first == aErrInitialization;
  const bool family = type == USB || type == TCPIP || isPENDAR(type);
  if (!retryable || !family || !impl_->config.fallback) return first;
  const linkType other = isPENDAR(type) ? USB : PENDAR;
  return impl_->discoveryAndConnectHelper(other, serialNumber, model);
}

aErr Link::waitForLink(uint32_t count) {
  int32_t status = aLink_GetStatus(impl_->linkId);
  switch (status) {
    case linkStatusRunning: return aErrNone;
    case linkStatusStopped:
    case linkStatusStarting:
    case linkStatusSyncing:
      for (uint32_t i = 0; i < count && status != linkStatusRunning; ++i) {
        aTime_MSSleep(kWaitPollMs);
        status = aLink_GetStatus(impl_->linkId);
      }
      return status == linkStatusRunning ? aErrNone : aErrConnection;
    case linkStatusStopping: return aErrBusy;
    case linkStatusNoStream:
    case linkStatusIOError:
    case linkStatusPacketError: return aErrConnection;
    default: return aErrDuplicate;
  }
}

bool Link::isConnected() const {
  return impl_->linkId != 0 && aLink_GetStatus(impl_->linkId) == linkStatusRunning;
}

int32_t Link::getStatus() const { return impl_->linkId ? aLink_GetStatus(impl_->linkId) : 8; }

aErr Link::disconnect() {
  impl_->destroyEngineLink();
  return aErrNone;
}

aErr Link::reset() {
  if (impl_->linkId) aLink_Reset(impl_->linkId);
  return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) { return aLink_EnablePooledPackets(impl_->linkId, enable); }

aLinkRef Link::getLinkId() const { return impl_->linkId; }

// UEI exchange -----------------------------------------------------------

namespace {

constexpr uint8_t kMaxPlainLength = aPACKET_MAX_DATA - 1;  // after the command byte
constexpr size_t kLongSequence = 1000;  // byte sequences above this wait longer for their reply

struct CommandMatch {
  const uint8_t* bytes;
  uint8_t length;
};

}  // namespace

aErr Link::sendUEI(const uei& request) {
  if (const aErr ready = impl_->exchangeReady(request.module); ready != aErrNone) return ready;
  UeiPayload payload;
  if (request.type != typeBytes) {
    if (aUEI_EncodeScalar(request, &payload) != aErrNone) return aErrParam;
    return impl_->put(request.module, payload.length, payload.bytes);
  }
  if (request.value.length > 0 && !request.value.data) return aErrParam;
  aErr result = aErrNone;
  for (size_t n = 0; aUEI_EncodeBytesPacket(request, n, &payload); ++n) {
    result = impl_->put(request.module, payload.length, payload.bytes);
    if (result != aErrNone) break;
  }
  return result;
}

aErr Link::sendUEI(const uei& request, uint8_t subindex) {
  if (const aErr ready = impl_->exchangeReady(request.module); ready != aErrNone) return ready;
  UeiPayload payload;
  if (aUEI_EncodeScalarWithSubindex(request, subindex, &payload) != aErrNone) return aErrParam;
  return impl_->put(request.module, payload.length, payload.bytes);
}

bool Link::sUEIFilter(const aPacket* packet, void* ref) {
  auto* u = static_cast<uei*>(ref);
  if (packet->address != u->module || packet->dataSize < kUEI_HEADER) return false;
  const uint8_t* d = packet->data;
  if (d[0] != u->command || d[1] != u->option || (d[2] & kUEI_INDEX_MASK) != u->index) return false;
  const uint8_t* value = d + kUEI_HEADER;
  if (d[2] & kUEI_ERROR) {
    u->index = d[2];
    u->value.byteValue = packet->dataSize > kUEI_HEADER ? value[0] : 0;
    return true;
  }
  switch (packet->dataSize - kUEI_HEADER) {
    case 0: u->type = typeVoid; break;
    case 1:
      u->type = typeByte;
      u->value.byteValue = value[0];
      break;
    case 2:
      u->type = typeShort;
      u->value.shortValue = aByteOrder_GetBig16(value);
      break;
    case 4:
      u->type = typeInt;
      u->value.intValue = aByteOrder_GetBig32(value);
      break;
    default: break;
  }
  return true;
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply) {
  return receiveUEI(module, command, option, index, reply, sUEIFilter);
}

aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* reply, LinkFilter filter) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (!reply || !filter) return aErrParam;
  const bool longSequence = reply->type == typeBytes && reply->value.length > kLongSequence;
  const uint32_t wait = longSequence ? kLINK_LONG_REPLY_WAIT_MS : kLINK_REPLY_WAIT_MS;
  return impl_->await(filter, reply, wait) ? aErrNone : aErrTimeout;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  uei match{};
  match.module = module;
  match.command = command;
  match.option = option;
  match.index = index;
  aLink_DrainPackets(impl_->linkId, sUEIFilter, &match);
  return aErrNone;
}

// Plain packets ----------------------------------------------------------

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (length > kMaxPlainLength || (length > 0 && !data)) return aErrParam;
  uint8_t bytes[aPACKET_MAX_DATA];
  bytes[0] = command;
  if (length) std::memcpy(bytes + 1, data, length);
  // Callers rely on the reply wait that follows, not on the put.
  (void)impl_->put(module, static_cast<uint8_t>(length + 1), bytes);
  return aErrNone;
}

bool Link::sCommandFilter(const aPacket* packet, void* ref) {
  const auto* m = static_cast<const CommandMatch*>(ref);
  return packet->dataSize >= m->length && std::memcmp(packet->data, m->bytes, m->length) == 0;
}

aErr Link::receivePacket(uint8_t module, const uint8_t* filterBytes, uint8_t* length, uint8_t* out) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (!length || !out || *length > aPACKET_MAX_DATA || (*length > 0 && !filterBytes)) return aErrParam;
  // filterBytes and out may be one buffer.
  uint8_t wanted[aPACKET_MAX_DATA];
  if (*length) std::memcpy(wanted, filterBytes, *length);
  CommandMatch match{wanted, *length};
  PacketHolder got;
  if (!impl_->await(sCommandFilter, &match, kLINK_REPLY_WAIT_MS, &got.packet)) return aErrTimeout;
  *length = got.packet->dataSize;
  std::memcpy(out, got.packet->data, got.packet->dataSize);
  return aErrNone;
}

// Address query ----------------------------------------------------------

bool Link::MatchMagic(const aPacket* packet, void*) { return packet->dataSize == 0; }

aErr Link::getModuleAddress(uint8_t* address) {
  if (!address) return aErrParam;
  *address = 0;
  if (!isConnected()) return aErrNotReady;
  if (impl_->put(cmdADDRESSQUERY, 0, nullptr) != aErrNone) return aErrNotReady;
  PacketHolder got;
  if (!impl_->await(MatchMagic, nullptr, kLINK_REPLY_WAIT_MS, &got.packet)) return aErrNotReady;
  *address = got.packet->address;
  return aErrNone;
}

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

namespace {

struct SlotMatch {
  uint8_t option;
  uint8_t store;
  uint8_t slot;
  uint8_t handle;
};

struct FactoryMatch {
  uint8_t area;
};

// Sends one slot request and takes its reply: the put's failure, or
// aErrTimeout when nothing came.
aErr sSlotExchange(const Link::impl& link, uint8_t module, const uint8_t* request, uint8_t length,
                   SlotMatch match, uint32_t wait, PacketHolder* reply) {
  const aErr put = link.put(module, length, request);
  if (put != aErrNone) return put;
  return link.await(Link::sSlotFilter, &match, wait, &reply->packet) ? aErrNone : aErrTimeout;
}

uint8_t sOpenSlot(const Link::impl& link, uint8_t module, uint8_t store, uint8_t slot, uint8_t option) {
  const uint8_t request[] = {cmdSLOT, option, store, slot};
  PacketHolder reply;
  if (sSlotExchange(link, module, request, sizeof request, {option, store, slot, 0}, kLINK_SLOT_OPEN_WAIT_MS,
                    &reply) != aErrNone)
    return kSLOT_NO_HANDLE;
  const aReply<uint8_t> handle = reply::slotHandle(reply.packet->data, reply.packet->dataSize);
  return handle.ok() ? handle.value : kSLOT_NO_HANDLE;
}

aErr sCloseSlot(const Link::impl& link, uint8_t module, uint8_t handle) {
  const uint8_t request[] = {cmdSLOT, kSLOT_CLOSE, handle};
  PacketHolder reply;
  const aErr exchanged = sSlotExchange(link, module, request, sizeof request, {kSLOT_CLOSE, 0, 0, handle},
                                       kLINK_REPLY_WAIT_MS, &reply);
  if (exchanged != aErrNone) return exchanged;
  return reply::slotClosed(reply.packet->data, reply.packet->dataSize).err;
}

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

uint8_t sByteSum(const uint8_t* bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

// Sends one factory request and takes its reply: aErrResource when the put
// failed, aErrTimeout when nothing came.
aErr sFactoryExchange(const Link::impl& link, uint8_t module, const uint8_t* request, uint8_t length,
                      uint8_t area, PacketHolder* reply) {
  if (link.put(module, length, request) != aErrNone) return aErrResource;
  FactoryMatch match{area};
  return link.await(Link::sFactoryFilter, &match, kLINK_REPLY_WAIT_MS, &reply->packet) ? aErrNone
                                                                                       : aErrTimeout;
}

aErr sFactoryEnd(const Link::impl& link, uint8_t module, uint8_t area, size_t count) {
  uint8_t request[] = {cmdFACTORY, kFACTORY_END, 0, 0};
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
  if (packet->dataSize <= 3 || packet->data[0] != cmdSLOT) return false;
  const uint8_t option = packet->data[1];
  if (option != m->option && option != (m->option | kSLOT_ERROR)) return false;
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

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (!data) return aErrParam;
  const uint8_t handle = sOpenSlot(*impl_, module, store, slot, kSLOT_OPEN_WRITE);
  if (handle == kSLOT_NO_HANDLE) return aErrMedia;
  aErr result = aErrNone;
  for (size_t at = 0; at < length && result == aErrNone;) {
    const size_t chunk = std::min(kSLOT_CHUNK, length - at);
    uint8_t request[3 + kSLOT_CHUNK] = {cmdSLOT, kSLOT_WRITE, handle};
    std::memcpy(request + 3, data + at, chunk);
    PacketHolder reply;
    result = sSlotExchange(*impl_, module, request, static_cast<uint8_t>(3 + chunk),
                           {kSLOT_WRITE, 0, 0, handle}, kLINK_REPLY_WAIT_MS, &reply);
    if (result != aErrNone) break;
    result = reply::slotWritten(reply.packet->data, reply.packet->dataSize, sByteSum(data + at, chunk)).err;
    at += chunk;
  }
  const aErr closed = sCloseSlot(*impl_, module, handle);
  return result != aErrNone ? result : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t bufferLength,
                           size_t* read) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (!buffer || !read) return aErrParam;
  size_t size = 0;
  const aErr sized = sSlotQuery(*impl_, module, kSLOT_SIZE, store, slot, &size);
  if (sized != aErrNone) return sized;
  const uint8_t handle = sOpenSlot(*impl_, module, store, slot, kSLOT_OPEN_READ);
  if (handle == kSLOT_NO_HANDLE) return aErrMedia;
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
    const size_t take = std::min(chunk.value.length, want - count);
    std::memcpy(buffer + count, chunk.value.bytes, take);
    count += take;
  }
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
  return packet->dataSize > 1 && packet->data[0] == cmdFACTORY &&
         (packet->data[1] == area || packet->data[1] == (area | kFACTORY_ERROR));
}

aErr Link::getFactoryData(uint8_t module, uint8_t area, uint8_t* buffer, size_t bufferLength, size_t* read) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (!buffer || !read) return aErrParam;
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
    if (written != aErrNone) return written;
    at += chunk;
  }
  return sFactoryEnd(*impl_, module, area, length);
}

// Packet log -------------------------------------------------------------

namespace {

constexpr uint32_t kLogEntryMax = 64;
constexpr uint32_t kLogIdleMs = 5;

}  // namespace

void Link::impl::readDebugBuffer(aFile* file, uint32_t id) {
  uint8_t type = 0;
  uint8_t entry[kLogEntryMax + 1] = {};
  uint32_t length = kLogEntryMax;
  if (aLink_PacketDebug_Read(id, &type, &length, entry) != aErrNone) {
    aTime_MSSleep(kLogIdleMs);
    return;
  }
  length = std::min(length, kLogEntryMax);
  std::string line = std::to_string(length) + (type == aLINK_LOG_WRITTEN ? " > " : " < ");
  char hex[8];
  for (uint32_t i = 0; i < length; ++i) {
    if (type == aLINK_LOG_MARKER) {
      line.push_back(static_cast<char>(entry[i]));
    } else {
      std::snprintf(hex, sizeof hex, "0x%X ", entry[i]);
      line += hex;
    }
  }
  line += "\r\n";
  size_t written = 0;
  aFile_Write(file, line.data(), line.size(), &written);
}

aErr Link::enablePacketLog(const char* fileName) {
  if (impl_->linkId == 0) return aErrConfiguration;
  if (!fileName) return aErrParam;
  aErr result = aLink_PacketDebug_Enable(impl_->linkId);
  if (result != aErrNone) return result;
  if (!impl_->logger) {
    impl_->logger = aLogger_Create(impl_->linkId, impl::readDebugBuffer, fileName);
    if (!impl_->logger) return aErrResource;
  }
  result = aLogger_Enable(impl_->logger);
  if (result == aErrNone) {
    static const uint8_t kStart[] = "START";
    aLink_PacketDebug_Write(impl_->linkId, aLINK_LOG_MARKER, sizeof kStart, kStart);
  }
  return result;
}

aErr Link::disablePacketLog() {
  if (impl_->linkId == 0) return aErrConfiguration;
  aLink_PacketDebug_Disable(impl_->linkId);
  return impl_->logger ? aLogger_Disable(impl_->logger) : aErrNone;
}

// Streams ----------------------------------------------------------------

aErr Link::registerStreamCallback(uint8_t module, uint8_t entityClass, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* ref) {
  // The device is told with a UEI set of class 93 and the acknowledgement awaited.
  StreamDeviceSetter tellDevice = [this](uint8_t mod, uint8_t optionByte, uint32_t value) -> aErr {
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
    reply.option = static_cast<uint8_t>(optionByte | kUEI_ACK);
    reply.index = 0;
    result = receiveUEI(mod, cmdSTREAM, reply.option, 0, &reply);
    if (result != aErrNone) return result;
    return (reply.index & kUEI_ERROR) ? static_cast<aErr>(reply.value.byteValue) : aErrNone;
  };
  return impl_->streams.registerStreamCallback(module, entityClass, option, index, enable,
                                               std::move(callback), ref, tellDevice);
}

aErr Link::enableStream(uint8_t module, uint8_t entityClass, uint8_t option, uint8_t index, bool enable) {
  return registerStreamCallback(module, entityClass, option, index, enable, StreamCallback{}, nullptr);
}

aErr Link::getStreamValue(uint8_t module, uint8_t entityClass, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
  return impl_->streams.getStreamValue(module, entityClass, option, index, subindex, value);
}

aErr Link::getStreamStatus(uint8_t module, uint8_t entityClass, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity, size_t* count) {
  if (!isConnected()) return aErrConnection;
  return impl_->streams.getStreamStatus(module, entityClass, option, index, subindex, entries, capacity,
                                        count);
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t entityClass, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
  return impl_->streams.filterActiveStreamKeys(module, entityClass, option, index, subindex, lock);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (!state) return aErrParam;
  uei request{};
  request.module = module;
  request.command = cmdSTREAM;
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
  if (reply.type != typeByte) return aErrPacket;
  *state = reply.value.byteValue;
  return aErrNone;
}

uint64_t Link::createStreamKey(uint8_t module, uint8_t entityClass, uint8_t option, uint8_t index,
                               uint8_t subindex) {
  return LinkStreams::createStreamKey(module, entityClass, option, index, subindex);
}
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
void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  LinkStreams::getTimestampParts(timestamp, high, low);
}

}  // namespace Vorantix::Corvantis
