/*
 * Tests discovery of modules over UDP and the linkSpec records it yields: replies are parsed from
 * fixed datagrams, unsupported link types must find nothing, and linkSpec creation, copying and
 * destruction are checked. The live tests run inside a private network namespace, where one or two
 * virtual modules answer discovery on the module address and enumeration goes out from the host
 * address. Each live test first calls SerialsSeen until every module has answered once. Only then
 * does it check counts, callback control and lookups. Their failures go into a Checks object whose
 * text is the lambda's result.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/common/aLinkCreate.h"
#include "NetNamespace.h"
#include "sim/vmodule/VirtualModule.h"

namespace {

// inet_pton writes network byte order, so the value compares directly with linkSpec::ipAddress; if
// the text does not parse, the zeroed address 0 is returned.
uint32_t Address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// Discovery replies are sent only on the namespace's module address, so enumerations from the host
// address reach each module on that one interface.
vmodule::Options ModuleOnVB(uint32_t serial, uint16_t port) {
  vmodule::Options options;
  options.modules[0].serial = serial;
  options.modules[0].address = 6;
  options.modules[0].model = 5;
  options.heartbeatMs = 0;
  options.tcpPort = port;
  options.discoveryInterfaces = {kNamespaceModuleAddress};
  return options;
}

// Collect copies every offered spec into specs; the two flags set what Collect reports back to the
// enumeration.
struct Seen {
  std::vector<linkSpec> specs;
  bool stopAtFirst = false;
  bool countThem = true;
};

// *success tells the enumeration whether to count this device, and a false return ends the
// enumeration; the tests below expect 0 when countThem is false and 1 when stopAtFirst is true
// with two modules.
bool Collect(const linkSpec* spec, bool* success, void* ref) {
  auto* seen = static_cast<Seen*>(ref);
  seen->specs.push_back(*spec);
  *success = seen->countThem;
  return !seen->stopAtFirst;
}

// Serial numbers seen over up to `attempts` enumerations through the host
// side, stopping once every wanted one was seen: one enumeration waits 2 s
// for the next reply, which a loaded machine may now and then miss.
// *enumerations counts the requests sent.
std::set<uint32_t> SerialsSeen(const std::set<uint32_t>& wanted, int* enumerations, int attempts = 5) {
  std::set<uint32_t> serials;
  // The loop ends as soon as the set equals wanted, so an extra serial keeps it running until
  // attempts runs out.
  for (int i = 0; i < attempts && serials != wanted; ++i) {
    Seen seen;
    aDiscovery_EnumerateModules(TCPIP, Collect, &seen, Address(kNamespaceHostAddress));
    // This counts every request sent, answered or not, so callers can later wait until each module
    // has replied that many times.
    ++*enumerations;
    for (const linkSpec& spec : seen.specs) serials.insert(spec.serialNumber);
  }
  return serials;
}

bool StartOnDeviceSide(vmodule::VirtualModule& module) {
  return OnDeviceSide([&] { return module.Start(); });
}

// Any call of this callback fails the current test.
bool NeverCalled(const linkSpec*, bool*, void*) {
  ADD_FAILURE() << "callback called";
  return true;
}

// Collects failures inside the namespace child, where gtest cannot report.
class Checks {
 public:
  // expected is cast to A so that, e.g., 1u compares with a size_t without sign warnings; unary +
  // prints uint8_t values as numbers rather than characters.
  template <typename A, typename B>
  void Equal(const A& actual, const B& expected, const char* what) {
    if (actual == static_cast<A>(expected)) return;
    out_ << what << ": got " << +actual << ", expected " << +static_cast<A>(expected) << "\n";
  }
  void True(bool condition, const char* what) {
    if (!condition) out_ << what << "\n";
  }
  // An empty string means every check passed.
  std::string Result() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

TEST(DiscoveryReply, ExampleReplyGivesItsFields) {
  const uint8_t reply[16] = {0x00, 0x06, 0x70, 0x17, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0};
  // The IP address comes from the sender argument, not from the datagram, as the last expectation
  // shows.
  aReply<linkSpec> parsed = aDiscovery_ParseReply(reply, sizeof reply, Address("10.0.0.7"));
  ASSERT_TRUE(parsed.ok());
  const linkSpec& spec = parsed.value;
  EXPECT_EQ(spec.type, TCPIP);
  EXPECT_EQ(spec.serialNumber, 42u);
  // A directly reached module is its own router, so the router fields repeat the module's serial
  // and address.
  EXPECT_EQ(spec.routerSerialNumber, 42u);
  EXPECT_EQ(spec.moduleAddress, 6u);
  EXPECT_EQ(spec.routerAddress, 6u);
  EXPECT_EQ(spec.ipPort, 6000u);
  EXPECT_EQ(spec.model, 5u);
  EXPECT_EQ(spec.ipAddress, Address("10.0.0.7"));
  // Short datagrams: without byte 12 the model is 255; without a whole
  // serial number there is no device.
  parsed = aDiscovery_ParseReply(reply, 12, Address("10.0.0.7"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value.model, 255u);
  parsed = aDiscovery_ParseReply(reply, 7, Address("10.0.0.7"));
  EXPECT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.err, aErrPacket);
  EXPECT_EQ(parsed.refusal, aRefusal::length);
  // rejected reports the offered length, 7, that was too short.
  EXPECT_EQ(parsed.rejected, 7u);
}

// Enumeration of these types must return 0 without ever calling the callback, and the lookups must
// return null.
TEST(Discovery, TypesWithoutEnumerationFindNothing) {
  // The networked types (4 to 7) look for sharing servers: tests/unit/discovery.
  for (uint32_t type : {0u, 3u, 8u, 200u})
    EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(type), NeverCalled, nullptr, 0), 0u) << type;
  EXPECT_EQ(aDiscovery_FindModule(SERIAL, 42, 0), nullptr);
  EXPECT_EQ(aDiscovery_FindFirstModule(SERIAL, 0), nullptr);
}

TEST(LinkSpec, CreateCopyDestroy) {
  linkSpec* spec = aLinkSpec_Create(SERIAL);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->type, SERIAL);
  // Create zeroes the whole raw area apart from the type.
  for (uint8_t b : spec->raw) ASSERT_EQ(b, 0);
  spec->baudRate = 115200;
  std::strcpy(spec->portName, "/dev/ttyUSB0");
  linkSpec* copy = aLinkSpec_Copy(spec);
  ASSERT_NE(copy, nullptr);
  // The copy is byte-for-byte equal to the original, port name included.
  EXPECT_EQ(0, std::memcmp(copy, spec, sizeof *spec));
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
  EXPECT_EQ(spec, nullptr);
  // Destroy nulls the caller's pointer, so a second destroy sees null and is refused.
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
  EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
  EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);
  aLinkSpec_Destroy(&copy);
}

TEST(Discovery, FindsTheModuleAndConnectsToIt) {
  RUN_IN_PRIVATE_NETWORK([] {
    Checks check;
    vmodule::VirtualModule module(ModuleOnVB(42, 6000));
    if (!StartOnDeviceSide(module)) return std::string("virtual module did not start");
    // The module answers its first request once the test's threads run.
    int enumerations = 0;
    check.True(SerialsSeen({42}, &enumerations) == std::set<uint32_t>{42}, "module seen");
    Seen seen;
    // After the warm-up this single enumeration must see exactly the one module, answering on the
    // module address.
    const uint32_t found = aDiscovery_EnumerateModules(TCPIP, Collect, &seen, Address(kNamespaceHostAddress));
    check.Equal(found, 1u, "devices counted");
    check.Equal(seen.specs.size(), 1u, "devices seen");
    if (seen.specs.size() == 1) {
      const linkSpec& spec = seen.specs[0];
      check.Equal(spec.serialNumber, 42u, "serial");
      check.Equal(spec.moduleAddress, 6u, "module address");
      check.Equal(spec.ipPort, 6000u, "port");
      check.Equal(spec.model, 5u, "model");
      check.Equal(spec.ipAddress, Address(kNamespaceModuleAddress), "address");
      aLinkRef link = aLink_CreateTCPIP(spec.serialNumber, spec.ipAddress, spec.ipPort);
      check.True(link != 0, "link to the discovered module");
      aLink_Destroy(&link);
    }
    linkSpec* present = aDiscovery_FindModule(TCPIP, 42, 0);  // every interface
    check.True(present != nullptr, "FindModule of a present module");
    if (present) check.Equal(present->model, 5u, "model of the found module");
    aLinkSpec_Destroy(&present);
    // No module with serial 0x99 exists, so the lookup ends with null.
    linkSpec* absent = aDiscovery_FindModule(TCPIP, 0x99, Address(kNamespaceHostAddress));
    check.True(absent == nullptr, "FindModule of an absent module");
    aLinkSpec_Destroy(&absent);
    linkSpec* first = aDiscovery_FindFirstModule(TCPIP, Address(kNamespaceHostAddress));
    check.True(first != nullptr && first->serialNumber == 42, "FindFirstModule");
    aLinkSpec_Destroy(&first);
    return check.Result();
  });
}

TEST(Discovery, CallbackDecidesWhatCountsAndWhenToStop) {
  RUN_IN_PRIVATE_NETWORK([] {
    Checks check;
    vmodule::VirtualModule one(ModuleOnVB(0x11, 6001));
    vmodule::VirtualModule two(ModuleOnVB(0x22, 6002));
    if (!StartOnDeviceSide(one) || !StartOnDeviceSide(two))
      return std::string("virtual modules did not start");
    int enumerations = 0;
    check.True(SerialsSeen({0x11, 0x22}, &enumerations) == std::set<uint32_t>{0x11, 0x22}, "devices seen");
    Seen all;
    all.countThem = false;
    // Both modules reply, but with countThem false the callback counts none, so the enumeration
    // returns 0.
    check.Equal(aDiscovery_EnumerateModules(TCPIP, Collect, &all, Address(kNamespaceHostAddress)), 0u,
                "count when the callback counts none");
    Seen first;
    first.stopAtFirst = true;
    check.Equal(aDiscovery_EnumerateModules(TCPIP, Collect, &first, Address(kNamespaceHostAddress)), 1u,
                "count when stopping at the first");
    check.Equal(first.specs.size(), 1u, "devices seen before stopping");
    // Adds the two enumerations just made, so enumerations equals every request each module was
    // sent.
    enumerations += 2;
    // A silent module is simply not found. Every request sent so far is
    // answered first: a late answer to an earlier request would reach the
    // next enumeration's listener, which takes any answer on its port. A
    // datagram lost on the way is never answered, so the wait may end
    // short of the count without harm.
    for (vmodule::VirtualModule* module : {&one, &two}) {
      // Each module must have sent at least as many replies as requests made, so no reply is still
      // in flight when the silent check runs.
      const uint32_t asked = static_cast<uint32_t>(enumerations);
      module->WaitFor([&](const vmodule::Counters& c) { return c.discoveryReplies >= asked; },
                      std::chrono::seconds(10));
    }
    two.knobs().silent = true;
    one.knobs().silent = true;
    check.True(aDiscovery_FindFirstModule(TCPIP, Address(kNamespaceHostAddress)) == nullptr,
               "silent modules are not found");
    return check.Result();
  });
}

}  // namespace
