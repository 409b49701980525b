#include "Corvantis2/api/LinkFilterHub.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Corvantis2/common/aLinkFilter.h"

namespace Vorantix::Corvantis {

namespace {

// Lock order: gHubsLock -> the engine link's filter lock -> Hub::lock.
// The engine's input thread takes the filter lock, then Hub::lock.
struct Hub {
  std::mutex lock;
  std::vector<std::pair<aPacketFilter, void*>> entries;  // guarded by lock
};

std::mutex gHubsLock;
std::map<aLinkRef, std::unique_ptr<Hub>> gHubs;  // guarded by gHubsLock

// On the link's input thread.
bool sDispatch(const aPacket* packet, void* reference) {
  auto* hub = static_cast<Hub*>(reference);
  std::lock_guard<std::mutex> guard(hub->lock);
  bool consumed = false;
  for (const auto& [filter, ref] : hub->entries) consumed = filter(packet, ref) || consumed;
  return consumed;
}

}  // namespace

aErr LinkFilterHub_Add(aLinkRef link, aPacketFilter filter, void* reference) {
  if (!link || !filter) return aErrParam;
  std::lock_guard<std::mutex> hubs(gHubsLock);
  std::unique_ptr<Hub>& hub = gHubs[link];
  if (!hub) hub = std::make_unique<Hub>();
  // Free, or ours already (also after a link reset emptied the slot).
  aErr err = aLink_ReplaceUserPacketFilter(link, nullptr, nullptr, sDispatch, hub.get());
  if (err == aErrBusy) err = aLink_ReplaceUserPacketFilter(link, sDispatch, hub.get(), sDispatch, hub.get());
  std::lock_guard<std::mutex> guard(hub->lock);
  if (err != aErrNone) {
    if (hub->entries.empty()) {
      hub.reset();
      gHubs.erase(link);
    }
    return err;
  }
  for (auto& entry : hub->entries) {
    if (entry.second == reference) {
      entry.first = filter;
      return aErrNone;
    }
  }
  hub->entries.emplace_back(filter, reference);
  return aErrNone;
}

void LinkFilterHub_Remove(aLinkRef link, void* reference) {
  std::lock_guard<std::mutex> hubs(gHubsLock);
  auto found = gHubs.find(link);
  if (found == gHubs.end()) return;
  Hub* hub = found->second.get();
  bool empty = false;
  {
    std::lock_guard<std::mutex> guard(hub->lock);
    std::erase_if(hub->entries, [reference](const auto& entry) { return entry.second == reference; });
    empty = hub->entries.empty();
  }
  if (!empty) return;
  aLink_ReplaceUserPacketFilter(link, sDispatch, hub, nullptr, nullptr);
  gHubs.erase(found);
}

}  // namespace Vorantix::Corvantis
