// A stand-in for one device of the family: construction, start and stop,
// and what tests reach through the public interface. The transports and
// the device side of the protocol are in the files VirtualModuleImpl.h
// names.
#include "sim/vmodule/VirtualModule.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>

#include "sim/vmodule/VirtualModuleImpl.h"

namespace vmodule {

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

VirtualModule::VirtualModule(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.modules.empty()) impl_->options.modules.emplace_back();
  const uint8_t router = impl_->options.modules.front().address;
  for (ModuleIdentity& identity : impl_->options.modules) {
    if (identity.routerAddress == 0) identity.routerAddress = router;
    impl_->states.emplace_back(identity);
    ModuleState& state = impl_->states.back();
    LoaderSettings settings;
    settings.blockSize = impl_->options.loaderBlockSize;
    settings.pooledPackets = (identity.protocolFeatures & LoaderModel::kPooledPacketsFeature) != 0;
    if (!impl_->options.flashOut.empty())
      settings.flashOut = impl_->states.size() == 1
                              ? impl_->options.flashOut
                              : impl_->options.flashOut + "." + std::to_string(identity.address);
    for (const auto& [name, value] : impl_->options.loaderKnobs)
      ApplyLoaderKnob(name, value, &settings, nullptr);
    state.loader = std::make_shared<LoaderModel>(settings);
    for (const auto& [name, value] : impl_->options.loaderKnobs)
      ApplyLoaderKnob(name, value, nullptr, &state.loader->knobs());
    uint32_t& features = state.options[45];
    features = (features & ~LoaderModel::kPooledPacketsFeature) | state.loader->ProtocolFeatures();
  }
  // The modules on the router's bus acknowledge I2C writes to their
  // addresses, as the bus scan expects.
  for (size_t i = 1; i < impl_->states.size(); ++i)
    impl_->states.front().i2c[impl_->states[i].identity.address];
}

VirtualModule::~VirtualModule() { Stop(); }

bool VirtualModule::Start() {
  Impl& m = *impl_;
  m.stopping = false;
  if (m.options.tcpPort >= 0) {
    if (!m.OpenTcp(static_cast<uint16_t>(m.options.tcpPort)) || (m.options.discovery && !m.OpenDiscovery())) {
      Stop();
      return false;
    }
    m.acceptThread = std::thread([&m] { m.AcceptLoop(); });
    if (m.udpFd >= 0) m.discoveryThread = std::thread([&m] { m.DiscoveryLoop(); });
  }
  if (!m.options.ptyLink.empty()) {
    if (!m.OpenPty()) {
      Stop();
      return false;
    }
    m.ptyThread = std::thread([&m] {
      NameThread("vmodPty");
      m.Serve(m.ptyMaster, true, SessionKind::kPty);
    });
  }
  return true;
}

void VirtualModule::Stop() {
  Impl& m = *impl_;
  m.stopping = true;
  if (m.acceptThread.joinable()) m.acceptThread.join();
  if (m.discoveryThread.joinable()) m.discoveryThread.join();
  if (m.ptyThread.joinable()) m.ptyThread.join();
  std::list<Impl::Session> sessions;
  {
    std::lock_guard<std::mutex> guard(m.sessionsLock);
    sessions.swap(m.sessions);
  }
  for (Impl::Session& session : sessions) session.thread.join();
  m.CloseAll();
  {
    std::lock_guard<std::mutex> guard(m.listenerLock);
    m.listenerDownWanted = m.listenerClosed = m.listenerNever = false;
  }
  if (!m.options.flashOut.empty()) {
    std::lock_guard<std::mutex> guard(m.stateLock);
    for (ModuleState& state : m.states) {
      std::string error;
      if (!state.loader->SaveFlash(&error)) std::fprintf(stderr, "vmodule: %s\n", error.c_str());
    }
  }
  m.tcpPort = 0;
}

uint16_t VirtualModule::TcpPort() const { return impl_->tcpPort; }
std::string VirtualModule::PtyPath() const { return impl_->ptyPath; }
void VirtualModule::ResetConnections() { ++impl_->resetGeneration; }

int VirtualModule::OpenChannel() {
  int ends[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  impl_->StartSession(ends[0], "vmodChannel", SessionKind::kChannel);
  return ends[1];
}

void VirtualModule::SetRestartListener(RestartListener listener) {
  std::lock_guard<std::mutex> guard(impl_->restartLock);
  impl_->restartListener = std::move(listener);
}

bool VirtualModule::Restart(uint32_t downMs) { return impl_->Restart(downMs); }
Knobs& VirtualModule::knobs() { return impl_->knobs; }

LoaderModel& VirtualModule::loader(size_t module) {
  std::lock_guard<std::mutex> guard(impl_->stateLock);
  return *impl_->states.at(module).loader;
}

void VirtualModule::SetInterceptor(Interceptor interceptor) {
  std::lock_guard<std::mutex> guard(impl_->testLock);
  impl_->interceptor = std::move(interceptor);
}

std::vector<Packet> VirtualModule::Requests() const {
  std::lock_guard<std::mutex> guard(impl_->testLock);
  return {impl_->requests.begin(), impl_->requests.end()};
}

void VirtualModule::ClearRequests() {
  std::lock_guard<std::mutex> guard(impl_->testLock);
  impl_->requests.clear();
}
const Counters& VirtualModule::counters() const { return impl_->counters; }

bool ParseVersion(const std::string& text, ModuleIdentity* identity) {
  unsigned major = 0, minor = 0, patch = 0;
  char extra = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &extra) != 3) return false;
  if (major > 255 || minor > 255 || patch > 255) return false;
  identity->versionMajor = static_cast<uint8_t>(major);
  identity->versionMinor = static_cast<uint8_t>(minor);
  identity->versionPatch = static_cast<uint8_t>(patch);
  return true;
}

}  // namespace vmodule
