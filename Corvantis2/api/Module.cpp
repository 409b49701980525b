// Direct queries (data bytes of plain packets to the module address):
//
//   0x49, 0xFF                           -> 0x49, 0xFF, build (32-bit)
//   0x49, 1, command, option, index, fl  -> 0x49, 1, command, option, index, answer
//   0x49, 4, class                       -> 0x49, 4, class, count
//   0x49, 5, class, index                -> 0x49, 5, class, index, count
//   0x49, 6, class, index                -> 0x49, 6, class, index, group
//   23, bytes...                         -> 23, the same bytes (debug echo)
#include "Corvantis2/api/Module.h"

#include "Corvantis2/api/DeviceReplies.h"
#include "Corvantis2/common/aProtocol.h"
#include "Corvantis2/unix/aTime.h"

namespace Vorantix::Corvantis {

namespace {

// Up to four address queries with a 5 ms pause after each failure, so a device that stays not
// ready costs about 20 ms before the error comes back.
constexpr int kAutoNetworkTries = 4;
constexpr uint32_t kAutoNetworkPauseMs = 5;

}  // namespace

// Delegates with auto-networking on, so every successful connect also learns the address.
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool autoNetworking, uint8_t model)
    : link_(std::make_unique<Link>("Link")),
      address_(address),
      autoNetworking_(autoNetworking),
      model_(model) {}

Module::~Module() = default;

aErr Module::connect(linkType type, uint32_t serialNumber) {
  // Only this entry refuses serial number 0; discoverAndConnect hands it to the link unchanged.
  if (serialNumber == 0) return aErrParam;
  return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
  if (!link_) return aErrInitialization;
  const aErr result = link_->discoverAndConnect(type, serialNumber, model_);
  // The address query runs only after the link reports success; a link error comes back as is and
  // address_ stays put.
  return result == aErrNone ? _autoNetwork() : result;
}

aErr Module::connectFromSpec(const linkSpec& spec) {
  if (!link_) return aErrInitialization;
  // Unlike connectThroughLinkModule, an already connected link is an error here rather than
  // success.
  if (link_->isConnected()) return aErrBusy;
  aErr result = link_->setLinkSpecifier(spec);
  if (result == aErrNone) result = link_->connect();
  return result == aErrNone ? _autoNetwork() : result;
}

aErr Module::connectThroughLinkModule(Module* linkModule) {
  if (!link_) return aErrInitialization;
  // Already connected counts as success and nothing below runs, so the specifier, the config and
  // auto-networking all stay as they were.
  if (link_->isConnected()) return aErrNone;
  if (!linkModule || !linkModule->link_) return aErrInitialization;
  linkSpec spec{};
  aErr result = linkModule->getLinkSpecifier(&spec);
  if (result != aErrNone) return result;
  PendarConfig config;
  result = linkModule->getConfig(&config);
  // The config is copied to this module's link before the specifier is set, and a failure in
  // either read returns before anything connects.
  if (result == aErrNone) result = link_->setConfig(config);
  if (result != aErrNone) return result;
  // Through the link module's sharing server, once one serves (it has been
  // given a port); until then the physical link itself is shared.
  if (config.enabled && config.assignedPort != 0) {
    // For instance an enabled config with assignedPort 9000 turns the spec into PENDAR at its
    // networkInterface and port 9000; with port 0 the link module's own specifier is used
    // unchanged.
    spec.type = PENDAR;
    spec.ipAddress = config.networkInterface;
    spec.ipPort = config.assignedPort;
  }
  result = link_->setLinkSpecifier(spec);
  if (result == aErrNone) result = link_->connectThroughLinkModule(*linkModule->link_);
  // _autoNetwork is not called on this path, and clearing the flag keeps a later reconnect from
  // querying the shared link for an address too.
  if (result == aErrNone) autoNetworking_ = false;
  return result;
}

aErr Module::reconnect() {
  if (!link_) return aErrInitialization;
  // Reuses whatever specifier the link already holds; on success the address query runs again.
  const aErr result = link_->connect();
  return result == aErrNone ? _autoNetwork() : result;
}

aErr Module::disconnect() { return link_ ? link_->disconnect() : aErrInitialization; }

bool Module::isConnected() const { return link_ && link_->isConnected(); }

// With no link the status is the fixed value 8, not a link status.
int32_t Module::getStatus() const { return link_ ? link_->getStatus() : 8; }

uint8_t Module::getModuleAddress() const { return address_; }

void Module::setModuleAddress(uint8_t address) { address_ = address; }

aErr Module::getLinkSpecifier(linkSpec* spec) const {
  return link_ ? link_->getLinkSpecifier(spec) : aErrNotReady;
}

aErr Module::getConfig(PendarConfig* config) const {
  if (!link_) return aErrNotReady;
  if (!config) return aErrParam;
  return link_->getConfig(config);
}

aErr Module::setConfig(const PendarConfig& config) { return link_ ? link_->setConfig(config) : aErrNotReady; }

Link* Module::getLink() { return link_.get(); }

void Module::setNetworkingMode(bool autoNetworking) { autoNetworking_ = autoNetworking; }

aErr Module::enablePacketLog(const char* fileName) {
  return link_ ? link_->enablePacketLog(fileName) : aErrConfiguration;
}

aErr Module::disablePacketLog() { return link_ ? link_->disablePacketLog() : aErrConfiguration; }

aErr Module::_autoNetwork() {
  // Off, or without a link, counts as success and leaves address_ unchanged.
  if (!autoNetworking_ || !link_) return aErrNone;
  uint8_t learned = 0;
  aErr result = aErrNotReady;
  // Only aErrNotReady earns another try; success or any other error ends the loop at once.
  for (int attempt = 0; attempt < kAutoNetworkTries && result == aErrNotReady; ++attempt) {
    result = link_->getModuleAddress(&learned);
    // The pause follows every failed try, the last included; three not-ready replies and then an
    // answer of 12 cost 15 ms and set address_ to 12.
    if (result != aErrNone) aTime_MSSleep(kAutoNetworkPauseMs);
  }
  // An answer of 0, or the address already held, leaves address_ alone.
  if (result == aErrNone && learned != 0 && learned != address_) address_ = learned;
  return result;
}

aErr Module::query(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t* replyLength) {
  if (!link_) return aErrInitialization;
  if (!link_->isConnected()) return aErrConnection;
  // request[0] travels as the packet's command and the remaining length - 1 bytes as its data, so
  // length must be at least 1.
  aErr result = link_->sendPacket(address_, request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (result != aErrNone) return result;
  // On entry *replyLength is how many leading request bytes a reply must match, with the request
  // itself as the filter; on return it is the reply's length.
  return link_->receivePacket(address_, request, replyLength, reply);
}

aErr Module::getBuild(uint32_t* build) {
  if (!build) return aErrParam;
  const uint8_t request[] = {cmdSYSTEM_QUERY, kQUERY_BUILD};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 2;  // the reply filter: both request bytes
  const aErr result = query(request, sizeof request, reply, &length);
  if (result != aErrNone) return result;
  // *build is written only when reply::build accepts the reply; otherwise its error is returned
  // and *build is untouched.
  const aReply<uint32_t> got = reply::build(reply, length);
  if (!got.ok()) return got.err;
  *build = got.value;
  return aErrNone;
}

// A system query whose reply repeats the request's first `echoed` bytes and
// adds one answer byte; any other reply is aErrUnknown.
aErr Module::queryAnswer(const uint8_t* request, uint8_t length, uint8_t echoed, uint8_t* answer) {
  uint8_t reply[aPACKET_MAX_DATA];
  // The receive filter is the command byte alone, so the full echo check is left to
  // reply::queryAnswer.
  uint8_t replyLength = 1;
  const aErr result = query(request, length, reply, &replyLength);
  if (result != aErrNone) return result;
  const aReply<uint8_t> got = reply::queryAnswer(reply, replyLength, request, echoed);
  if (!got.ok()) return got.err;
  *answer = got.value;
  return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  const bool getAndSet = (flags & kUEI_GET) && (flags & kUEI_SET);
  // Rejects any bit inside kUEI_OPTION_MASK and get together with set; 0, get alone or set alone
  // pass.
  if ((flags & kUEI_OPTION_MASK) != 0 || getAndSet) return aErrParam;
  // The flags are not repeated in the reply; the answer byte takes their place.
  const uint8_t request[] = {cmdSYSTEM_QUERY, kQUERY_HAS_UEI, command, option, index, flags};
  uint8_t answer = 0;
  const aErr result = queryAnswer(request, sizeof request, 5, &answer);
  // A transport or reply error wins; only a completed query returns the device's answer byte, cast
  // straight to aErr.
  return result != aErrNone ? result : static_cast<aErr>(answer);
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
  // Zeroing first means a failed query leaves *count at 0, since queryAnswer writes the answer
  // only on success.
  if (count) *count = 0;
  if (!count) return aErrParam;
  const uint8_t request[] = {cmdSYSTEM_QUERY, kQUERY_CLASS_QUANTITY, entityClass};
  // All three request bytes must come back ahead of the count byte.
  return queryAnswer(request, sizeof request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t index, uint8_t* count) {
  if (count) *count = 0;
  if (!count) return aErrParam;
  const uint8_t request[] = {cmdSYSTEM_QUERY, kQUERY_SUBCLASS_QUANTITY, entityClass, index};
  // Same shape as classQuantity, with the index as a fourth echoed byte.
  return queryAnswer(request, sizeof request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group) {
  if (group) *group = 0;
  if (!group) return aErrParam;
  const uint8_t request[] = {cmdSYSTEM_QUERY, kQUERY_ENTITY_GROUP, entityClass, index};
  return queryAnswer(request, sizeof request, sizeof request, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
  // A null pointer is accepted only for an empty echo.
  if (length > 0 && !data) return aErrParam;
  if (length > aPACKET_MAX_DATA - 1) return aErrParam;  // the command byte takes one
  if (!link_) return aErrInitialization;
  if (!link_->isConnected()) return aErrConnection;
  // query would take data[0] as the command; here cmdDEBUG is the command and every data byte is
  // payload.
  aErr result = link_->sendPacket(address_, cmdDEBUG, length, data);
  if (result != aErrNone) return result;
  const uint8_t filter[] = {cmdDEBUG};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 1;
  // Only the cmdDEBUG byte is filtered on; reply::debugEcho then judges the echoed bytes against
  // data, and its error is the result.
  result = link_->receivePacket(address_, filter, &replyLength, reply);
  if (result != aErrNone) return result;
  return reply::debugEcho(reply, replyLength, data, length).err;
}

}  // namespace Vorantix::Corvantis
