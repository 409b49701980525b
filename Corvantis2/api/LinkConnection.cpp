// Connecting a Link: creating its engine link from the specifier (found by
// discovery or given), waiting for it to run, and destroying it.
#include <cstring>
#include <mutex>

#include "Corvantis2/api/LinkImpl.h"
#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/common/aLinkServer.h"
#include "Corvantis2/unix/aTime.h"

namespace Vorantix::Corvantis {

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

aErr Link::impl::linkCreateHelper(const linkSpec& spec, aLinkRef reference) {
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
    case PENDAR:
    case PENDAR_USB:
    case PENDAR_TCPIP:
    case PENDAR_SERIAL:
      if (!config.enabled) return aErrConfiguration;
      // Through a link module: its client link, with one more use.
      linkId = aLink_CreateClient(spec.ipAddress, spec.ipPort, reference);
      // A server that refused our keys says so, rather than a bare failure.
      if (linkId == 0 && aLink_LastClientError() == aErrPermission) return aErrPermission;
      return aErrNone;
    default: return aErrMode;
  }
  if (linkId != 0 && config.enabled) putBehindServer();
  return aErrNone;
}

void Link::impl::putBehindServer() {
  aLinkRef physical = linkId;
  linkId = aLink_CreateServer(physical, &config.assignedPort, &config.networkInterface, config.localOnly);
  // On success the client link holds the physical link's use.
  if (linkId == 0) aLink_Destroy(&physical);
}

aErr Link::impl::connectHelper(aLinkRef reference) {
  if (!specifier) return aErrConfiguration;
  const aErr created = linkCreateHelper(*specifier, reference);
  if (created != aErrNone) return created;
  if (linkId == 0) return aErrConnection;
  engine = sGetLink(linkId);
  streams.attach(linkId);
  return owner->waitForLink(kLINK_CONNECT_POLLS);
}

void Link::impl::destroyEngineLink() {
  if (linkId == 0) return;
  streams.attach(0);
  // The logger reads by link id; a later connect may get another id.
  if (logger) aLogger_Destroy(&logger);
  engine.reset();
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
  return impl_->connectHelper(other.impl_->linkId);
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
  if (impl_->linkId == 0) return false;
  const int32_t status = impl_->engine ? aLink_GetStatus(*impl_->engine) : aLink_GetStatus(impl_->linkId);
  return status == linkStatusRunning;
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

aErr Link::enablePooledPackets(bool enable) {
  // A sharing server takes one packet per message: pooling is an
  // optimisation a client link goes without.
  if (aLink_IsClient(impl_->linkId)) return aLink_EnablePooledPackets(impl_->linkId, false);
  return aLink_EnablePooledPackets(impl_->linkId, enable);
}

aLinkRef Link::getLinkId() const { return impl_->linkId; }

}  // namespace Vorantix::Corvantis
