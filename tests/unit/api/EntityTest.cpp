// Entities (system, I2C, store commands, byte sequences) against the virtual
// module, over TCP and over a serial link on a pseudo-terminal.

#include <array>

#include "Corvantis2/api/I2CClass.h"
#include "Corvantis2/api/SystemClass.h"
#include "support/TempDir.h"
#include "tests/unit/api/ApiFixture.h"

namespace apitest {
namespace {

// Binds a system entity and an I2C entity, both at index 0, to the fixture's module; the base
// SetUp must run first so that module_ exists.
class EntityTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    system_.init(module_.get(), 0);
    i2c_.init(module_.get(), 0);
  }
  SystemClass system_;
  I2CClass i2c_;
};

// One request case: the entity call to make and the exact bytes of the first packet it must send
// to the device.
struct RequestCase {
  const char* name;
  std::function<aErr(SystemClass&)> call;
  Bytes sent;
};

// Packets are command 3, then the option byte, then 0x20, then any subindex, then the value
// big-endian. The option byte carries 0x40 for a get and 0x80 for a set. For example, the serial
// number is option 9 and becomes 0x49, while setPowerLimitMax is option 34 and becomes 0x80|0x22 =
// 0xA2 followed by 1, 2, 3, 4.
TEST_F(EntityTest, RequestsCarryTheirBytes) {
  const RequestCase cases[] = {
      {"getSerialNumber",
       [](SystemClass& s) {
         uint32_t v;
         return s.getSerialNumber(&v);
       },
       {3, 0x49, 0x20}},
      {"save", [](SystemClass& s) { return s.save(); }, {3, 0x8A, 0x20}},
      {"setUEI8(2, 6)", [](SystemClass& s) { return s.setUEI8(2, 6); }, {3, 0x82, 0x20, 6}},
      {"setUEI32(34)",
       [](SystemClass& s) { return s.setPowerLimitMax(0x01020304); },
       {3, 0xA2, 0x20, 1, 2, 3, 4}},
      {"getUEI8 with subindex",
       [](SystemClass& s) {
         uint8_t v;
         return s.getUEI8(4, 9, &v);
       },
       {3, 0x44, 0x20, 9}},
      {"setUEI16 with subindex",
       [](SystemClass& s) { return s.setUEI16(3, 2, 0xBEEF); },
       {3, 0x83, 0x20, 2, 0xBE, 0xEF}},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the recorded requests first makes sent[0] the request of this case alone.
    device_->ClearRequests();
    c.call(system_);
    const auto sent = RequestsTo(*device_, kAddress);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], c.sent);
  }
  // After all the cases, an ordinary get still round-trips and returns the device's serial number.
  uint32_t serial = 0;
  ASSERT_EQ(system_.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
}

TEST_F(EntityTest, SetErrorRepliesAndMissingModulesGiveTheirCodes) {
  // The interceptor answers the set of option 2 with index 0x80, the error marker, and code 5; the
  // entity must turn that reply into aErrBusy.
  device_->SetInterceptor(Answer({3, 0x82}, {{3, 0xC2, 0x80, 5}}));
  EXPECT_EQ(system_.setRouter(6), aErrBusy);
  // With the interceptor removed, the virtual module answers for itself: option 44 is unknown to
  // it and option 9 cannot be written.
  device_->SetInterceptor({});
  EXPECT_EQ(system_.setUEI8(44, 1), aErrInvalidOption);
  EXPECT_EQ(system_.setUEI32(9, 1), aErrPermission) << "the serial number is read-only";
  uint8_t value = 0;
  // A null output pointer is refused with aErrParam.
  EXPECT_EQ(system_.getUEI8(1, nullptr), aErrParam);
  // An entity never passed to init has no module, so every call gives aErrResource.
  SystemClass detached;
  EXPECT_EQ(detached.getModule(&value), aErrResource);
  EXPECT_EQ(detached.save(), aErrResource);
  EXPECT_EQ(detached.saveEntityToStore(), aErrResource);
}

// A recovery loader reports its chip's identifier one word per subindex,
// the last word first; other modules do not know the option.
TEST_F(EntityTest, ChipIdentifierWordsAnswerTheirSubindex) {
  uint32_t word = 0;
  // The default device options set no chip identifier, so option 39 is unknown to the module.
  EXPECT_EQ(system_.getUEI32(39, 0, &word), aErrInvalidOption) << "a module without a chip identifier";

  vmodule::Options options = DeviceOptions();
  options.modules[0].chipId = std::array<uint32_t, 4>{0x1A2B3C4D, 0x00000001, 0xCAFEF00D, 0x76543210};
  // The old module is released before StartDevice brings up a device with the chip identifier;
  // system_ is then rebound to the new module.
  module_.reset();
  StartDevice(options);
  system_.init(module_.get(), 0);
  // The words are the configured array reversed: subindex 0 gives the last configured word,
  // 0x76543210, and subindex 3 gives the first.
  const uint32_t expected[4] = {0x76543210, 0xCAFEF00D, 0x00000001, 0x1A2B3C4D};
  for (uint8_t subindex = 0; subindex < 4; ++subindex) {
    SCOPED_TRACE(subindex);
    device_->ClearRequests();
    ASSERT_EQ(system_.getUEI32(39, subindex, &word), aErrNone);
    EXPECT_EQ(word, expected[subindex]);
    EXPECT_EQ(RequestsTo(*device_, kAddress).at(0), (Bytes{3, 0x40 | 39, 0x20, subindex}));
  }
  // Only subindexes 0 to 3 exist, so 4 gives aErrRange. A get without a subindex gives aErrSize,
  // and the identifier cannot be written.
  EXPECT_EQ(system_.getUEI32(39, 4, &word), aErrRange);
  EXPECT_EQ(system_.getUEI32(39, &word), aErrSize) << "no subindex";
  EXPECT_EQ(system_.setUEI32(39, 0, 1), aErrPermission);
}

TEST_F(EntityTest, EveryReadableSystemOptionAnswersAndWritableOnesKeepTheirValue) {
  // Getters of every option of the system entity, by kind.
  const std::vector<std::pair<const char*, std::function<aErr(SystemClass&)>>> getters = {
#define U8(f)                                         \
  {                                                   \
#f, [](SystemClass& s) { uint8_t v; return s.f(&v); } \
  }
#define U32(f)                                         \
  {                                                    \
#f, [](SystemClass& s) { uint32_t v; return s.f(&v); } \
  }
#define I32(f)                                        \
  {                                                   \
#f, [](SystemClass& s) { int32_t v; return s.f(&v); } \
  }
      U8(getModule),
      U8(getRouter),
      U8(getHBInterval),
      U8(getLED),
      U8(getBootSlot),
      U32(getVersion),
      U8(getModel),
      U32(getSerialNumber),
      U32(getInputVoltage),
      U8(getModuleHardwareOffset),
      U8(getModuleBaseAddress),
      U8(getModuleSoftwareOffset),
      U8(getRouterAddressSetting),
      U32(getInputCurrent),
      U32(getUptime),
      I32(getMaximumTemperature),
      I32(getUnregulatedVoltage),
      I32(getUnregulatedCurrent),
      I32(getTemperature),
      I32(getMinimumTemperature),
      U8(getInputPowerSource),
      U8(getInputPowerBehavior),
      U32(getPowerLimit),
      U32(getPowerLimitMax),
      U32(getPowerLimitState),
      U8(getLinkInterface),
      U32(getHardwareVersion),
      U32(getErrors),
      U8(getLEDMaxBrightness),
      U32(getBuild),
      U32(getProtocolFeatures),
#undef U8
#undef U32
#undef I32
  };
  // Each getter only has to succeed; the values are checked below just where the device options
  // fix them.
  for (const auto& [name, get] : getters) EXPECT_EQ(get(system_), aErrNone) << name;

  // These values come from DeviceOptions: model 5, build 4711, the pooled-packet feature bit, and
  // a minimum temperature below zero.
  uint32_t version = 0, features = 0, build = 0;
  uint8_t model = 0;
  int32_t minimum = 0;
  ASSERT_EQ(system_.getVersion(&version), aErrNone);
  EXPECT_NE(version, 0u);
  ASSERT_EQ(system_.getModel(&model), aErrNone);
  EXPECT_EQ(model, 5);
  ASSERT_EQ(system_.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 4711u);
  ASSERT_EQ(system_.getProtocolFeatures(&features), aErrNone);
  EXPECT_TRUE(features & kPROTOCOL_FEATURE_POOLED);
  ASSERT_EQ(system_.getMinimumTemperature(&minimum), aErrNone);
  EXPECT_LT(minimum, 0);

  // Each write is read back through a getter widened to uint32_t, so byte-sized and word-sized
  // options can share one comparison.
  struct Write {
    const char* name;
    std::function<aErr(SystemClass&)> set;
    std::function<aErr(SystemClass&, uint32_t*)> get;
    uint32_t value;
  };
  // The byte getters read into a local byte first and copy it out, because the getter cannot write
  // through a uint32_t pointer.
  const Write writes[] = {
      {"LED", [](SystemClass& s) { return s.setLED(1); },
       [](SystemClass& s, uint32_t* v) {
         uint8_t b = 0;
         aErr e = s.getLED(&b);
         *v = b;
         return e;
       },
       1},
      {"boot slot", [](SystemClass& s) { return s.setBootSlot(2); },
       [](SystemClass& s, uint32_t* v) {
         uint8_t b = 0;
         aErr e = s.getBootSlot(&b);
         *v = b;
         return e;
       },
       2},
      {"software offset", [](SystemClass& s) { return s.setModuleSoftwareOffset(8); },
       [](SystemClass& s, uint32_t* v) {
         uint8_t b = 0;
         aErr e = s.getModuleSoftwareOffset(&b);
         *v = b;
         return e;
       },
       8},
      {"power limit", [](SystemClass& s) { return s.setPowerLimitMax(777); },
       [](SystemClass& s, uint32_t* v) { return s.getPowerLimitMax(v); }, 777},
      {"brightness", [](SystemClass& s) { return s.setLEDMaxBrightness(9); },
       [](SystemClass& s, uint32_t* v) {
         uint8_t b = 0;
         aErr e = s.getLEDMaxBrightness(&b);
         *v = b;
         return e;
       },
       9},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(w.set(system_), aErrNone);
    uint32_t back = 0;
    ASSERT_EQ(w.get(system_, &back), aErrNone);
    EXPECT_EQ(back, w.value);
  }
  EXPECT_EQ(system_.routeToMe(1), aErrNone);
  EXPECT_EQ(system_.logEvents(), aErrNone);
  // The factory reset must undo the LED value of 1 written above, which leaves the LED at 0.
  EXPECT_EQ(system_.resetDeviceToFactoryDefaults(), aErrNone);
  uint8_t led = 9;
  ASSERT_EQ(system_.getLED(&led), aErrNone);
  EXPECT_EQ(led, 0);
}

TEST_F(EntityTest, NameAndPowerConfigTravelAsByteSequences) {
  // A 50-byte name is longer than one packet's 24 bytes, so the set and the get both span three
  // packets: 24, 24 and 2 bytes.
  const std::string name(50, 'n');
  ASSERT_EQ(system_.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), aErrNone);
  uint8_t buffer[64] = {};
  size_t length = sizeof buffer;
  ASSERT_EQ(system_.getName(buffer, &length), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), name);

  const uint32_t words[] = {0x11223344, 7, 0xFFFFFFFF};
  // Three 32-bit words go out, and the get must report a count of 3 words, not 12 bytes.
  ASSERT_EQ(system_.setInputPowerBehaviorConfig(words, 3), aErrNone);
  uint32_t back[8] = {};
  size_t count = 8;
  ASSERT_EQ(system_.getInputPowerBehaviorConfig(back, &count), aErrNone);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(back, back + 3), std::vector<uint32_t>(words, words + 3));

  // Capacity 30 on a 50-byte reply: the second packet does not fit.
  size_t received = 99;
  // The first 24-byte packet fits into the capacity of 30, but the second would bring the total to
  // 48, so the call stops with aErrMemory after 24 bytes.
  EXPECT_EQ(system_.getUEIBytes(32, buffer, 30, &received), aErrMemory);
  EXPECT_EQ(received, 24u);
  // The unread packets of that reply are discarded so that they cannot answer a later get of
  // option 32.
  system_.drainUEI(32);
  // A capacity of zero is refused with aErrParam.
  EXPECT_EQ(system_.getUEIBytes(32, buffer, 0, &received), aErrParam);
}

TEST_F(EntityTest, SequenceNumbersWrapAfterOneHundredAndTwentyEightPackets) {
  // A direct link is used so that the 130 scripted replies reach the entity as written.
  UseDirectLink();
  // 130 packets of one byte each, numbered modulo 128.
  std::vector<Bytes> replies;
  // The last byte of each reply is 0x80 (more to come) on all packets but the last, ORed with n &
  // 0x7F. Packet 128 therefore restarts at sequence 0, and packet 129 ends the sequence with
  // sequence 1.
  for (int n = 0; n < 130; ++n)
    replies.push_back({3, 32, 0, static_cast<uint8_t>('a' + n % 26),
                       static_cast<uint8_t>((n < 129 ? 0x80 : 0) | (n & 0x7F))});
  // The scripted packets answer the get of option 32, whose option byte is 0x40|32 = 0x60.
  device_->SetInterceptor(Answer({3, 0x60}, replies));
  uint8_t buffer[200] = {};
  size_t received = 0;
  ASSERT_EQ(system_.getUEIBytes(32, buffer, sizeof buffer, &received), aErrNone);
  EXPECT_EQ(received, 130u);
  // The last byte must come from packet 129: 129 % 26 = 25, so the byte is 'z'.
  EXPECT_EQ(buffer[129], 'a' + 129 % 26);
}

TEST_F(EntityTest, AwaitTakesAQueuedValueWithoutAsking) {
  // A get sent by hand; the entity only waits for its reply.
  const uint8_t get[] = {0x49, 0x20};
  // Sends the get of option 9 with the request index as a raw packet on command 3, bypassing the
  // entity's getter.
  ASSERT_EQ(system_.sendPacket(3, sizeof get, get), aErrNone);
  uint32_t value = 0;
  // awaitUEI32Val only waits for the queued reply, so the device must have seen just the one
  // hand-sent request.
  ASSERT_EQ(system_.awaitUEI32Val(9, &value, 0), aErrNone);
  EXPECT_EQ(value, kSerial);
  EXPECT_EQ(RequestsTo(*device_, kAddress).size(), 1u);
  // A null output pointer is refused with aErrParam.
  EXPECT_EQ(system_.awaitUEI32Val(9, nullptr, 0), aErrParam);
  // Drained replies are gone. The reply to a later request comes behind
  // the one to be drained: once it is here, so is the other.
  ASSERT_EQ(system_.sendPacket(3, sizeof get, get), aErrNone);
  uint8_t led = 0;
  // The LED get's reply arrives behind the serial reply, so once getLED returns, the serial reply
  // is already queued for the drain.
  ASSERT_EQ(system_.getLED(&led), aErrNone);
  ASSERT_EQ(system_.drainUEI(9), aErrNone);
  // The drain removed the serial reply, so there is nothing left to await and the call times out.
  EXPECT_EQ(system_.awaitUEI32Val(9, &value, 0), aErrTimeout);
}

// The check turns a byte count into a count of units of the given size. For example, 12 bytes of
// 4-byte units becomes 3. A count of 10 is not a whole number of units, so it gives aErrMemory and
// the count is left unchanged.
TEST(EntityBytesCheck, CountsMustBeWholeUnits) {
  struct Case {
    size_t count, unit;
    aErr result;
    size_t after;
  };
  const Case cases[] = {
      {10, 4, aErrMemory, 10}, {12, 4, aErrNone, 3}, {0, 4, aErrNone, 0}, {5, 1, aErrNone, 5}};
  for (const Case& c : cases) {
    size_t count = c.count;
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, c.unit), c.result);
    EXPECT_EQ(count, c.after);
  }
  EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);
}

// Store commands go to command 0x5C (92). The option is 0x80 ORed with 0 for save, 1 for reset or
// 2 for load. The request ends with the entity's class and index: 8 and 1 for the second I2C
// entity, 3 and 0 for the system.
TEST_F(EntityTest, StoreCommandsSetAnOptionOfClassNinetyTwo) {
  I2CClass second;
  // The device refuses this second I2C entity with aErrInvalidEntity, but the store request is
  // still sent, so its bytes can be checked.
  second.init(module_.get(), 1);
  struct Case {
    const char* name;
    std::function<aErr()> call;
    Bytes sent;
    aErr result;
  };
  const Case cases[] = {
      {"save i2c 1",
       [&] { return second.saveEntityToStore(); },
       {0x5C, 0x80, 0x20, 0, 0, 8, 1},
       aErrInvalidEntity},
      {"reset system",
       [&] { return system_.resetEntityToFactoryDefaults(); },
       {0x5C, 0x81, 0x20, 0, 0, 3, 0},
       aErrNone},
      {"load system",
       [&] { return system_.loadEntityFromStore(); },
       {0x5C, 0x82, 0x20, 0, 0, 3, 0},
       aErrNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->ClearRequests();
    EXPECT_EQ(c.call(), c.result);
    // Each call sends exactly one request, and that request is the case's bytes.
    EXPECT_EQ(RequestsTo(*device_, kAddress), (std::vector<Bytes>{c.sent}));
  }
  // Saved, changed, loaded: the saved value is back.
  ASSERT_EQ(system_.setLED(3), aErrNone);
  // The saved LED value of 3 must survive the later set to 4, because loading restores the stored
  // value.
  ASSERT_EQ(system_.saveEntityToStore(), aErrNone);
  ASSERT_EQ(system_.setLED(4), aErrNone);
  ASSERT_EQ(system_.loadEntityFromStore(), aErrNone);
  uint8_t led = 0;
  ASSERT_EQ(system_.getLED(&led), aErrNone);
  EXPECT_EQ(led, 3);
}

TEST_F(EntityTest, I2CTransfersAndTheirLimits) {
  uint8_t buffer[24] = {};
  // Transfers of 24 bytes are refused before sending, with aErrSize; speed 4 is refused with
  // aErrParam.
  EXPECT_EQ(i2c_.read(0xA0, 24, buffer), aErrSize);
  EXPECT_EQ(i2c_.write(0xA0, 24, buffer), aErrSize);
  EXPECT_EQ(i2c_.setSpeed(4), aErrParam);
  ASSERT_EQ(i2c_.setSpeed(2), aErrNone);
  uint8_t speed = 0;
  ASSERT_EQ(i2c_.getSpeed(&speed), aErrNone);
  EXPECT_EQ(speed, 2);
  const uint8_t write[] = {0x10, 'h', 'i', '!'};
  // The first byte, 0x10, is written as the pointer. Writing that pointer alone before the read
  // makes the read return the three bytes written after it.
  ASSERT_EQ(i2c_.write(0xA0, sizeof write, write), aErrNone);
  const uint8_t pointer[] = {0x10};
  ASSERT_EQ(i2c_.write(0xA0, 1, pointer), aErrNone);
  ASSERT_EQ(i2c_.read(0xA0, 3, buffer), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "hi!");
  // The refused transfers sent nothing: the first request is the first
  // write, answered before it returned.
  const auto sent = RequestsTo(*device_, kAddress);
  // The write goes out as command 8, then 0, then address 0xA0, then the count 4 and 2, then the
  // data. The read uses address 0xA1 with count 3.
  EXPECT_EQ(sent.front(), (Bytes{8, 0, 0xA0, 4, 2, 0x10, 'h', 'i', '!'}));
  EXPECT_EQ(sent.back(), (Bytes{8, 0, 0xA1, 3, 2}));

  // No device answers at address 0x40, so the read gives aErrNotFound.
  EXPECT_EQ(i2c_.read(0x40, 2, buffer), aErrNotFound) << "no device at that address";
  EXPECT_EQ(i2c_.setPullup(1), aErrNone);
  // A scripted read reply that stops after the address byte is malformed, so the read gives
  // aErrPacket.
  device_->SetInterceptor(Answer({8, 0, 0xA1}, {{8, 0, 0xA1, 0}}));
  EXPECT_EQ(i2c_.read(0xA0, 2, buffer), aErrPacket) << "a reply of four bytes";
  // This reply claims a count of 9 but carries only three bytes after the count, which is also
  // aErrPacket.
  device_->SetInterceptor(Answer({8, 0, 0xA1}, {{8, 0, 0xA1, 9, 0, 1, 2}}));
  EXPECT_EQ(i2c_.read(0xA0, 2, buffer), aErrPacket) << "a count the reply does not hold";
}

TEST_F(EntityTest, GetsWorkWithoutStreamsAndStreamsAreOffOnTheDevice) {
  uint8_t state = 9;
  // Streaming is off on the device, and the get that follows must still be answered by a direct
  // request.
  ASSERT_EQ(link().isLinkStreaming(kAddress, &state), aErrNone);
  EXPECT_EQ(state, 0);
  uint8_t address = 0;
  ASSERT_EQ(system_.getModule(&address), aErrNone);
  EXPECT_EQ(address, kAddress);
  // The stream operations reach the Link (whatever the table answers).
  Link::StreamStatusEntry entries[4];
  size_t count = 0;
  (void)system_.getStreamStatus(entries, 4, &count);
  // The Link and LinkStreams key helpers must agree on where the subindex sits in a stream key.
  EXPECT_EQ(Link::getStreamKeyElement(Link::createStreamKey(2, 3, 4, 5, 6), Link::keySubindex),
            LinkStreams::getStreamKeyElement(LinkStreams::createStreamKey(2, 3, 4, 5, 6), keySubindex));
  Module detached(2, static_cast<uint8_t>(0));
  // A module that was never connected has a link, but the stream status query on it gives
  // aErrConnection.
  EXPECT_EQ(detached.getLink()->getStreamStatus(2, 3, 0xFF, 0, 0xFF, entries, 4, &count), aErrConnection);
}

TEST(EntitySerial, TheSystemEntityAnswersOverAPseudoTerminal) {
  TempDir dir;
  vmodule::Options options = DeviceOptions();
  // A tcpPort of -1 and a ptyLink path leave the pseudo-terminal as the way to reach this device.
  options.tcpPort = -1;
  options.ptyLink = dir.path() + "/ttyVM";
  vmodule::VirtualModule device(options);
  ASSERT_TRUE(device.Start());
  linkSpec spec{};
  spec.type = SERIAL;
  spec.serialNumber = kSerial;
  spec.baudRate = 115200;
  // snprintf copies the pseudo-terminal path into the fixed-size port name and truncates it if it
  // does not fit.
  std::snprintf(spec.portName, sizeof spec.portName, "%s", options.ptyLink.c_str());
  Module module(0, static_cast<uint8_t>(0));
  ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
  // Connecting over the serial link must also learn the module address, just as the TCP connection
  // does.
  EXPECT_EQ(module.getModuleAddress(), kAddress);
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  uint8_t name[64] = {};
  size_t length = sizeof name;
  ASSERT_EQ(system.getName(name, &length), aErrNone);
  // "bench-top" is the name that DeviceOptions gives the virtual module.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), "bench-top");
  const uint8_t bytes[] = {9, 8, 7};
  EXPECT_EQ(module.debug(bytes, 3), aErrNone);
}

}  // namespace
}  // namespace apitest
