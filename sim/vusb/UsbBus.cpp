// Device models behind umockdev's emulated usbfs and hidraw nodes.
//
// libusb talks to a usbfs node with ioctls; each device's handler answers them:
//   GET_CAPABILITIES  bulk continuation, no packet size limit, zero packet
//                     and scatter-gather, so every transfer is one URB
//   SUBMITURB         control: the standard requests of USB 2.0 chapter 9
//                     (GET_STATUS, GET_CONFIGURATION, GET_INTERFACE,
//                     GET_DESCRIPTOR, the no-data SET/CLEAR requests), the
//                     HID class descriptors and the root hub's class
//                     requests; anything else stalls. Bulk OUT (bytes go to
//                     the module's channel at once); bulk IN (queued until
//                     the module has bytes)
//   REAPURBNDELAY     a finished URB, or EAGAIN after a short pause (the
//                     node is a plain file, so libusb's poll always wakes:
//                     the pause keeps it from spinning)
//   DISCARDURB        a timed-out IN transfer comes back with -ENOENT
//   CLAIMINTERFACE... accepted (or refused as busy, as is an interface a
//                     kernel driver or another open handle holds);
//                     GETDRIVER: the bound driver
// Module devices: one configuration, one interface with a bulk IN (0x81)
// and a bulk OUT (0x02) endpoint; strings 1 maker, 2 product, 3 serial.
//
// A HID device's hidraw node is a pseudo-terminal whose input holds one byte
// per queued input report, so that poll() on it (hid_read_timeout) wakes
// exactly when a report waits. Its reads, writes and ioctls come to the
// device's hidraw handler; a read hands over one whole report and takes one
// byte off the terminal through the bus's own end of it.
#include "sim/vusb/UsbBus.h"

#include <fcntl.h>
#include <glib.h>
#include <link.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vusb {

namespace {

constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;
constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";
constexpr const char* kHostController = "/devices/pci0000:00/0000:00:14.0";
constexpr int kRootHubPorts = 15;
constexpr unsigned kUsbDeviceMajor = 189;
// A string descriptor's length is one byte: at most 126 UTF-16 units.
constexpr size_t kMaxStringChars = 126;
// hidraw's limits: descriptor size, the largest report written, and how
// many input reports wait for a reader before new ones are dropped.
constexpr size_t kHidMaxDescriptor = HID_MAX_DESCRIPTOR_SIZE;
constexpr size_t kHidMaxReport = 16384;
constexpr size_t kHidQueueDepth = 64;

// Standard requests (bmRequestType << 8 | bRequest).
enum : uint16_t {
  kGetDeviceStatus = 0x8000,
  kGetInterfaceStatus = 0x8100,
  kGetEndpointStatus = 0x8200,
  kGetConfiguration = 0x8008,
  kGetDescriptor = 0x8006,
  kGetInterfaceDescriptor = 0x8106,
  kGetInterface = 0x810A,
  kClearDeviceFeature = 0x0001,
  kClearEndpointFeature = 0x0201,
  kSetDeviceFeature = 0x0003,
  kSetEndpointFeature = 0x0203,
  kSetConfiguration = 0x0009,
  kSetInterface = 0x010B,
  kGetHubStatus = 0xA000,
  kGetHubDescriptor = 0xA006,
  kGetPortStatus = 0xA300,
};

enum DescriptorType : uint8_t {
  kDeviceType = 1,
  kConfigurationType = 2,
  kStringType = 3,
  kQualifierType = 6,
  kOtherSpeedType = 7,
  kHidType = 0x21,
  kReportType = 0x22,
  kHubType = 0x29,
};

using Bytes = std::vector<uint8_t>;

enum class Kind { Module, Hid, RootHub };

struct Endpoint {
  uint8_t address;
  uint8_t attributes;  // 2 bulk, 3 interrupt
  uint16_t maxPacket;
  uint8_t interval;
};

// What a device shows of itself, in its descriptors and in sysfs.
struct Look {
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t bcdDevice = 0x0100;
  uint8_t deviceClass = 0;
  uint8_t deviceProtocol = 0;
  uint8_t attributes = 0x80;  // bus-powered
  uint8_t maxPower = 50;      // in 2 mA units
  bool highSpeed = true;
  std::string manufacturer, productName, serial;  // empty: no string
  uint8_t interfaceClass = 0xFF, interfaceSubClass = 0, interfaceProtocol = 0;
  std::string driver;     // the kernel driver holding the interface; empty: none
  Bytes classDescriptor;  // between the interface and its endpoints (HID)
  std::vector<Endpoint> endpoints;
};

void PutLittle16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

uint8_t StringIndex(const std::string& text, uint8_t index) { return text.empty() ? 0 : index; }

Bytes DeviceDescriptor(const Look& look) {
  Bytes d{18, kDeviceType};
  PutLittle16(d, 0x0200);
  d.insert(d.end(), {look.deviceClass, 0, look.deviceProtocol, 64});
  PutLittle16(d, look.vendor);
  PutLittle16(d, look.product);
  PutLittle16(d, look.bcdDevice);
  d.insert(d.end(),
           {StringIndex(look.manufacturer, kManufacturerIndex), StringIndex(look.productName, kProductIndex),
            StringIndex(look.serial, kSerialIndex), 1});
  return d;
}

// The device descriptor's fields as the other speed would have them.
Bytes QualifierDescriptor(const Look& look) {
  Bytes d{10, kQualifierType};
  PutLittle16(d, 0x0200);
  d.insert(d.end(), {look.deviceClass, 0, look.deviceProtocol, 64, 1, 0});
  return d;
}

// The configuration at this speed, or (otherSpeed) as the device would
// run it at full speed: bulk packets of 64 bytes, intervals in frames.
Bytes ConfigDescriptor(const Look& look, bool otherSpeed = false) {
  Bytes d{
      9, otherSpeed ? kOtherSpeedType : kConfigurationType, 0, 0, 1, 1, 0, look.attributes, look.maxPower};
  d.insert(d.end(), {9, 4, 0, 0, static_cast<uint8_t>(look.endpoints.size()), look.interfaceClass,
                     look.interfaceSubClass, look.interfaceProtocol, 0});
  d.insert(d.end(), look.classDescriptor.begin(), look.classDescriptor.end());
  for (const Endpoint& e : look.endpoints) {
    uint16_t maxPacket = e.maxPacket;
    uint8_t interval = e.interval;
    if (otherSpeed) {
      maxPacket = std::min<uint16_t>(maxPacket, 64);
      if (e.attributes == 3) interval = static_cast<uint8_t>(std::clamp((1 << (interval - 1)) / 8, 1, 255));
    }
    d.insert(d.end(), {7, 5, e.address, e.attributes});
    PutLittle16(d, maxPacket);
    d.push_back(interval);
  }
  d[2] = static_cast<uint8_t>(d.size());
  d[3] = static_cast<uint8_t>(d.size() >> 8);
  return d;
}

Bytes StringDescriptor(const std::string& text) {
  const size_t chars = std::min(text.size(), kMaxStringChars);
  Bytes d{static_cast<uint8_t>(2 + 2 * chars), kStringType};
  for (size_t i = 0; i < chars; ++i) {
    d.push_back(static_cast<uint8_t>(text[i]));
    d.push_back(0);
  }
  return d;
}

Bytes HubDescriptor() {
  const int maskBytes = (kRootHubPorts + 1 + 7) / 8;
  Bytes d{static_cast<uint8_t>(7 + 2 * maskBytes), kHubType, kRootHubPorts};
  PutLittle16(d, 0x000A);  // ports powered and over-current protected one by one
  d.insert(d.end(), {10, 0});
  d.insert(d.end(), static_cast<size_t>(maskBytes), 0x00);  // DeviceRemovable
  d.insert(d.end(), static_cast<size_t>(maskBytes), 0xFF);  // PortPwrCtrlMask
  return d;
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Text from the test's specs goes into one-line record fields: no control
// characters or backslashes (escapes there), one line at most.
std::string RecordText(const std::string& text) {
  std::string out = text.substr(0, kMaxStringChars);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') c = '?';
  return out;
}

// A sysfs attribute whose value ends with a newline, as the kernel's do.
std::string Attribute(const std::string& name, const std::string& value) {
  return "A: " + name + "=" + value + "\\n\n";
}

std::string EndpointAttributes(const Endpoint& e, bool highSpeed) {
  const std::string dir = Format("ep_%02x/", e.address);
  unsigned us = 0;  // the kernel's reading of bInterval
  if (e.attributes == 3) us = highSpeed ? (1u << (e.interval - 1)) * 125 : e.interval * 1000u;
  return Attribute(dir + "bLength", "07") + Attribute(dir + "bEndpointAddress", Format("%02x", e.address)) +
         Attribute(dir + "bmAttributes", Format("%02x", e.attributes)) +
         Attribute(dir + "bInterval", Format("%02x", e.interval)) +
         Attribute(dir + "wMaxPacketSize", Format("%04x", e.maxPacket)) +
         Attribute(dir + "direction", (e.address & 0x80) ? "in" : "out") +
         Attribute(dir + "type", e.attributes == 3 ? "Interrupt" : "Bulk") +
         Attribute(dir + "interval", us % 1000 ? Format("%uus", us) : Format("%ums", us / 1000));
}

// A sysfs link from the device at `path` to `target` (both under /sys).
std::string SysLink(const std::string& name, const std::string& path, const std::string& target) {
  std::string up;
  for (char c : path)
    if (c == '/') up += "../";
  return "L: " + name + "=" + up + target + "\n";
}

// What usbhid names a device: maker and product, else its identifiers.
std::string HidName(const HidSpec& spec) {
  std::string name = spec.manufacturer;
  if (!spec.productName.empty()) name += (name.empty() ? "" : " ") + spec.productName;
  return name.empty() ? Format("HID %04x:%04x", spec.vendor, spec.product) : name;
}

// Where usbhid says the device is: controller, port, interface.
std::string HidPhys(const std::string& port) { return "usb-0000:00:14.0-" + port + "/input0"; }

usbdevfs_urb* Urb(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

void Complete(UMockdevIoctlClient* client, long result, int error = 0) {
  umockdev_ioctl_client_complete(client, result, error);
}

}  // namespace

struct Device;

// One stay of a device on the bus. Handles opened during an earlier stay
// stay dead (ENODEV) after a re-plug, as on a real bus.
struct Plugging : HidInput {
  Device* device = nullptr;
  uint32_t generation = 0;
  std::string devNode;
  UMockdevIoctlBase* handler = nullptr;  // stays attached: old handles must keep failing

  // The URBs of one open handle: each reaps only its own, as from usbfs.
  struct Urbs {
    std::deque<UMockdevIoctlData*> pendingIn;  // submitted IN URBs waiting for bytes
    std::deque<UMockdevIoctlData*> finished;   // ready to be reaped
  };
  std::map<UMockdevIoctlClient*, Urbs> handles;  // the clients are referenced
  // The handle holding the module interface, as usbfs lets only one hold
  // it: another program's claim is refused until it is released or the
  // holder closes its handle.
  UMockdevIoctlClient* claimant = nullptr;

  bool ClaimedByAnother(UMockdevIoctlClient* client) {
    UrbsOf(client);  // forgets handles closed since
    return claimant && claimant != client && handles.count(claimant);
  }

  // The URBs of `client`, after dropping those of handles since closed
  // (their client would otherwise live on, and its address with it).
  Urbs& UrbsOf(UMockdevIoctlClient* client) {
    for (auto at = handles.begin(); at != handles.end();) {
      if (at->first != client && !umockdev_ioctl_client_get_connected(at->first))
        at = Forget(at);
      else
        ++at;
    }
    auto [at, added] = handles.try_emplace(client);
    if (added) g_object_ref(client);
    return at->second;
  }

  std::map<UMockdevIoctlClient*, Urbs>::iterator Forget(std::map<UMockdevIoctlClient*, Urbs>::iterator at) {
    for (auto* list : {&at->second.pendingIn, &at->second.finished})
      for (UMockdevIoctlData* urb : *list) umockdev_ioctl_data_unref(urb);
    g_object_unref(at->first);
    return handles.erase(at);
  }

  // HID devices: the hidraw node and the terminal behind it (the bus's own
  // ends; closed when the stay ends, which the host's poll sees as a hang-up).
  std::string hidrawNode;
  UMockdevIoctlBase* hidrawHandler = nullptr;
  int ptyMaster = -1;
  int ptySlave = -1;
  std::deque<Bytes> reports;                     // one byte each waits on the terminal
  std::deque<UMockdevIoctlClient*> parkedReads;  // reads waiting for a report (referenced)

  // Runs on any thread; takes the device's lock.
  void Queue(Bytes report) override;

  ~Plugging() override {
    while (!handles.empty()) Forget(handles.begin());
    for (UMockdevIoctlClient* client : parkedReads) g_object_unref(client);
    for (int fd : {ptyMaster, ptySlave})
      if (fd >= 0) close(fd);
  }
};

struct Device {
  int id = 0;
  Kind kind = Kind::Module;
  DeviceSpec spec;  // guarded by lock
  HidSpec hid;      // HID devices; never changes
  std::shared_ptr<HidModel> hidModel;
  vmodule::VirtualModule* module = nullptr;
  std::unique_ptr<vmodule::VirtualModule> owned;
  DeviceKnobs knobs;
  DeviceCounters counters;

  mutable std::mutex lock;  // guards everything below
  bool present = false;
  uint32_t generation = 0;
  std::vector<std::unique_ptr<Plugging>> pluggings;  // live as long as the device
  std::vector<std::string> records;                  // sysfs paths of this stay, parents first
  std::string sysPath;
  std::string devNode;
  uint8_t configuration = 1;
  int channel = -1;  // host end of the module's channel
  std::vector<size_t> outTransfers;

  bool Live(const Plugging& p) const { return present && p.generation == generation; }

  // Caller holds lock.
  Look LookNow() const {
    Look look;
    switch (kind) {
      case Kind::Module:
        look.vendor = spec.vendor;
        look.product = spec.product;
        look.highSpeed = spec.maxPacket > 64;
        look.manufacturer = "Vorantix";
        look.productName = "Corvantis module";
        look.serial = spec.serial;
        if (spec.dataInterface) {
          look.interfaceSubClass = 0x88;
          look.interfaceProtocol = 0x10;
        }
        look.endpoints = {{kEndpointIn, 2, spec.maxPacket, 0}, {kEndpointOut, 2, spec.maxPacket, 0}};
        break;
      case Kind::Hid: {
        look.vendor = hid.vendor;
        look.product = hid.product;
        look.highSpeed = hid.highSpeed;
        look.manufacturer = hid.manufacturer;
        look.productName = hid.productName;
        look.serial = hid.serial;
        look.interfaceClass = 3;
        look.driver = "usbhid";
        // HID 1.11, no country, one report descriptor of this length.
        look.classDescriptor = {9, kHidType, 0x11, 0x01, 0, 1, kReportType};
        PutLittle16(look.classDescriptor, static_cast<uint16_t>(hid.reportDescriptor.size()));
        const uint8_t interval = hid.highSpeed ? 4 : 1;  // 1 ms either way
        look.endpoints = {{kEndpointIn, 3, 64, interval}, {kEndpointOut, 3, 64, interval}};
        break;
      }
      case Kind::RootHub:
        look.vendor = 0x1D6B;
        look.product = 0x0002;
        look.bcdDevice = 0x0601;
        look.deviceClass = 9;
        look.deviceProtocol = 1;
        look.attributes = 0xE0;  // self-powered, remote wake-up
        look.maxPower = 0;
        look.manufacturer = "Linux 6.1.0 xhci-hcd";
        look.productName = "xHCI Host Controller";
        look.serial = "0000:00:14.0";
        look.interfaceClass = 9;
        look.driver = "hub";
        look.endpoints = {{kEndpointIn, 3, 4, 12}};
        break;
    }
    return look;
  }
};

void Plugging::Queue(Bytes report) {
  Device& d = *device;
  std::lock_guard<std::mutex> guard(d.lock);
  // A report nobody could read, or one for an earlier stay, goes nowhere.
  if (!d.Live(*this) || report.empty()) return;
  if (!parkedReads.empty()) {
    UMockdevIoctlClient* client = parkedReads.front();
    parkedReads.pop_front();
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const size_t n = std::min(report.size(), static_cast<size_t>(std::max(arg->data_len, 0)));
    umockdev_ioctl_data_update(arg, 0, report.data(), static_cast<gint>(n));
    Complete(client, static_cast<long>(n));
    g_object_unref(client);
    return;
  }
  if (reports.size() >= kHidQueueDepth) return;  // hidraw drops what its buffer cannot hold
  const uint8_t mark = 1;
  if (write(ptyMaster, &mark, 1) != 1) return;
  reports.push_back(std::move(report));
}

struct UsbBus::Impl {
  UMockdevTestbed* testbed = nullptr;
  std::string rootDir;
  std::map<int, std::unique_ptr<Device>> devices;  // ids never reused; set up before use; 0: the root hub
  int nextId = 1;
  int nextDevnum = 2;  // guarded by planLock
  std::mutex planLock;
  int nextHidraw = 0;  // guarded by testbedLock; hidraw nodes are never reused
  int nextHidSequence = 1;

  // Delayed re-plugs, run by plugThread.
  struct Plan {
    int id;
    std::chrono::steady_clock::time_point at;
    bool unplug;  // else plug in, as `as` when given
    std::optional<DeviceSpec> as;
  };
  std::vector<Plan> plans;  // guarded by planLock
  std::condition_variable planChanged;
  bool stopping = false;  // guarded by planLock
  std::thread plugThread;
  std::mutex testbedLock;  // serialises testbed changes from the test and plug threads

  Device& Get(int id) const { return *devices.at(id); }

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer ref) {
    auto* plugging = static_cast<Plugging*>(ref);
    return Answer(*plugging->device, *plugging, client);
  }

  static gboolean Answer(Device& d, Plugging& p, UMockdevIoctlClient* client) {
    ++d.counters.ioctls;
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::unique_lock<std::mutex> guard(d.lock);
    Plugging::Urbs& q = p.UrbsOf(client);
    if (!d.Live(p)) {
      // Gone: transfers in flight come back as "device removed" (the node
      // cannot signal POLLERR, so libusb learns it from them); all else fails.
      if ((request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) && !q.finished.empty())
        return Reap(d, q, client, arg, guard);
      Complete(client, -1, ENODEV);
      return TRUE;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        *reinterpret_cast<guint32*>(caps->data) = USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                                  USBDEVFS_CAP_BULK_CONTINUATION |
                                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;
        umockdev_ioctl_data_unref(caps);
        Complete(client, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE: {
        ++d.counters.claims;
        // An interface a kernel driver holds cannot be claimed either.
        const bool busy = d.knobs.claimBusy || d.kind != Kind::Module || p.ClaimedByAnother(client);
        if (!busy) p.claimant = client;
        Complete(client, busy ? -1 : 0, busy ? EBUSY : 0);
        return TRUE;
      }
      case USBDEVFS_RELEASEINTERFACE:
        if (p.claimant == client) p.claimant = nullptr;
        Complete(client, 0);
        return TRUE;
      case USBDEVFS_CLEAR_HALT:
        ++d.counters.clearHalts;
        Complete(client, d.knobs.clearHaltFails ? -1 : 0, d.knobs.clearHaltFails ? EPIPE : 0);
        return TRUE;
      case USBDEVFS_SETCONFIGURATION: {
        UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
        int configuration = value ? *reinterpret_cast<int*>(value->data) : 2;
        if (value) umockdev_ioctl_data_unref(value);
        if (configuration == -1) configuration = 0;  // libusb's "unconfigured"
        const bool known = configuration == 0 || configuration == 1;
        if (known) d.configuration = static_cast<uint8_t>(configuration);
        Complete(client, known ? 0 : -1, known ? 0 : EINVAL);
        return TRUE;
      }
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
      case USBDEVFS_SETINTERFACE: Complete(client, 0); return TRUE;
      case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        auto* driver = out ? reinterpret_cast<usbdevfs_getdriver*>(out->data) : nullptr;
        const Look look = d.LookNow();
        const bool bound = driver && driver->interface == 0 && !look.driver.empty();
        if (bound) std::snprintf(driver->driver, sizeof driver->driver, "%s", look.driver.c_str());
        if (out) umockdev_ioctl_data_unref(out);
        Complete(client, bound ? 0 : -1, bound ? 0 : ENODATA);
        return TRUE;
      }
      case USBDEVFS_SUBMITURB: return Submit(d, q, client, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: return Reap(d, q, client, arg, guard);
      case USBDEVFS_DISCARDURB: {
        const gulong address = *reinterpret_cast<gulong*>(arg->data);
        auto at = std::find_if(q.pendingIn.begin(), q.pendingIn.end(),
                               [&](UMockdevIoctlData* urb) { return urb->client_addr == address; });
        if (at == q.pendingIn.end()) {
          Complete(client, -1, EINVAL);
          return TRUE;
        }
        Urb(*at)->status = -ENOENT;
        Urb(*at)->actual_length = 0;
        q.finished.push_back(*at);
        q.pendingIn.erase(at);
        Complete(client, 0);
        return TRUE;
      }
      default:
        std::fprintf(stderr, "vusb: device %d: unhandled ioctl 0x%lx\n", d.id, request);
        Complete(client, -1, ENOTTY);
        return TRUE;
    }
  }

  static void Finish(Plugging::Urbs& q, UMockdevIoctlData* urb, int status, int actual) {
    Urb(urb)->status = status;
    Urb(urb)->actual_length = actual;
    q.finished.push_back(urb);
  }

  static bool TakeOne(std::atomic<uint32_t>& counter) {
    uint32_t n = counter;
    while (n > 0 && !counter.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }

  // Caller holds d.lock.
  static gboolean Submit(Device& d, Plugging::Urbs& q, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    usbdevfs_urb* u = Urb(urb);
    const int length = std::max(u->buffer_length, 0);
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urb, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                            static_cast<gsize>(length), nullptr);
    if (buffer) umockdev_ioctl_data_unref(buffer);  // the URB keeps it; u->buffer now points at it
    auto* bytes = static_cast<uint8_t*>(u->buffer);
    const bool bulk = u->type == USBDEVFS_URB_TYPE_BULK && d.kind == Kind::Module;
    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
      Control(d, q, urb, bytes, length);
    } else if (bulk && (u->endpoint & 0x80)) {
      ++d.counters.inTransfers;
      if (TakeOne(d.knobs.stallIn))
        Finish(q, urb, -EPIPE, 0);
      else if (TakeOne(d.knobs.ioErrorsIn))
        Finish(q, urb, -EPROTO, 0);
      else
        q.pendingIn.push_back(urb);
    } else if (bulk) {
      if (TakeOne(d.knobs.stallOut)) {
        Finish(q, urb, -EPIPE, 0);
      } else if (TakeOne(d.knobs.ioErrorsOut)) {
        Finish(q, urb, -EPROTO, 0);
      } else {
        const uint32_t partial = d.knobs.partialOut.exchange(0);
        const int taken = partial ? std::min(length, static_cast<int>(partial)) : length;
        d.outTransfers.push_back(static_cast<size_t>(taken));
        if (d.channel >= 0) {
          for (int sent = 0; sent < taken;) {
            const ssize_t n = send(d.channel, bytes + sent, static_cast<size_t>(taken - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<int>(n);
          }
        }
        Finish(q, urb, partial ? -EPROTO : 0, taken);
      }
    } else {
      // The interrupt endpoints of HID devices belong to usbhid.
      umockdev_ioctl_data_unref(urb);
      Complete(client, -1, EINVAL);
      return TRUE;
    }
    Complete(client, 0);
    return TRUE;
  }

  // Caller holds d.lock. The reply to a control request, or nullopt: stall.
  static std::optional<Bytes> ControlReply(Device& d, uint16_t request, uint16_t value, uint16_t index) {
    const Look look = d.LookNow();
    const bool configured = d.configuration != 0;
    const uint8_t type = static_cast<uint8_t>(value >> 8);
    const uint8_t number = static_cast<uint8_t>(value);
    auto hasEndpoint = [&](uint16_t address) {
      if ((address & 0x7F) == 0) return true;
      return configured && std::any_of(look.endpoints.begin(), look.endpoints.end(),
                                       [&](const Endpoint& e) { return e.address == address; });
    };
    switch (request) {
      case kGetDeviceStatus:
        if (value != 0 || index != 0) return std::nullopt;
        return Bytes{static_cast<uint8_t>((look.attributes & 0x40) ? 1 : 0), 0};
      case kGetInterfaceStatus:
        if (value != 0 || index != 0 || !configured) return std::nullopt;
        return Bytes{0, 0};
      case kGetEndpointStatus:
        if (value != 0 || !hasEndpoint(index)) return std::nullopt;
        return Bytes{0, 0};  // not halted
      case kGetConfiguration: return Bytes{d.configuration};
      case kGetInterface:
        if (index != 0 || !configured) return std::nullopt;
        return Bytes{0};
      case kGetDescriptor:
        switch (type) {
          case kDeviceType: return DeviceDescriptor(look);
          case kConfigurationType: return ConfigDescriptor(look);
          case kOtherSpeedType:
            // Only a device that can run at high speed has another speed.
            if (!look.highSpeed) return std::nullopt;
            return ConfigDescriptor(look, true);
          case kQualifierType:
            if (!look.highSpeed) return std::nullopt;
            return QualifierDescriptor(look);
          case kStringType: {
            if (number == 0) return Bytes{4, kStringType, 0x09, 0x04};
            const std::string* text = number == kManufacturerIndex ? &look.manufacturer
                                      : number == kProductIndex    ? &look.productName
                                      : number == kSerialIndex     ? &look.serial
                                                                   : nullptr;
            if (!text || text->empty()) return std::nullopt;
            return StringDescriptor(*text);
          }
          default: return std::nullopt;
        }
      case kGetInterfaceDescriptor:
        if (d.kind != Kind::Hid || index != 0) return std::nullopt;
        if (type == kHidType) return look.classDescriptor;
        if (type == kReportType) return d.hid.reportDescriptor;
        return std::nullopt;
      case kSetConfiguration:
        if (value > 1) return std::nullopt;
        d.configuration = static_cast<uint8_t>(value);
        return Bytes{};
      case kSetInterface:
        if (value != 0 || index != 0 || !configured) return std::nullopt;
        return Bytes{};
      case kClearEndpointFeature:
      case kSetEndpointFeature:
        if (value != 0 || !hasEndpoint(index)) return std::nullopt;  // ENDPOINT_HALT only
        return Bytes{};
      case kClearDeviceFeature:
      case kSetDeviceFeature:
        if (value != 1 || !(look.attributes & 0x20)) return std::nullopt;  // remote wake-up only
        return Bytes{};
      case kGetHubDescriptor:
        if (d.kind != Kind::RootHub || type != kHubType) return std::nullopt;
        return HubDescriptor();
      case kGetHubStatus:
        if (d.kind != Kind::RootHub) return std::nullopt;
        return Bytes{0, 0, 0, 0};
      case kGetPortStatus:
        if (d.kind != Kind::RootHub || index < 1 || index > kRootHubPorts) return std::nullopt;
        return Bytes{0x00, 0x01, 0, 0};  // powered
      default: return std::nullopt;
    }
  }

  // Caller holds d.lock.
  static void Control(Device& d, Plugging::Urbs& q, UMockdevIoctlData* urb, uint8_t* bytes, int length) {
    if (length < 8) return Finish(q, urb, -EPIPE, 0);
    const uint16_t request = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    const uint16_t value = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
    const uint16_t index = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
    const int wanted = bytes[6] | bytes[7] << 8;
    const std::optional<Bytes> reply = ControlReply(d, request, value, index);
    if (!reply) return Finish(q, urb, -EPIPE, 0);
    if (!(request & 0x8000)) return Finish(q, urb, 0, 0);  // host to device: no data stage here
    const int n = std::min({static_cast<int>(reply->size()), wanted, length - 8});
    std::memcpy(bytes + 8, reply->data(), static_cast<size_t>(n));
    Finish(q, urb, 0, n);
  }

  // Caller holds d.lock (through guard).
  static gboolean Reap(Device& d, Plugging::Urbs& q, UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                       std::unique_lock<std::mutex>& guard) {
    if (q.finished.empty() && !q.pendingIn.empty() && d.channel >= 0) {
      UMockdevIoctlData* urb = q.pendingIn.front();
      usbdevfs_urb* u = Urb(urb);
      const ssize_t got =
          recv(d.channel, u->buffer, static_cast<size_t>(std::max(u->buffer_length, 0)), MSG_DONTWAIT);
      if (got > 0) {
        q.pendingIn.pop_front();
        Finish(q, urb, 0, static_cast<int>(got));
      }
    }
    if (q.finished.empty()) {
      guard.unlock();
      g_usleep(kIdlePauseUs);
      Complete(client, -1, EAGAIN);
      return TRUE;
    }
    UMockdevIoctlData* urb = q.finished.front();
    q.finished.pop_front();
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
    umockdev_ioctl_data_set_ptr(slot, 0, urb);
    umockdev_ioctl_data_unref(slot);
    umockdev_ioctl_data_unref(urb);
    Complete(client, 0);
    return TRUE;
  }

  // The hidraw node's ioctls: what hidapi and the kernel's hidraw offer.
  static gboolean OnHidrawIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer ref) {
    auto& p = *static_cast<Plugging*>(ref);
    Device& d = *p.device;
    ++d.counters.ioctls;
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.Live(p)) {
      Complete(client, -1, ENODEV);
      return TRUE;
    }
    // Copies `size` bytes into the caller's buffer and completes with `result`.
    auto answer = [&](const void* bytes, size_t size, long result) {
      UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
      if (!out) return Complete(client, -1, EFAULT);
      std::memcpy(out->data, bytes, size);
      umockdev_ioctl_data_unref(out);
      Complete(client, result);
    };
    const Bytes& descriptor = d.hid.reportDescriptor;
    const unsigned nr = _IOC_NR(request);
    if (request == HIDIOCGRDESCSIZE) {
      const int size = static_cast<int>(descriptor.size());
      answer(&size, sizeof size, 0);
    } else if (request == HIDIOCGRDESC) {
      UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), nullptr);
      if (!out) return Complete(client, -1, EFAULT), TRUE;
      auto* wanted = reinterpret_cast<hidraw_report_descriptor*>(out->data);
      if (wanted->size >= kHidMaxDescriptor) {  // hidraw's own bound, one below the largest descriptor
        umockdev_ioctl_data_unref(out);
        return Complete(client, -1, EINVAL), TRUE;
      }
      const size_t n = std::min<size_t>(wanted->size, descriptor.size());
      std::memcpy(wanted->value, descriptor.data(), n);
      umockdev_ioctl_data_unref(out);
      Complete(client, 0);
    } else if (request == HIDIOCGRAWINFO) {
      hidraw_devinfo info{};
      info.bustype = BUS_USB;
      info.vendor = static_cast<__s16>(d.hid.vendor);
      info.product = static_cast<__s16>(d.hid.product);
      answer(&info, sizeof info, 0);
    } else if (_IOC_TYPE(request) == 'H' && _IOC_DIR(request) == _IOC_READ &&
               (nr == 4 || nr == 5 || nr == 8)) {
      // HIDIOCGRAWNAME, ...PHYS, ...UNIQ: as much of the text as fits, with its NUL.
      const std::string text = nr == 4   ? RecordText(HidName(d.hid))
                               : nr == 5 ? HidPhys(d.sysPath.substr(d.sysPath.rfind('-') + 1))
                                         : RecordText(d.hid.serial);
      const size_t size = _IOC_SIZE(request);
      std::string buffer = text;
      buffer.resize(std::max(size, text.size() + 1), '\0');
      answer(buffer.data(), size, static_cast<long>(std::min(size, text.size() + 1)));
    } else if (_IOC_TYPE(request) == 'H' && (nr == 6 || nr == 7)) {
      Complete(client, -1, EPIPE);  // feature reports: the device has none and stalls
    } else if (_IOC_TYPE(request) == 'T') {
      Complete(client, -1, ENOTTY);  // terminal requests (isatty): hidraw is no terminal
    } else {
      std::fprintf(stderr, "vusb: HID device %d: unhandled ioctl 0x%lx\n", d.id, request);
      Complete(client, -1, ENOTTY);
    }
    return TRUE;
  }

  // Caller holds d.lock. Hands the oldest report to a read.
  static void ServeRead(Plugging& p, UMockdevIoctlClient* client) {
    Bytes report = std::move(p.reports.front());
    p.reports.pop_front();
    uint8_t mark = 0;
    if (read(p.ptySlave, &mark, 1) != 1) std::fprintf(stderr, "vusb: hidraw terminal out of step\n");
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const size_t n = std::min(report.size(), static_cast<size_t>(std::max(arg->data_len, 0)));
    umockdev_ioctl_data_update(arg, 0, report.data(), static_cast<gint>(n));
    Complete(client, static_cast<long>(n));
  }

  static gboolean OnHidrawRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer ref) {
    auto& p = *static_cast<Plugging*>(ref);
    Device& d = *p.device;
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.Live(p)) {
      Complete(client, -1, EIO);  // what hidraw answers once its device is gone
    } else if (!p.reports.empty()) {
      ServeRead(p, client);
    } else {
      // Nothing waits: a blocking read waits for the next report (hidapi
      // polls first, so it reads only when one is there).
      g_object_ref(client);
      p.parkedReads.push_back(client);
    }
    return TRUE;
  }

  static gboolean OnHidrawWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer ref) {
    auto& p = *static_cast<Plugging*>(ref);
    Device& d = *p.device;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const size_t length = static_cast<size_t>(std::max(arg->data_len, 0));
    std::shared_ptr<HidModel> model;
    {
      std::lock_guard<std::mutex> guard(d.lock);
      if (!d.Live(p)) return Complete(client, -1, ENODEV), TRUE;
      model = d.hidModel;
    }
    // hidraw refuses writes shorter than a report number and one byte, and
    // longer than its buffer.
    if (length < 2 || length > kHidMaxReport) return Complete(client, -1, EINVAL), TRUE;
    model->OnOutputReport(arg->data, length, p);
    Complete(client, static_cast<long>(length));
    return TRUE;
  }

  static std::string ModAlias(const Look& look) {
    return Format("usb:v%04Xp%04Xd%04Xdc%02Xdsc00dp%02Xic%02Xisc%02Xip%02Xin00", look.vendor, look.product,
                  look.bcdDevice, look.deviceClass, look.deviceProtocol, look.interfaceClass,
                  look.interfaceSubClass, look.interfaceProtocol);
  }

  // The usb_device record with the attributes libusb, lsusb and usb-devices read.
  static std::string DeviceRecord(const Look& look, const std::string& sysPath, int devnum) {
    const std::string devpath = sysPath.substr(sysPath.rfind('/') + 1);
    std::string r = "P: " + sysPath + "\n" + Format("N: bus/usb/001/%03d\n", devnum) + "E: SUBSYSTEM=usb\n" +
                    Format("E: DEVNAME=/dev/bus/usb/001/%03d\n", devnum) +
                    "E: DEVTYPE=usb_device\nE: DRIVER=usb\n" +
                    Format("E: PRODUCT=%x/%x/%x\n", look.vendor, look.product, look.bcdDevice) +
                    Format("E: TYPE=%d/0/%d\n", look.deviceClass, look.deviceProtocol) +
                    Format("E: BUSNUM=001\nE: DEVNUM=%03d\n", devnum) +
                    Format("E: MAJOR=%u\nE: MINOR=%d\n", kUsbDeviceMajor, devnum - 1);
    r += Attribute("busnum", "1") + Attribute("devnum", std::to_string(devnum)) +
         Attribute("devpath", devpath == "usb1" ? "0" : devpath.substr(devpath.find('-') + 1)) +
         Attribute("speed", look.highSpeed ? "480" : "12") + Attribute("version", " 2.00") +
         Attribute("bConfigurationValue", "1") + Attribute("bNumConfigurations", "1") +
         Attribute("bNumInterfaces", " 1") + Attribute("idVendor", Format("%04x", look.vendor)) +
         Attribute("idProduct", Format("%04x", look.product)) +
         Attribute("bcdDevice", Format("%04x", look.bcdDevice)) +
         Attribute("bDeviceClass", Format("%02x", look.deviceClass)) + Attribute("bDeviceSubClass", "00") +
         Attribute("bDeviceProtocol", Format("%02x", look.deviceProtocol)) +
         Attribute("bMaxPacketSize0", "64") + Attribute("bmAttributes", Format("%2x", look.attributes)) +
         Attribute("bMaxPower", Format("%dmA", look.maxPower * 2)) +
         Attribute("maxchild", look.deviceClass == 9 ? std::to_string(kRootHubPorts) : "0") +
         Attribute("removable", look.deviceClass == 9 ? "unknown" : "removable") +
         Attribute("authorized", "1") + Attribute("quirks", "0x0") + Attribute("avoid_reset_port", "0") +
         Attribute("urbnum", "0") + Attribute("configuration", "") + Attribute("rx_lanes", "1") +
         Attribute("tx_lanes", "1") + Attribute("ltm_capable", "no") +
         SysLink("driver", sysPath, "bus/usb/drivers/usb");
    for (auto [name, text] : {std::pair{"manufacturer", &look.manufacturer},
                              std::pair{"product", &look.productName}, std::pair{"serial", &look.serial}})
      if (!text->empty()) r += Attribute(name, RecordText(*text));
    r += "H: descriptors=" + Hex(DeviceDescriptor(look)) + Hex(ConfigDescriptor(look)) + "\n";
    return r;
  }

  // The interface's record, with its endpoints and the driver bound to it.
  static std::string InterfaceRecord(const Look& look, const std::string& path) {
    std::string r = "P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    if (!look.driver.empty()) r += "E: DRIVER=" + look.driver + "\n";
    r += Format("E: PRODUCT=%x/%x/%x\n", look.vendor, look.product, look.bcdDevice) +
         Format("E: TYPE=%d/0/%d\n", look.deviceClass, look.deviceProtocol) +
         Format("E: INTERFACE=%d/%d/%d\n", look.interfaceClass, look.interfaceSubClass,
                look.interfaceProtocol) +
         "E: MODALIAS=" + ModAlias(look) + "\n";
    r += Attribute("bInterfaceNumber", "00") + Attribute("bAlternateSetting", " 0") +
         Attribute("bNumEndpoints", Format("%02zx", look.endpoints.size())) +
         Attribute("bInterfaceClass", Format("%02x", look.interfaceClass)) +
         Attribute("bInterfaceSubClass", Format("%02x", look.interfaceSubClass)) +
         Attribute("bInterfaceProtocol", Format("%02x", look.interfaceProtocol)) +
         Attribute("authorized", "1") + Attribute("supports_autosuspend", "1") +
         Attribute("modalias", ModAlias(look));
    for (const Endpoint& e : look.endpoints) r += EndpointAttributes(e, look.highSpeed);
    if (!look.driver.empty()) r += SysLink("driver", path, "bus/usb/drivers/" + look.driver);
    return r;
  }

  static std::string HidRecord(const HidSpec& spec, const std::string& path, const std::string& port) {
    const std::string alias = Format("hid:b0003g0001v%08Xp%08X", spec.vendor, spec.product);
    return "P: " + path + "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n" +
           Format("E: HID_ID=0003:%08X:%08X\n", spec.vendor, spec.product) +
           "E: HID_NAME=" + RecordText(HidName(spec)) + "\n" + "E: HID_PHYS=" + HidPhys(port) + "\n" +
           "E: HID_UNIQ=" + RecordText(spec.serial) + "\n" + "E: MODALIAS=" + alias + "\n" +
           Attribute("modalias", alias) + "H: report_descriptor=" + Hex(spec.reportDescriptor) + "\n" +
           SysLink("driver", path, "bus/hid/drivers/hid-generic");
  }

  static std::string HidrawRecord(const std::string& path, int number, dev_t rdev,
                                  const std::string& hidName) {
    return "P: " + path +
           Format("\nN: hidraw%d\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw%d\n", number, number) +
           Format("E: MAJOR=%u\nE: MINOR=%u\n", major(rdev), minor(rdev)) +
           Attribute("dev", Format("%u:%u", major(rdev), minor(rdev))) + "L: device=../../../" + hidName +
           "\n";
  }

  // Caller holds d.lock. The terminal behind a hidraw node: raw, so that
  // each byte is one waiting report.
  static bool OpenTerminal(Plugging& p, std::string* slavePath, dev_t* rdev) {
    p.ptyMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[64];
    if (p.ptyMaster < 0 || grantpt(p.ptyMaster) != 0 || unlockpt(p.ptyMaster) != 0 ||
        ptsname_r(p.ptyMaster, name, sizeof name) != 0)
      return false;
    termios mode{};
    if (tcgetattr(p.ptyMaster, &mode) != 0) return false;
    cfmakeraw(&mode);
    if (tcsetattr(p.ptyMaster, TCSANOW, &mode) != 0) return false;
    p.ptySlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (p.ptySlave < 0 || fstat(p.ptySlave, &st) != 0) return false;
    *slavePath = name;
    *rdev = st.st_rdev;
    return true;
  }

  void AddRecord(Device& d, const std::string& record, const std::string& path) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
      std::fprintf(stderr, "vusb: cannot add %s of device %d: %s\n", path.c_str(), d.id,
                   error ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    d.records.push_back(path);
  }

  void Attach(Device& d, const std::string& node, UMockdevIoctlBase* handler) {
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), handler, &error)) {
      std::fprintf(stderr, "vusb: device %d: cannot attach %s: %s\n", d.id, node.c_str(),
                   error ? error->message : "?");
      g_clear_error(&error);
    }
  }

  // Caller holds testbedLock.
  void PlugLocked(Device& d, const std::optional<DeviceSpec>& as) {
    int devnum = 1;
    if (d.kind != Kind::RootHub) {
      std::lock_guard<std::mutex> guard(planLock);
      devnum = nextDevnum++;
    }
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.present) return;
    if (as && d.kind == Kind::Module) d.spec = *as;
    const std::string hub = std::string(kHostController) + "/usb1";
    const std::string port = std::to_string(devnum);
    d.sysPath = d.kind == Kind::RootHub ? hub : hub + "/1-" + port;
    d.devNode = Format("/dev/bus/usb/001/%03d", devnum);
    d.configuration = 1;
    d.records.clear();
    d.pluggings.push_back(std::make_unique<Plugging>());
    Plugging& p = *d.pluggings.back();
    p.device = &d;
    p.generation = ++d.generation;
    p.devNode = d.devNode;
    p.handler = umockdev_ioctl_base_new();
    g_signal_connect(p.handler, "handle-ioctl", G_CALLBACK(OnIoctl), &p);
    // The handlers first, so that the nodes answer as soon as the device shows.
    Attach(d, d.devNode, p.handler);
    const Look look = d.LookNow();
    AddRecord(d, DeviceRecord(look, d.sysPath, devnum), d.sysPath);
    const std::string interface = d.sysPath + "/" + (d.kind == Kind::RootHub ? "1-0" : "1-" + port) + ":1.0";
    AddRecord(d, InterfaceRecord(look, interface), interface);
    if (d.kind == Kind::Hid) PlugHidraw(d, p, interface, port);
    if (d.module && d.channel < 0) d.channel = d.module->OpenChannel();
    d.present = true;
    ++d.counters.plugs;
  }

  // Caller holds testbedLock and d.lock.
  void PlugHidraw(Device& d, Plugging& p, const std::string& interface, const std::string& port) {
    std::string slave;
    dev_t rdev = 0;
    if (!OpenTerminal(p, &slave, &rdev)) {
      std::fprintf(stderr, "vusb: HID device %d: no terminal for its hidraw node: %s\n", d.id,
                   std::strerror(errno));
      return;
    }
    const int number = nextHidraw++;
    const std::string hidName = Format("0003:%04X:%04X.%04X", d.hid.vendor, d.hid.product, nextHidSequence++);
    const std::string hidPath = interface + "/" + hidName;
    const std::string rawPath = hidPath + Format("/hidraw/hidraw%d", number);
    p.hidrawNode = Format("/dev/hidraw%d", number);
    p.hidrawHandler = umockdev_ioctl_base_new();
    g_signal_connect(p.hidrawHandler, "handle-ioctl", G_CALLBACK(OnHidrawIoctl), &p);
    g_signal_connect(p.hidrawHandler, "handle-read", G_CALLBACK(OnHidrawRead), &p);
    g_signal_connect(p.hidrawHandler, "handle-write", G_CALLBACK(OnHidrawWrite), &p);
    Attach(d, p.hidrawNode, p.hidrawHandler);
    AddRecord(d, HidRecord(d.hid, hidPath, port), hidPath);
    // umockdev leaves a removed device's /sys/dev link behind; a terminal
    // number used before would collide with it.
    unlink(Format("%s/sys/dev/char/%u:%u", rootDir.c_str(), major(rdev), minor(rdev)).c_str());
    AddRecord(d, HidrawRecord(rawPath, number, rdev, hidName), rawPath);
    // The node the host opens is the terminal, so that its poll is real.
    const std::string node = rootDir + p.hidrawNode;
    unlink(node.c_str());
    if (symlink(slave.c_str(), node.c_str()) != 0)
      std::fprintf(stderr, "vusb: cannot link %s: %s\n", node.c_str(), std::strerror(errno));
  }

  // Caller holds testbedLock.
  void UnplugLocked(Device& d) {
    std::vector<std::string> records;
    {
      std::lock_guard<std::mutex> guard(d.lock);
      if (!d.present) return;
      d.present = false;
      Plugging& p = *d.pluggings.back();
      for (auto& [client, q] : p.handles) {
        for (UMockdevIoctlData* urb : q.pendingIn) Finish(q, urb, -ENODEV, 0);
        q.pendingIn.clear();
      }
      // Reads waiting for a report fail as hidraw's do when the device goes;
      // the closed terminal wakes the host's poll with a hang-up.
      for (UMockdevIoctlClient* client : p.parkedReads) {
        Complete(client, -1, EIO);
        g_object_unref(client);
      }
      p.parkedReads.clear();
      p.reports.clear();
      for (int* fd : {&p.ptyMaster, &p.ptySlave}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
      }
      // The module's session ends with its channel, as a device's does when
      // it leaves the bus.
      if (d.channel >= 0) close(d.channel);
      d.channel = -1;
      records.swap(d.records);
    }
    // Children first, as the kernel removes them. libusb hears of the
    // removal only from the event; removing alone is silent.
    for (auto at = records.rbegin(); at != records.rend(); ++at)
      umockdev_testbed_uevent(testbed, ("/sys" + *at).c_str(), "remove");
    for (auto at = records.rbegin(); at != records.rend(); ++at)
      umockdev_testbed_remove_device(testbed, ("/sys" + *at).c_str());
  }

  void PlugLoop() {
    pthread_setname_np(pthread_self(), "vusbPlug");
    std::unique_lock<std::mutex> guard(planLock);
    while (!stopping) {
      if (plans.empty()) {
        planChanged.wait(guard);
        continue;
      }
      // The earliest first; plans due at the same time in the order made.
      auto next = std::min_element(plans.begin(), plans.end(),
                                   [](const Plan& a, const Plan& b) { return a.at < b.at; });
      if (std::chrono::steady_clock::now() < next->at) {
        planChanged.wait_until(guard, next->at);
        continue;
      }
      Plan plan = *next;
      plans.erase(next);
      guard.unlock();
      {
        std::lock_guard<std::mutex> bus(testbedLock);
        if (plan.unplug)
          UnplugLocked(Get(plan.id));
        else
          PlugLocked(Get(plan.id), plan.as);
      }
      guard.lock();
    }
  }

  int Insert(std::unique_ptr<Device> device) {
    Device& d = *device;
    if (d.kind != Kind::RootHub) d.id = nextId++;
    devices.emplace(d.id, std::move(device));
    std::lock_guard<std::mutex> bus(testbedLock);
    PlugLocked(d, std::nullopt);
    return d.id;
  }
};

UsbBus::UsbBus() : impl_(std::make_unique<Impl>()) {
  impl_->testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  impl_->rootDir = root;
  g_free(root);
  // The host controller above the root hub, for tools that name its driver.
  const std::string host =
      std::string("P: ") + kHostController +
      "\nE: SUBSYSTEM=pci\nE: DRIVER=xhci_hcd\nE: PCI_CLASS=C0330\nE: PCI_ID=8086:A36D\n" +
      SysLink("driver", kHostController, "bus/pci/drivers/xhci_hcd");
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(impl_->testbed, host.c_str(), &error)) {
    std::fprintf(stderr, "vusb: cannot add the host controller: %s\n", error ? error->message : "?");
    g_clear_error(&error);
  }
  auto hub = std::make_unique<Device>();
  hub->kind = Kind::RootHub;
  impl_->Insert(std::move(hub));
  impl_->plugThread = std::thread([this] { impl_->PlugLoop(); });
}

UsbBus::~UsbBus() {
  {
    std::lock_guard<std::mutex> guard(impl_->planLock);
    impl_->stopping = true;
  }
  impl_->planChanged.notify_all();
  impl_->plugThread.join();
  {
    // The root hub (id 0) last: its removal takes what is below it.
    std::lock_guard<std::mutex> bus(impl_->testbedLock);
    for (auto at = impl_->devices.rbegin(); at != impl_->devices.rend(); ++at)
      impl_->UnplugLocked(*at->second);
  }
  for (auto& [id, device] : impl_->devices) {
    if (device->owned) device->owned->Stop();
    for (auto& p : device->pluggings) {
      for (auto [node, handler] :
           {std::pair{&p->devNode, &p->handler}, std::pair{&p->hidrawNode, &p->hidrawHandler}}) {
        if (!*handler) continue;
        umockdev_testbed_detach_ioctl(impl_->testbed, node->c_str(), nullptr);
        g_object_unref(*handler);
        *handler = nullptr;
      }
    }
  }
  g_object_unref(impl_->testbed);
}

int UsbBus::Add(const DeviceSpec& spec, vmodule::VirtualModule* module) {
  auto device = std::make_unique<Device>();
  device->spec = spec;
  device->module = module;
  const int id = impl_->Insert(std::move(device));
  if (module) module->SetRestartListener([this, id](uint32_t downMs) { Restart(id, downMs); });
  return id;
}

int UsbBus::AddModule(const DeviceSpec& spec, vmodule::Options options) {
  options.tcpPort = -1;
  options.ptyLink.clear();
  auto module = std::make_unique<vmodule::VirtualModule>(std::move(options));
  vmodule::VirtualModule* raw = module.get();
  const int id = Add(spec, raw);
  impl_->Get(id).owned = std::move(module);
  return id;
}

int UsbBus::AddHid(const HidSpec& spec, std::shared_ptr<HidModel> model) {
  if (!model) throw std::invalid_argument("vusb: a HID device needs a model");
  if (spec.reportDescriptor.size() > kHidMaxDescriptor)
    throw std::invalid_argument("vusb: HID report descriptor longer than 4096 bytes");
  auto device = std::make_unique<Device>();
  device->kind = Kind::Hid;
  device->hid = spec;
  device->hidModel = std::move(model);
  return impl_->Insert(std::move(device));
}

std::string UsbBus::HidrawNode(int id) const {
  Device& d = impl_->Get(id);
  std::lock_guard<std::mutex> guard(d.lock);
  return d.present && !d.pluggings.empty() ? d.pluggings.back()->hidrawNode : std::string();
}

void UsbBus::Unplug(int id) {
  std::lock_guard<std::mutex> bus(impl_->testbedLock);
  impl_->UnplugLocked(impl_->Get(id));
}

void UsbBus::Plug(int id, const std::optional<DeviceSpec>& comeBackAs) {
  std::lock_guard<std::mutex> bus(impl_->testbedLock);
  impl_->PlugLocked(impl_->Get(id), comeBackAs);
}

void UsbBus::Restart(int id, uint32_t downMs, const std::optional<DeviceSpec>& comeBackAs) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(impl_->planLock);
    impl_->plans.push_back(Impl::Plan{id, now, true, std::nullopt});
    impl_->plans.push_back(Impl::Plan{id, now + std::chrono::milliseconds(downMs), false, comeBackAs});
  }
  impl_->planChanged.notify_all();
}

bool UsbBus::Present(int id) const {
  Device& d = impl_->Get(id);
  std::lock_guard<std::mutex> guard(d.lock);
  return d.present;
}

DeviceKnobs& UsbBus::knobs(int id) { return impl_->Get(id).knobs; }
const DeviceCounters& UsbBus::counters(int id) const { return impl_->Get(id).counters; }

std::vector<size_t> UsbBus::OutTransfers(int id) const {
  Device& d = impl_->Get(id);
  std::lock_guard<std::mutex> guard(d.lock);
  return d.outTransfers;
}

void UsbBus::ClearOutTransfers(int id) {
  Device& d = impl_->Get(id);
  std::lock_guard<std::mutex> guard(d.lock);
  d.outTransfers.clear();
}

vmodule::VirtualModule* UsbBus::module(int id) const { return impl_->Get(id).module; }

std::string UsbBus::RootDir() const { return impl_->rootDir; }

bool UsbBus::AddNodeLink(const std::string& name, const std::string& target) {
  const std::string dir = impl_->rootDir + "/dev";
  g_mkdir_with_parents(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  unlink(path.c_str());
  return symlink(target.c_str(), path.c_str()) == 0;
}

namespace {

int FindSanitizer(dl_phdr_info* info, size_t, void* ref) {
  const char* name = info->dlpi_name;
  if (name && (std::strstr(name, "libasan.so") || std::strstr(name, "libtsan.so"))) {
    *static_cast<std::string*>(ref) = name;
    return 1;
  }
  return 0;
}

}  // namespace

std::string PreloadEnvironment() {
  std::string sanitizer;
  dl_iterate_phdr(FindSanitizer, &sanitizer);
  std::string value;
  if (!sanitizer.empty()) value = sanitizer + ":";
  value += kPreloadLibrary;
  const char* existing = std::getenv("LD_PRELOAD");
  if (existing && *existing && !std::strstr(existing, kPreloadLibrary)) value = value + ":" + existing;
  if (existing && std::strstr(existing, kPreloadLibrary)) value = existing;
  return value;
}

bool UnderPreload() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, kPreloadLibrary);
}

bool RunUnderPreload(char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload && std::strstr(preload, kPreloadLibrary)) return true;
  const std::string value = PreloadEnvironment();
  setenv("LD_PRELOAD", value.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::fprintf(stderr, "vusb: cannot re-execute under %s: %s\n", kPreloadLibrary, std::strerror(errno));
  return false;
}

}  // namespace vusb
