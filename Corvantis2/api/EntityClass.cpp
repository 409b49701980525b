/*
 * Sends get, set and call requests for one entity's options over its module's link, and collects
 * byte replies that span several packets. init must run first, because impl holds the module,
 * class and index that every request header is built from. link() is null until a module is set,
 * so each call returns aErrResource before it touches the module. A request carries the request
 * flag on the index and a get or set flag on the option. The reply is then awaited on the plain
 * option and index, and an error-flagged reply becomes the device's code. Reads try the link's
 * stream cache before they ask the device.
 */
#include "Corvantis2/api/EntityClass.h"

#include <cstring>

#include "Corvantis2/api/Module.h"
#include "Corvantis2/common/aProtocol.h"

namespace Vorantix::Corvantis {

namespace {

// Passed as the option, and as the subindex in status queries, so one key covers all of them for
// this entity.
constexpr uint8_t kAllOptions = 0xFF;  // stream keys: any option (or subindex)

}  // namespace

struct EntityClass::impl {
  EntityClass* owner;
  Module* module = nullptr;
  uint8_t entityClass = 0;
  uint8_t index = 0;

  explicit impl(EntityClass* o) : owner(o) {}

  // This is null until init sets a module, and every caller checks it before header(), which
  // dereferences module.
  Link* link() const { return module ? module->getLink() : nullptr; }

  // With option 3 and kUEI_SET, the option byte is 3|kUEI_SET; the index always carries
  // kUEI_REQUEST.
  uei header(uint8_t option, uint8_t flags) const {
    uei u{};
    u.module = module->getModuleAddress();
    u.command = entityClass;
    u.option = static_cast<uint8_t>(option | flags);
    u.index = static_cast<uint8_t>(index | kUEI_REQUEST);
    return u;
  }

  // Waits for the reply and turns an error reply into the device's code.
  aErr awaitReply(Link* l, uei* u) {
    // receiveUEI fills u from the matching reply; when the reply has the error flag, its byte
    // value is the device's code.
    const aErr result = l->receiveUEI(u->module, u->command, u->option, u->index, u);
    if (result != aErrNone) return result;
    return (u->index & kUEI_ERROR) ? static_cast<aErr>(u->value.byteValue) : aErrNone;
  }

  aErr set(uint8_t option, uei* value, const uint8_t* subindex) {
    Link* l = link();
    if (!l) return aErrResource;
    if (!value) return aErrParam;
    const uei head = header(option, kUEI_SET);
    value->module = head.module;
    value->command = head.command;
    value->option = head.option;
    value->index = head.index;
    // With a subindex, the byte is handed to sendUEI separately from the value.
    aErr result = subindex ? l->sendUEI(*value, *subindex) : l->sendUEI(*value);
    if (result != aErrNone) return result;
    // The reply is matched on the option with the ack flag and on the index without the request
    // flag, so these fields are rewritten after sending.
    value->option = static_cast<uint8_t>(option | kUEI_ACK);
    value->index = index;
    return awaitReply(l, value);
  }
};

EntityClass::EntityClass() : impl_(std::make_unique<impl>(this)) {}
EntityClass::~EntityClass() = default;

void EntityClass::init(Module* module, uint8_t entityClass, uint8_t index) {
  impl_->module = module;
  impl_->entityClass = entityClass;
  impl_->index = index;
}

uint8_t EntityClass::getIndex() const { return impl_->index; }
uint8_t EntityClass::entityClass() const { return impl_->entityClass; }
Module* EntityClass::module() const { return impl_->module; }

aErr EntityClass::getUEI(uint8_t option, uei* value) {
  Link* l = impl_->link();
  if (!l) return aErrResource;
  if (!value) return aErrParam;
  // A byte-typed value passed in carries the subindex for the cache lookup; any other type looks
  // up subindex 0.
  const uint8_t subindex = value->type == typeByte ? value->value.byteValue : 0;
  uint32_t cached = 0;
  const aErr fromCache = l->getStreamValue(impl_->module->getModuleAddress(), impl_->entityClass, option,
                                           impl_->index, subindex, &cached);
  // Only a cached value answers; anything else asks the device.
  if (fromCache == aErrNone || fromCache == aErrStreamStale) {
    // The cached 32-bit value goes into intValue and the type is left as given. A stale value is
    // still returned here, with aErrStreamStale, and no request is sent.
    value->value.intValue = cached;
    return fromCache;
  }
  const uei head = impl_->header(option, kUEI_GET);
  value->module = head.module;
  value->command = head.command;
  value->option = head.option;
  value->index = head.index;
  aErr result = l->sendUEI(*value);
  if (result != aErrNone) return result;
  // The reply is matched on the plain option and index, without the flags the request header
  // carried.
  value->option = option;
  value->index = impl_->index;
  return impl_->awaitReply(l, value);
}

aErr EntityClass::setUEI(uint8_t option, uei* value) { return impl_->set(option, value, nullptr); }

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* value) {
  return impl_->set(option, value, &subindex);
}

aErr EntityClass::callUEI(uint8_t option) {
  uei u{};
  // A void value sends a set with no payload, which is what makes this a call.
  u.type = typeVoid;
  return setUEI(option, &u);
}

namespace {

// The value is cut to the type's width, so 0x1234 given as typeByte becomes 0x34.
uei sScalar(ueiType type, uint32_t value) {
  uei u{};
  u.type = type;
  switch (type) {
    case typeByte: u.value.byteValue = static_cast<uint8_t>(value); break;
    case typeShort: u.value.shortValue = static_cast<uint16_t>(value); break;
    default: u.value.intValue = value; break;
  }
  return u;
}

}  // namespace

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  uei u = sScalar(typeByte, value);
  return setUEI(option, &u);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  uei u = sScalar(typeShort, value);
  return setUEI(option, &u);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  uei u = sScalar(typeInt, value);
  return setUEI(option, &u);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  uei u = sScalar(typeByte, value);
  return setUEI(option, subindex, &u);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  uei u = sScalar(typeShort, value);
  return setUEI(option, subindex, &u);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  uei u = sScalar(typeInt, value);
  return setUEI(option, subindex, &u);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  // A null pointer is accepted only when the length is zero.
  if (!data && length > 0) return aErrParam;
  uei u{};
  u.type = typeBytes;
  u.value.data = const_cast<uint8_t*>(data);  // only read when sending
  u.value.length = length;
  return setUEI(option, &u);
}

template <typename T>
aErr EntityClass::getScalar(uint8_t option, bool withSubindex, uint8_t subindex, T* value) {
  if (!value) return aErrParam;
  uei u{};
  if (withSubindex) {
    u.type = typeByte;
    u.value.byteValue = subindex;
  } else {
    u.type = typeVoid;
  }
  const aErr result = getUEI(option, &u);
  // aErrStreamStale still fills *value and is passed back, so callers can tell that the value came
  // from a stale cache entry.
  if (result != aErrNone && result != aErrStreamStale) return result;
  // The value is read according to the type left in u after getUEI.
  switch (u.type) {
    case typeByte: *value = static_cast<T>(u.value.byteValue); break;
    case typeShort: *value = static_cast<T>(u.value.shortValue); break;
    default: *value = static_cast<T>(u.value.intValue); break;
  }
  return result;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) { return getScalar(option, false, 0, value); }
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) { return getScalar(option, false, 0, value); }
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) { return getScalar(option, false, 0, value); }
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  return getScalar(option, true, subindex, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  return getScalar(option, true, subindex, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  return getScalar(option, true, subindex, value);
}

bool EntityClass::sUEIBytesFilter(const aPacket* packet, void* ref) {
  auto* u = static_cast<uei*>(ref);
  // The packet must come from this module and hold at least the full header.
  if (packet->address != u->module || packet->dataSize < kUEI_HEADER) return false;
  const uint8_t* d = packet->data;
  // The index byte is compared without its flag bits.
  if (d[0] != u->command || d[1] != u->option || (d[2] & kUEI_INDEX_MASK) != u->index) return false;
  if (d[2] & kUEI_ERROR) {
    u->index = d[2];
    // An error reply with no code byte reports code 0.
    u->value.byteValue = packet->dataSize > 3 ? d[3] : 0;
    return true;
  }
  if (packet->dataSize < kUEI_HEADER + 1) return false;  // no sequence byte
  const uint8_t last = d[packet->dataSize - 1];
  // Senders count packets modulo 128.
  if ((last & kUEI_SEQUENCE_MASK) != (u->value.sequence & kUEI_SEQUENCE_MASK)) return false;
  // A packet holding the header, 10 data bytes and the sequence byte yields a chunk of 10.
  const size_t chunk = packet->dataSize - kUEI_HEADER - 1u;
  // A chunk that would run past the buffer is not copied. The packet is still taken, with
  // aErrMemory set as a device error, which ends getUEIBytes.
  if (*u->value.received + chunk > u->value.length) {
    u->index = static_cast<uint8_t>(u->index | kUEI_ERROR);
    u->value.byteValue = aErrMemory;
    return true;
  }
  std::memcpy(u->value.data, d + kUEI_HEADER, chunk);
  // Moving data forward makes the next chunk land right after this one; received is the caller's
  // own counter.
  u->value.data += chunk;
  *u->value.received += chunk;
  // The accepted sequence is stored so that getUEIBytes can expect the next number.
  u->value.sequence = static_cast<uint8_t>(last & kUEI_SEQUENCE_MASK);
  u->value.more = (last & kUEI_MORE) != 0;
  return true;
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
  Link* l = impl_->link();
  if (!l) return aErrResource;
  if (!buffer || !received || capacity == 0) return aErrParam;
  *received = 0;
  uei request = impl_->header(option, kUEI_GET);
  request.type = typeVoid;
  aErr result = l->sendUEI(request);
  if (result != aErrNone) return result;
  uei u{};
  u.module = request.module;
  u.command = impl_->entityClass;
  u.option = option;
  u.index = impl_->index;
  // Not typeBytes: each packet of the reply is awaited 1000 ms, whatever the capacity.
  u.type = typeVoid;
  u.value.data = buffer;
  u.value.length = capacity;
  u.value.received = received;
  // The first reply packet must carry sequence 0 and each later one the next number. The filter
  // compares only the masked bits, so the counter can wrap.
  u.value.sequence = 0;
  u.value.more = false;
  for (;;) {
    result = l->receiveUEI(u.module, u.command, u.option, u.index, &u, sUEIBytesFilter);
    if (result != aErrNone) return result;
    // The error flag comes from the filter, set either by the device's reply or by a buffer
    // overflow.
    if (u.index & kUEI_ERROR) return static_cast<aErr>(u.value.byteValue);
    if (!u.value.more) return aErrNone;
    u.value.sequence = static_cast<uint8_t>(u.value.sequence + 1);
  }
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
  if (!count || unitSize == 0) return aErrParam;
  // 12 bytes with unitSize 4 give 3; 10 bytes give aErrMemory and leave count unchanged.
  if (*count % unitSize != 0) return aErrMemory;
  *count /= unitSize;
  return aErrNone;
}

// Sends nothing and only waits for a packet matching this module, class, option (cut to 8 bits)
// and index. The third argument is ignored.
aErr EntityClass::awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t) {
  Link* l = impl_->link();
  if (!l) return aErrResource;
  if (!value) return aErrParam;
  uei u{};
  u.module = impl_->module->getModuleAddress();
  u.command = impl_->entityClass;
  u.option = static_cast<uint8_t>(option);
  u.index = impl_->index;
  const aErr result = l->receiveUEI(u.module, u.command, u.option, u.index, &u);
  if (result != aErrNone) return result;
  if (u.index & kUEI_ERROR) return static_cast<aErr>(u.value.byteValue);
  *value = u.value.intValue;
  return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
  Link* l = impl_->link();
  if (!l) return aErrResource;
  // Drops packets already queued that match this entity and option.
  return l->dropMatchingUEIPackets(impl_->module->getModuleAddress(), impl_->entityClass, option,
                                   impl_->index);
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* l = impl_->link();
  if (!l) return aErrResource;
  return l->sendPacket(impl_->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* filterBytes, uint8_t* length, uint8_t* out) {
  Link* l = impl_->link();
  if (!l) return aErrResource;
  return l->receivePacket(impl_->module->getModuleAddress(), filterBytes, length, out);
}

aErr EntityClass::setStreamEnabled(uint8_t enable) {
  Link* l = impl_->link();
  if (!l) return aErrResource;
  // kAllOptions switches the stream on or off for every option of this entity at once.
  return l->enableStream(impl_->module->getModuleAddress(), impl_->entityClass, kAllOptions, impl_->index,
                         enable != 0);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback,
                                         void* ref) {
  Link* l = impl_->link();
  if (!l) return aErrResource;
  return l->registerStreamCallback(impl_->module->getModuleAddress(), impl_->entityClass, option,
                                   impl_->index, enable, std::move(callback), ref);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
  Link* l = impl_->link();
  if (!l) return aErrResource;
  return l->getStreamStatus(impl_->module->getModuleAddress(), impl_->entityClass, kAllOptions, impl_->index,
                            kAllOptions, entries, capacity, count);
}

aErr EntityClass::storeCommand(uint8_t option) {
  if (!impl_->link()) return aErrResource;
  // A store-class entity with index 0 on the same module carries the request, and its 32-bit value
  // names this entity's class and index through aProtocol_StoreEntity.
  EntityClass store;
  store.init(impl_->module, cmdSTORE, 0);
  return store.setUEI32(option, aProtocol_StoreEntity(impl_->entityClass, impl_->index));
}

aErr EntityClass::saveEntityToStore() { return storeCommand(kSTORE_SAVE); }
aErr EntityClass::loadEntityFromStore() { return storeCommand(kSTORE_LOAD); }
aErr EntityClass::resetEntityToFactoryDefaults() { return storeCommand(kSTORE_RESET); }

}  // namespace Vorantix::Corvantis
