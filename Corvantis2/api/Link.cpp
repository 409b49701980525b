// The Link object's lifetime, its stored specifier, configuration and name,
// and the three steps every exchange is made of (LinkImpl.h).
#include <string>

#include "Corvantis2/api/LinkImpl.h"
#include "Corvantis2/common/aProtocol.h"

namespace Vorantix::Corvantis {

namespace {

// Longer names are cut to this many characters.
constexpr size_t kMaxNameLength = 1024;

}  // namespace

// A null name gives an empty name.
Link::impl::impl(Link* o, const char* n)
    : owner(o), name(n ? std::string(n).substr(0, kMaxNameLength) : std::string()) {}

// The connection is checked before the address, so a disconnected link reports aErrConnection for
// any module.
aErr Link::impl::exchangeReady(uint8_t module) const {
  if (!owner->isConnected()) return aErrConnection;
  if (!aProtocol_IsModuleAddress(module)) return aErrPacket;
  return aErrNone;
}

aErr Link::impl::put(uint8_t address, uint8_t length, const uint8_t* data) const {
  // Gives aPacket_InitWithData a valid pointer when there are no data bytes to copy.
  static const uint8_t kNothing = 0;
  aPacket packet;
  if (aPacket_InitWithData(&packet, address, length, length ? data : &kNothing) != aErrNone)
    return aErrResource;
  // The packet goes to the engine when one is set, and otherwise to the link by its id.
  return engine ? aLink_PutPacket(*engine, &packet) : aLink_PutPacket(linkId, &packet);
}

aErr Link::impl::putRun(const aPacket* const* packets, size_t count) const {
  return engine ? aLink_PutPackets(*engine, packets, count) : aLink_PutPackets(linkId, packets, count);
}

// Returns whether a packet passing the filter arrived within timeoutMs. With keep the caller owns
// the packet and must destroy it; without keep it is destroyed here.
bool Link::impl::await(LinkFilter filter, void* ref, uint32_t timeoutMs, aPacket** keep) const {
  aPacket* packet = engine ? aLink_AwaitFirst(*engine, filter, ref, timeoutMs)
                           : aLink_AwaitFirst(linkId, filter, ref, timeoutMs);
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

// Without a specifier, getLinkSpecifier reports aErrNotFound until setLinkSpecifier is called.
Link::Link(const char* name) : impl_(std::make_unique<impl>(this, name)) {}

Link::~Link() {
  // The engine link is torn down before the logger is destroyed.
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
  // The specifier can change only while the link is disconnected; setConfig refuses the same case
  // with aErrMode.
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

// Points into the stored name, so it lives no longer than this Link.
const char* Link::getName() const { return impl_->name.c_str(); }

}  // namespace Vorantix::Corvantis
