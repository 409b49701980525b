/*
 * Tests the USB transport library against an emulated bus, from enumeration and opening by serial
 * through bulk writes, reads, shared links, replugging and the kernel-node path. Each test adds
 * devices to the fixture's bus, then drives the library's discovery, cvusb, stream or link calls
 * against them. The tests inject faults through the bus's per-device knobs, such as stalls, I/O
 * errors, busy claims and partial transfers, and check both the library's results and the bus's
 * counters. The fixture tears down the libusb context before and after every test, and main runs
 * the tests only when the preloaded run succeeds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/unix/aStreamUSB.h"
#include "Corvantis2/unix/cvusb.h"
#include "sim/vusb/UsbBus.h"
#include "support/Eventually.h"

namespace {

using vusb::DeviceSpec;

// Defaults to product 0x0005, the family vendor and a 512-byte maximum packet, so a test changes
// only the field whose filtering or chunking it checks.
DeviceSpec Spec(const char* serial, uint16_t product = 0x0005, uint16_t vendor = vusb::kCorvantisVendor,
                uint16_t maxPacket = 512) {
  DeviceSpec spec;
  spec.serial = serial;
  spec.product = product;
  spec.vendor = vendor;
  spec.maxPacket = maxPacket;
  return spec;
}

// Configures only the first emulated module; silent turns the heartbeat off by setting its period
// to 0 instead of 200 ms.
vmodule::Options ModuleOptions(uint32_t serial, uint8_t model = 5, bool silent = false) {
  vmodule::Options options;
  options.modules[0].serial = serial;
  options.modules[0].model = model;
  options.heartbeatMs = silent ? 0 : 200;
  return options;
}

// Every test starts and ends without a libusb context, so that each
// enumerates the bus it made.
class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override { Corvantis_libusb_exit(); }
  void TearDown() override { Corvantis_libusb_exit(); }

  // Opens a raw cvusb device through libusb.
  cvusb_device* Open(const char* serial, aErr expected = aErrNone) {
    cvusb_device* device = cvusb_create_usb(true);
    EXPECT_NE(device, nullptr);
    // The device is returned even when the open fails, so a caller can inspect its state; the
    // caller must pass it to cvusb_destroy either way.
    EXPECT_EQ(cvusb_open_corvantis_device(device, serial), expected);
    return device;
  }

  // One bus per test, so devices added in one test never reach the next test's enumeration.
  vusb::UsbBus bus;
};

// Shared through the enumeration callback's ref pointer, collecting every spec across calls.
struct Seen {
  std::vector<linkSpec> specs;
  size_t stopAfter = 0;  // 0: never
};

// Returning false stops the enumeration; with stopAfter 1 the first spec gives size 1, which is
// not below 1, so the count returned is 1.
bool Collect(const linkSpec* spec, bool* success, void* ref) {
  auto* seen = static_cast<Seen*>(ref);
  seen->specs.push_back(*spec);
  *success = true;
  return seen->stopAfter == 0 || seen->specs.size() < seen->stopAfter;
}

// Only "0000002A" (product 0x0013) and "00abcdef" (product 0x0107) pass; the others fail on
// product bit 15, the vendor or the serial length. The model is the product's low byte, so 0x0107
// gives 0x07, and lower-case hex still parses to 0x00ABCDEF.
TEST_F(UsbTest, EnumerationTakesOnlyFamilyDevicesWithEightDigitSerials) {
  bus.Add(Spec("0000002A", 0x0013), nullptr);
  bus.Add(Spec("00000B0B", 0x8001), nullptr);          // product bit 15
  bus.Add(Spec("00000C0C", 0x0013, 0x1234), nullptr);  // another vendor
  bus.Add(Spec("1234567", 0x0013), nullptr);           // 7 characters
  bus.Add(Spec("00abcdef", 0x0107), nullptr);          // lower-case digits
  Seen seen;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, Collect, &seen, 0), 2u);
  ASSERT_EQ(seen.specs.size(), 2u);
  // The callback order is not checked, so the specs are sorted by serial before they are compared.
  std::sort(seen.specs.begin(), seen.specs.end(),
            [](const linkSpec& a, const linkSpec& b) { return a.serialNumber < b.serialNumber; });
  EXPECT_EQ(seen.specs[0].serialNumber, 0x2Au);
  EXPECT_EQ(seen.specs[0].usbSerial, 0x2Au);
  EXPECT_EQ(seen.specs[0].model, 0x13u);
  EXPECT_EQ(seen.specs[0].type, static_cast<uint32_t>(USB));
  EXPECT_EQ(seen.specs[0].moduleAddress, 0u);
  EXPECT_EQ(seen.specs[1].serialNumber, 0x00ABCDEFu);
  EXPECT_EQ(seen.specs[1].model, 0x07u);

  Seen first;
  first.stopAfter = 1;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, Collect, &first, 0), 1u);
  EXPECT_EQ(first.specs.size(), 1u);

  // FindModule hands back a spec the caller owns and frees with aLinkSpec_Destroy; 0x00000B0B is
  // skipped because its product has bit 15 set.
  linkSpec* found = aDiscovery_FindModule(USB, 0x00ABCDEF, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->usbSerial, 0x00ABCDEFu);
  aLinkSpec_Destroy(&found);
  EXPECT_EQ(aDiscovery_FindModule(USB, 0x00000B0B, 0), nullptr);
}

TEST_F(UsbTest, OpenComparesTheSerialStringExactly) {
  bus.Add(Spec("1234abcd"), nullptr);
  bus.Add(Spec("00000010", 0x8001), nullptr);
  aStream* stream = nullptr;
  // 0x1234ABCD never matches the device's lower-case serial string, so the open fails and the
  // output pointer stays null.
  EXPECT_EQ(aStream_CreateUSB(0x1234ABCD, &stream), aErrNotFound);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(aStream_CreateUSB(0x10, &stream), aErrNotFound);  // bit 15: never opened
  // A zero serial and a null output pointer are both rejected as parameter errors before any
  // lookup.
  EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
  EXPECT_EQ(aStream_CreateUSB(0x10, nullptr), aErrParam);
  // Opening by the exact string succeeds; the endpoints are 0x81 in and 0x02 out, and the out
  // packet size comes from the spec.
  cvusb_device* device = Open("1234abcd");
  EXPECT_EQ(device->state, cvusbStateReady);
  EXPECT_EQ(device->inEndpoint, 0x81);
  EXPECT_EQ(device->outEndpoint, 0x02);
  EXPECT_EQ(device->outMaxPacket, 512);
  // cvusb_destroy also nulls the caller's pointer.
  EXPECT_EQ(cvusb_destroy(&device), aErrNone);
  EXPECT_EQ(device, nullptr);
}

// A busy claim gives aErrBusy after exactly one claim attempt. A device without the data interface
// gives aErrConfiguration and leaves the device closed with no handle.
TEST_F(UsbTest, BusyClaimAndMissingInterface) {
  const int busy = bus.Add(Spec("000000B5"), nullptr);
  bus.knobs(busy).claimBusy = true;
  DeviceSpec other = Spec("000000C0");
  other.dataInterface = false;
  bus.Add(other, nullptr);
  aStream* stream = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0xB5, &stream), aErrBusy);
  EXPECT_EQ(bus.counters(busy).claims, 1u);
  cvusb_device* device = Open("000000C0", aErrConfiguration);
  EXPECT_EQ(device->state, cvusbStateClosed);
  EXPECT_EQ(device->handle, nullptr);
  cvusb_destroy(&device);
}

TEST_F(UsbTest, WritesAreChunkedBelowFiveHundredTwelve) {
  const int high = bus.Add(Spec("00000512"), nullptr);
  const int full = bus.Add(Spec("00000064", 5, vusb::kCorvantisVendor, 64), nullptr);
  std::vector<uint8_t> bytes(1000, 0x5A);
  cvusb_device* device = Open("00000512");
  // With a 512-byte maximum packet, 1000 bytes go as 511 then 489; on the 64-byte device a 64-byte
  // write goes as one transfer of 64.
  EXPECT_EQ(cvusb_write_to_device(device, bytes.data(), 1000), aErrNone);
  EXPECT_EQ(bus.OutTransfers(high), (std::vector<size_t>{511, 489}));
  cvusb_destroy(&device);

  device = Open("00000064");
  EXPECT_EQ(device->outMaxPacket, 64);
  EXPECT_EQ(cvusb_write_to_device(device, bytes.data(), 64), aErrNone);
  EXPECT_EQ(bus.OutTransfers(full), (std::vector<size_t>{64}));
  cvusb_destroy(&device);
}

TEST_F(UsbTest, WriteRetriesAfterStallsAndNeverRepeatsTakenBytes) {
  const int id = bus.Add(Spec("0000057A"), nullptr);
  std::vector<uint8_t> bytes(100, 1);
  cvusb_device* device = Open("0000057A");
  // Each of the two stalls is cleared with a clear-halt and the write is retried, so the device
  // takes all 100 bytes in one transfer.
  bus.knobs(id).stallOut = 2;
  EXPECT_EQ(cvusb_write_to_device(device, bytes.data(), 100), aErrNone);
  EXPECT_EQ(bus.counters(id).clearHalts, 2u);
  EXPECT_EQ(bus.OutTransfers(id), (std::vector<size_t>{100}));

  bus.ClearOutTransfers(id);
  // The device takes only 40 bytes, so the next transfer carries the remaining 60 instead of
  // starting over.
  bus.knobs(id).partialOut = 40;
  EXPECT_EQ(cvusb_write_to_device(device, bytes.data(), 100), aErrNone);
  EXPECT_EQ(bus.OutTransfers(id), (std::vector<size_t>{40, 60}));

  // Ten failures in one call: the bytes are not sent.
  bus.ClearOutTransfers(id);
  bus.knobs(id).stallOut = 10;
  EXPECT_EQ(cvusb_write_to_device(device, bytes.data(), 100), aErrWrite);
  EXPECT_TRUE(bus.OutTransfers(id).empty());
  cvusb_destroy(&device);
}

TEST_F(UsbTest, FourIOErrorsAreAbsorbedAndTheFifthIsFinal) {
  const int id = bus.Add(Spec("000000E5"), nullptr);
  cvusb_device* device = Open("000000E5");
  // Five queued I/O errors: the first four reads return aErrNotReady and raise errorCount from 1
  // to 4 with the device still ready; the fifth read is final.
  bus.knobs(id).ioErrorsIn = 5;
  uint8_t byte = 0;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(cvusb_get_from_device(device, &byte), aErrNotReady) << i;
    EXPECT_EQ(device->errorCount, i);
    EXPECT_EQ(device->state, cvusbStateReady);
  }
  EXPECT_EQ(cvusb_get_from_device(device, &byte), aErrIO);
  EXPECT_EQ(device->state, cvusbStateFailed);
  // Once failed, the device answers reads and writes with aErrIO without issuing any more in
  // transfers, as the unchanged counter shows.
  const uint32_t transfers = bus.counters(id).inTransfers;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(cvusb_get_from_device(device, &byte), aErrIO);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(cvusb_write_to_device(device, bytes, sizeof bytes), aErrIO);
  EXPECT_EQ(bus.counters(id).inTransfers, transfers);  // a failed device is not asked again
  cvusb_destroy(&device);
}

TEST_F(UsbTest, ReadTimeoutAndStallAreNotReadyWithoutErrors) {
  const int id = bus.Add(Spec("000000A1"), nullptr);
  cvusb_device* device = Open("000000A1");
  uint8_t byte = 0x77;
  // An empty read waits about a second, taking at least 900 ms, then returns aErrNotReady without
  // touching the byte or counting an error.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cvusb_get_from_device(device, &byte), aErrNotReady);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(byte, 0x77);
  EXPECT_EQ(device->errorCount, 0);
  // A stalled read is cleared with one clear-halt and also reported as not ready, with no error
  // counted.
  bus.knobs(id).stallIn = 1;
  EXPECT_EQ(cvusb_get_from_device(device, &byte), aErrNotReady);
  EXPECT_EQ(bus.counters(id).clearHalts, 1u);
  EXPECT_EQ(device->errorCount, 0);
  cvusb_destroy(&device);
}

struct Match {
  uint8_t command, option;
};

// The predicate for aLink_AwaitFirst: it accepts only packets with at least two data bytes whose
// first two equal the awaited command and option.
bool MatchReply(const aPacket* packet, void* ref) {
  const auto* m = static_cast<const Match*>(ref);
  return packet->dataSize >= 2 && packet->data[0] == m->command && packet->data[1] == m->option;
}

// The serial number, or 0 when no reply came within timeoutMs.
uint32_t AskSerial(aLinkRef link, uint32_t timeoutMs = static_cast<uint32_t>(kEventDeadline.count())) {
  // The reply is matched on data bytes 3 and 9. The serial is read big-endian from data[3..6] only
  // when the reply has exactly 7 bytes; bytes 00 00 00 2A give 0x2A, and any other size gives 0.
  const uint8_t request[] = {3, 0x49, 0x20};
  aPacket* packet = aPacket_CreateWithData(6, sizeof request, request);
  EXPECT_EQ(aLink_PutPacket(link, packet), aErrNone);
  aPacket_Destroy(&packet);
  Match match{3, 9};
  aPacket* reply = aLink_AwaitFirst(link, MatchReply, &match, timeoutMs);
  if (!reply) return 0;
  uint32_t serial = 0;
  if (reply->dataSize == 7)
    serial = uint32_t{reply->data[3]} << 24 | uint32_t{reply->data[4]} << 16 | uint32_t{reply->data[5]} << 8 |
             reply->data[6];
  aPacket_Destroy(&reply);
  return serial;
}

TEST_F(UsbTest, LinkTalksToTheModuleAndIsSharedByUseCount) {
  bus.AddModule(Spec("0000002A"), ModuleOptions(0x2A));
  // A second create for the same serial returns the same ref. Destroying one holder zeroes only
  // that variable and leaves the link running; once the last holder is gone the ref is invalid, so
  // destroying a copy returns aErrParam.
  aLinkRef link = aLink_CreateUSB(0x2A);
  ASSERT_NE(link, 0u);
  aLinkRef again = aLink_CreateUSB(0x2A);
  EXPECT_EQ(again, link);
  EXPECT_EQ(AskSerial(link), 0x2Au);
  EXPECT_EQ(aLink_Destroy(&again), aErrNone);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(AskSerial(link), 0x2Au);  // still running
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
  aLinkRef gone = link;
  EXPECT_EQ(aLink_Destroy(&gone), aErrParam);
}

TEST_F(UsbTest, ModuleWithoutHandshakeGetsNoLink) {
  vmodule::Options options = ModuleOptions(0x5E);
  const int id = bus.AddModule(Spec("0000005E"), options);
  // A module that never answers the handshake gets no link, and 0 is returned just as for a serial
  // that is absent from the bus.
  bus.module(id)->knobs().silent = true;
  EXPECT_EQ(aLink_CreateUSB(0x5E), 0u);
  EXPECT_EQ(aLink_CreateUSB(0x77), 0u);  // not on the bus at all
}

TEST_F(UsbTest, ReplugAfterRestartIsFoundWithAFreshContext) {
  const int id = bus.AddModule(Spec("000000F1"), ModuleOptions(0xF1));
  aLinkRef link = aLink_CreateUSB(0xF1);
  ASSERT_NE(link, 0u);
  // The module asks its transport for a restart, as its loader does.
  // Away for a second: long enough to be seen gone on a loaded machine.
  ASSERT_TRUE(bus.module(id)->Restart(1000));
  EXPECT_TRUE(Eventually([&] { return !bus.Present(id); }));
  // The old handle is dead: the link reports the failure.
  EXPECT_EQ(AskSerial(link, 1000), 0u);
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);

  ASSERT_TRUE(Eventually([&] { return bus.Present(id); }));
  // A plug count of 2 shows the device came back as a new attachment. The context is then torn
  // down, so discovery enumerates the bus as it is now.
  EXPECT_EQ(bus.counters(id).plugs, 2u);
  Corvantis_libusb_exit();  // what the flows do before every third attempt
  linkSpec* found = aDiscovery_FindModule(USB, 0xF1, 0);
  ASSERT_NE(found, nullptr);
  aLinkSpec_Destroy(&found);
  link = aLink_CreateUSB(0xF1);
  ASSERT_NE(link, 0u);
  EXPECT_EQ(AskSerial(link), 0xF1u);
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

TEST_F(UsbTest, KernelNodeIsUsedWhenPresentWithoutLibusb) {
  // The pseudo-terminal's master plays the device; its slave, made raw with VMIN 0 and VTIME 0,
  // plays the driver's node.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char name[64];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  // Raw, and a read with nothing there returns 0 bytes at once, as the
  // driver's node does.
  const int keep = open(name, O_RDWR | O_NOCTTY);
  termios raw{};
  tcgetattr(keep, &raw);
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(keep, TCSANOW, &raw);
  // Links the node name for serial 0000BEEF to the pty before the device is added, so that serial
  // is found as having a kernel node.
  ASSERT_TRUE(bus.AddNodeLink("corvantis.0000BEEF", name));
  const int id = bus.Add(Spec("0000BEEF"), nullptr);

  // Through the node, the stream opens without creating a libusb context and without any ioctl on
  // the emulated device.
  ASSERT_TRUE(cvusb_is_kernel_driver_installed(0xBEEF));
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0xBEEF, &stream), aErrNone);
  EXPECT_FALSE(Corvantis_libusb_context_exists());
  EXPECT_EQ(bus.counters(id).ioctls, 0u);

  const uint8_t out[] = {0xAD, 0x00};
  EXPECT_EQ(aStream_Write(stream, out, sizeof out), aErrNone);
  uint8_t got[2] = {};
  ASSERT_EQ(read(master, got, sizeof got), 2);
  EXPECT_EQ(std::memcmp(got, out, 2), 0);
  uint8_t byte = 0;
  // Nothing has been written from the master yet, so the read reports aErrNotReady.
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  const uint8_t in[] = {0x06, 0x00};
  ASSERT_EQ(write(master, in, sizeof in), 2);
  uint8_t back[2] = {};
  // The bytes written to the master reach the slave asynchronously, so the read is retried until
  // it succeeds.
  EXPECT_TRUE(Eventually([&] { return aStream_Read(stream, back, 2) == aErrNone; }));
  EXPECT_EQ(std::memcmp(back, in, 2), 0);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  close(keep);
  close(master);
}

}  // namespace

int main(int argc, char** argv) {
  // When the preloaded run cannot be set up, the binary exits with 1 without running any test.
  if (!vusb::RunUnderPreload(argv)) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
