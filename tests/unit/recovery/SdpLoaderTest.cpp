// The i.MX SDP client: the bytes of its packets, how its transports decode
// replies, its exchanges against a scripted transport, and the serial
// transport against a pseudo-terminal on which the test plays the ROM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/Log.h"
#include "recovery/SDPLoader.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "unit/transport/PtyPair.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::steady_clock;

// Takes head by value and appends tail in place, so temporaries nest cheaply and the caller's own
// vector is never modified.
Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Least significant byte first: 0x11223344 gives {0x44, 0x33, 0x22, 0x11}, the byte order in which
// both the scripted and the serial transports decode a word.
Bytes LittleEndian(uint32_t word) {
  return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
          static_cast<uint8_t>(word >> 24)};
}

// Incompressible-looking image bytes, so that a misplaced chunk shows.
Bytes Image(size_t n) {
  Bytes image(n);
  // The seed is fixed, so every call with the same n yields the same bytes, and a shorter image is
  // always a prefix of a longer one.
  uint32_t x = 0x12345678;
  for (auto& b : image) {
    // Unsigned 32-bit arithmetic wraps around, and bits 16 to 23 of each new state become the next
    // byte.
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return image;
}

// A complete HID reply: report 3 (5 bytes) then report 4 (65 bytes).
Bytes HidReply(uint32_t word) {
  // Bytes 0 to 4 are report 3, byte 5 opens report 4 and bytes 6 to 9 carry the word; padding to
  // 70 fills the rest of report 4 with zeros, which is what the "hid offset 15" case decodes as 0.
  Bytes reply = Concat({3, 0x12, 0x34, 0x56, 0x78}, Concat({4}, LittleEndian(word)));
  reply.resize(70, 0);
  return reply;
}

// A serial reply: the security status, then the response word.
Bytes SerialReply(uint32_t word) { return Concat({0x12, 0x34, 0x56, 0x78}, LittleEndian(word)); }

// What a scripted transport was asked and what it answers: one queued reply
// per readData call (an empty one: nothing arrived), nothing once the queue
// is empty. The client owns the transport; the test keeps the script.
struct Script {
  // Returned by every init() call rather than copied at construction, so a test can flip it after
  // the client already holds the transport.
  bool initResult = true;
  std::deque<Bytes> replies;
  std::vector<Bytes> written;
  // The timeout of each readData call, in call order; 0 marks a poll, 100 a wait.
  std::vector<int> readTimeouts;
  // Index into `written` at which each readData happened.
  std::vector<size_t> readsAfter;
};

// Its replies decode when they are exactly one 4-byte little-endian word.
class ScriptedTransport : public SDPLoader_Interface {
 public:
  explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  bool init() override { return script_->initResult; }
  long writeData(const Bytes& packet) override {
    script_->written.push_back(packet);
    return static_cast<long>(packet.size());
  }
  // Records the call, then appends the next queued reply to whatever the buffer already holds, as
  // the serial transport's readData does.
  long readData(Bytes& reply, int timeoutMs) override {
    script_->readTimeouts.push_back(timeoutMs);
    script_->readsAfter.push_back(script_->written.size());
    // An exhausted queue behaves like a silent device: it returns 0 and leaves the buffer
    // untouched.
    if (script_->replies.empty()) return 0;
    const Bytes next = script_->replies.front();
    script_->replies.pop_front();
    reply.insert(reply.end(), next.begin(), next.end());
    return static_cast<long>(next.size());
  }
  bool getDataFromBuffer(const Bytes& reply, size_t offset, uint32_t& word) const override {
    // A reply of any length other than four, or any nonzero offset, counts as undecodable; this is
    // how the tests hand the client a garbage answer.
    if (offset != 0 || reply.size() != 4) return false;
    // The word is ORed in rather than assigned, matching the serial transport's behaviour checked
    // in TransportsDecodeOnlyWholeReplies.
    word |= reply[0] | reply[1] << 8 | reply[2] << 16 | static_cast<uint32_t>(reply[3]) << 24;
    return true;
  }

 private:
  std::shared_ptr<Script> script_;
};

// The client takes ownership of the heap-allocated transport, while the test keeps the same Script
// through the shared pointer so it can queue replies and read back traffic afterwards.
struct ScriptedClient {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  SDPLoader client;
  ScriptedClient() { EXPECT_TRUE(client.setLoader(new ScriptedTransport(script))); }
};

// Every command is COMMAND_SIZE bytes: 0x01, the command code twice, the address big-endian from
// byte 3, then for write file and read register a 0x20 byte and a big-endian 32-bit count (0x1234
// lands as 0x12 0x34), and zero padding.
TEST(SdpPackets, BuildersLayOutTheCommandBytes) {
  const struct {
    const char* name;
    Bytes built;
    Bytes expected;
  } cases[] = {
      {"status", SDPLoader::_createStatusPacket(), Concat({0x01, 0x05, 0x05}, Zeros(14))},
      {"write file", SDPLoader::_createWriteFilePacket(0x20000000, 0x1234),
       Concat({0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x12, 0x34}, Zeros(5))},
      {"jump", SDPLoader::_createJumpPacket(0x20000400),
       Concat({0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00}, Zeros(10))},
      {"read register", SDPLoader::_create4ByteReadRegisterPacket(0x401F4410),
       Concat({0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04}, Zeros(5))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.built.size(), SDPLoader::COMMAND_SIZE) << c.name;
    EXPECT_EQ(c.built, c.expected) << c.name;
  }
}

// HID replies decode only at exactly 70 bytes and serial replies from 8 bytes on; HID offset 16
// and serial offset 16 are refused whatever the length. Serial offset 1 reads bytes 5 to 8 (0x56
// 0x34 0x12 0x01) as 0x01123456.
TEST(SdpReplies, TransportsDecodeOnlyWholeReplies) {
  // Neither transport is initialised: decoding works on the buffer alone, so a serial transport on
  // a missing path can still decode.
  HID_SDPLoader hid(0x1FC9, 0x0130);
  Serial_SDPLoader serial("/nonexistent");
  const Bytes hid70 = HidReply(0x88888888);
  const Bytes serial8 = SerialReply(0x12345678);
  const struct {
    const char* name;
    const SDPLoader_Interface& transport;
    Bytes reply;
    size_t offset;
    bool decodes;
    uint32_t word;
  } cases[] = {
      {"hid 70 bytes", hid, hid70, 0, true, 0x88888888},
      {"hid 69 bytes", hid, Bytes(hid70.begin(), hid70.end() - 1), 0, false, 0},
      {"hid 71 bytes", hid, Concat(hid70, {0}), 0, false, 0},
      {"hid offset 15", hid, hid70, 15, true, 0},
      {"hid offset 16", hid, hid70, 16, false, 0},
      {"hid empty", hid, {}, 0, false, 0},
      {"serial 8 bytes", serial, serial8, 0, true, 0x12345678},
      {"serial 7 bytes", serial, Bytes(serial8.begin(), serial8.end() - 1), 0, false, 0},
      {"serial empty", serial, {}, 0, false, 0},
      {"serial offset 1 needs 12 bytes", serial, Concat(serial8, {1, 2, 3}), 1, false, 0},
      {"serial offset 1", serial, Concat(serial8, {1, 2, 3, 4}), 1, true, 0x01123456},
      {"serial offset 16", serial, Zeros(200), 16, false, 0},
  };
  for (const auto& c : cases) {
    // Reset for each case, because decoding ORs into the value it is given.
    uint32_t word = 0;
    EXPECT_EQ(c.transport.getDataFromBuffer(c.reply, c.offset, word), c.decodes) << c.name;
    EXPECT_EQ(word, c.word) << c.name;
  }
  // The word is ORed into what the caller passes.
  uint32_t word = 0x00000001;
  ASSERT_TRUE(serial.getDataFromBuffer(SerialReply(0x10000000), 0, word));
  EXPECT_EQ(word, 0x10000001u);
}

// While a transport is set, setLoader refuses another one, and the refused transport stays the
// caller's to delete. init() returning 0 shows the first, succeeding transport is still in use,
// not the second, whose init fails.
TEST(SdpClient, SetLoaderKeepsTheFirstTransport) {
  ScriptedClient scripted;
  auto other = std::make_shared<Script>();
  other->initResult = false;
  auto* second = new ScriptedTransport(other);
  EXPECT_FALSE(scripted.client.setLoader(second));
  delete second;  // refused, so still ours
  EXPECT_FALSE(scripted.client.setLoader(nullptr));
  EXPECT_EQ(scripted.client.init(), 0) << "the first transport is still in place";
}

// init() reports 1 when no transport was set and 6 when the transport's own init fails.
TEST(SdpClient, InitReportsMissingAndFailingTransports) {
  SDPLoader none;
  EXPECT_EQ(none.init(), 1);
  ScriptedClient failing;
  failing.script->initResult = false;
  EXPECT_EQ(failing.client.init(), 6);
}

// With no reply at all, writeLoader sends five status packets, each followed by one 100 ms read,
// and gives up with 2 before sending any command or data. getFingerprint runs the same five-try
// check, so the write count doubles to ten.
TEST(SdpClient, SilentRomCostsFiveStatusRequests) {
  ScriptedClient scripted;
  LogCapture log(DEBUG_iMXSerial);
  const Bytes image = Image(100);
  EXPECT_EQ(scripted.client.writeLoader(image.data(), image.size(), 0x20000000), 2);
  ASSERT_EQ(scripted.script->written.size(), 5u);
  for (const auto& packet : scripted.script->written) EXPECT_EQ(packet, SDPLoader::_createStatusPacket());
  EXPECT_EQ(scripted.script->readTimeouts, std::vector<int>(5, 100));
  EXPECT_TRUE(log.Has("Error: No ack from iMX device\n"));

  uint64_t fingerprint = 0;
  EXPECT_EQ(scripted.client.getFingerprint(fingerprint), 2);
  EXPECT_EQ(scripted.script->written.size(), 10u);
}

// Trace for 2500 bytes: one status try goes unanswered and one is answered, then the write-file
// command is sent, then 1024 + 1024 + 452 image bytes, each packet prefixed with 0x02, hence the
// packet sizes 1025, 1025 and 453.
TEST(SdpClient, ImageGoesInPacketsOfAtMost1024Bytes) {
  ScriptedClient scripted;
  LogCapture log(DEBUG_iMXSerial);
  // The first status request goes unanswered, the second is answered; the
  // polls between packets stay quiet.
  scripted.script->replies = {{}, LittleEndian(0), {}, {}, {}, LittleEndian(SDPLoader::WRITE_COMPLETE)};
  const Bytes image = Image(2500);

  EXPECT_EQ(scripted.client.writeLoader(image.data(), image.size(), 0x20000000), 0);

  const auto& written = scripted.script->written;
  ASSERT_EQ(written.size(), 6u);
  EXPECT_EQ(written[0], SDPLoader::_createStatusPacket());
  EXPECT_EQ(written[1], SDPLoader::_createStatusPacket());
  EXPECT_EQ(written[2], SDPLoader::_createWriteFilePacket(0x20000000, 2500));
  const size_t sizes[] = {1025, 1025, 453};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const Bytes& packet = written[3 + i];
    ASSERT_EQ(packet.size(), sizes[i]) << "packet " << i;
    EXPECT_EQ(packet[0], 0x02) << "packet " << i;
    EXPECT_TRUE(std::equal(packet.begin() + 1, packet.end(), image.begin() + at)) << "packet " << i;
    // Advance by the payload only, leaving out the 0x02 prefix.
    at += packet.size() - 1;
  }
  // A poll with timeout 0 before every data packet, a 100 ms wait after the last.
  EXPECT_EQ(scripted.script->readTimeouts, (std::vector<int>{100, 100, 0, 0, 0, 100}));
  // The values {1..6} put each read right after a write: the reads after the two status packets, a
  // poll after the command and after each of the first two data packets, and the final wait after
  // the third.
  EXPECT_EQ(scripted.script->readsAfter, (std::vector<size_t>{1, 2, 3, 4, 5, 6}));

  // After the second packet the log shows 2050 bytes sent (2 × 1025) and 2048 image bytes
  // consumed. The 2503 total is the 2500 image bytes plus three 0x02 prefixes, and "9 C4" is the
  // length 2500 inside the logged write-file packet.
  EXPECT_TRUE(log.Has("Write Res: 1025 , Total: 2050, Loop: 1, tell: 2048, size: 1024\n"));
  EXPECT_TRUE(log.Has("Written Bytes: 2503\n"));
  EXPECT_TRUE(log.Has("Loader Transfer Successful\n"));
  EXPECT_TRUE(log.Has("1 4 4 20 0 0 0 20 0 0 9 C4 0 0 0 0 0 \n")) << log.Text();
}

// The word 0 answers the status check and {} the single poll before the only 16-byte packet.
// Whatever the final read then yields, only WRITE_COMPLETE gives 0; ACK, silence and a three-byte
// reply the transport cannot decode all give 4.
TEST(SdpClient, OnlyTheCompletionWordMeansWritten) {
  const struct {
    const char* name;
    Bytes finalReply;
    int result;
  } cases[] = {
      {"completion", LittleEndian(SDPLoader::WRITE_COMPLETE), 0},
      {"acknowledge", LittleEndian(SDPLoader::ACK), 4},
      {"nothing", {}, 4},
      {"undecodable", {0x88, 0x88, 0x88}, 4},
  };
  for (const auto& c : cases) {
    ScriptedClient scripted;
    scripted.script->replies = {LittleEndian(0), {}, c.finalReply};
    const Bytes image = Image(16);
    EXPECT_EQ(scripted.client.writeLoader(image.data(), image.size(), 0x20000000), c.result) << c.name;
  }
}

// The data are queued, not sent, when the last write returns: over a UART
// the completion reply comes once the line has carried the file. The client
// waits 100 ms at a time for as long as the file takes at 115200 baud (3000
// bytes and the command: 262 ms, so 1 + 3 reads), and no longer.
TEST(SdpClient, TheCompletionReplyMayComeAsLateAsTheLineAllows) {
  const struct {
    const char* name;
    size_t quietReads;  // after the data, before the completion word
    int result;
    size_t finalReads;
  } cases[] = {
      {"at once", 0, 0, 1},
      {"after the line time", 3, 0, 4},
      {"later than the line allows", 4, 4, 4},
  };
  // 3000 bytes go as 1024 + 1024 + 952, so reads 0 to 3 are the status check and three polls, and
  // every read from index 4 on is a final 100 ms wait. With four quiet waits the allowance is used
  // up before the completion word is read.
  for (const auto& c : cases) {
    ScriptedClient scripted;
    // Alive, three quiet polls between packets, then the final reads.
    scripted.script->replies = {LittleEndian(0), {}, {}, {}};
    for (size_t i = 0; i < c.quietReads; ++i) scripted.script->replies.push_back({});
    scripted.script->replies.push_back(LittleEndian(SDPLoader::WRITE_COMPLETE));
    const Bytes image = Image(3000);
    EXPECT_EQ(scripted.client.writeLoader(image.data(), image.size(), 0x20000000), c.result) << c.name;
    const auto& timeouts = scripted.script->readTimeouts;
    ASSERT_EQ(timeouts.size(), 4 + c.finalReads) << c.name;
    EXPECT_EQ(std::vector<int>(timeouts.begin() + 4, timeouts.end()), std::vector<int>(c.finalReads, 100))
        << c.name;
  }
}

// The poll before the second data packet returns 700 bytes instead of nothing. The client stops
// there with 3, having sent only the status packet, the command and the first 1025-byte packet.
TEST(SdpClient, DataFromTheRomMidTransferAborts) {
  ScriptedClient scripted;
  LogCapture log(DEBUG_iMXSerial);
  // Alive, first poll quiet, then a long report before the second packet.
  scripted.script->replies = {LittleEndian(0), {}, Bytes(700, 0xAB)};
  const Bytes image = Image(3000);
  EXPECT_EQ(scripted.client.writeLoader(image.data(), image.size(), 0x20000000), 3);
  const auto& written = scripted.script->written;
  ASSERT_EQ(written.size(), 3u) << "status, write file, one data packet; nothing after the report";
  EXPECT_EQ(written[2].size(), 1025u);
  EXPECT_TRUE(log.Has("Error while transfering loader. Aborting\n"));
  // The whole report is in the log, longer than one log line holds.
  const std::string text = log.Text();
  size_t logged = 0;
  // Count the "AB " tokens across all log lines: each of the 700 bytes must appear once.
  for (size_t at = text.find("AB "); at != std::string::npos; at = text.find("AB ", at + 3)) ++logged;
  EXPECT_EQ(logged, 700u);
}

// A null image is rejected with 4 before anything is written, even though the transport is ready.
// A client without a transport answers 2, and startLoader on it just returns.
TEST(SdpClient, RefusesAnImageItCannotSend) {
  ScriptedClient scripted;
  EXPECT_EQ(scripted.client.writeLoader(nullptr, 10, 0x20000000), 4);
  EXPECT_TRUE(scripted.script->written.empty());
  SDPLoader none;
  const Bytes image = Image(10);
  EXPECT_EQ(none.writeLoader(image.data(), image.size(), 0x20000000), 2);
  none.startLoader(0x20000400);  // nothing to send it to, and no crash
}

// startLoader writes only the jump packet and then does a single 100 ms read.
TEST(SdpClient, StartLoaderSendsTheJump) {
  ScriptedClient scripted;
  scripted.client.startLoader(0x20000400);
  EXPECT_EQ(scripted.script->written, std::vector<Bytes>{SDPLoader::_createJumpPacket(0x20000400)});
  EXPECT_EQ(scripted.script->readTimeouts, std::vector<int>{100});
}

// After the status check, the register reads at 0x401F4410 and 0x401F4420 supply the low and high
// halves: 0x11223344 and 0xAABBCCDD make 0xAABBCCDD11223344.
TEST(SdpClient, FingerprintIsTheTwoIdentifierWords) {
  ScriptedClient scripted;
  scripted.script->replies = {LittleEndian(0), LittleEndian(0x11223344), LittleEndian(0xAABBCCDD)};
  uint64_t fingerprint = 0;
  EXPECT_EQ(scripted.client.getFingerprint(fingerprint), 0);
  EXPECT_EQ(fingerprint, 0xAABBCCDD11223344ull);
  const auto& written = scripted.script->written;
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1], SDPLoader::_create4ByteReadRegisterPacket(0x401F4410));
  EXPECT_EQ(written[2], SDPLoader::_create4ByteReadRegisterPacket(0x401F4420));
}

// A one-byte reply to the second register read fails the call with 7 and leaves fingerprint at the
// 0 the caller passed in.
TEST(SdpClient, UndecodableRegisterReplyGivesSeven) {
  ScriptedClient scripted;
  scripted.script->replies = {LittleEndian(0), LittleEndian(0x11223344), {0xAA}};
  uint64_t fingerprint = 0;
  EXPECT_EQ(scripted.client.getFingerprint(fingerprint), 7);
  EXPECT_EQ(fingerprint, 0u) << "half an identifier is not passed on";
}

// Without a matching device, init returns false after logging the handle; write and read then
// return negative values and leave the reply buffer untouched, and a client using this transport
// reports 6.
TEST(SdpHid, InitWithoutDeviceFailsCleanly) {
  LogCapture log(DEBUG_iMXSerial);
  HID_SDPLoader hid(0x1FC9, 0x0130);
  EXPECT_FALSE(hid.init());
  EXPECT_TRUE(log.Has("handle: "));
  Bytes reply;
  EXPECT_LT(hid.writeData(SDPLoader::_createStatusPacket()), 0);
  EXPECT_LT(hid.readData(reply, 0), 0);
  EXPECT_TRUE(reply.empty());

  SDPLoader client;
  ASSERT_TRUE(client.setLoader(new HID_SDPLoader(0x1FC9, 0x0130)));
  EXPECT_EQ(client.init(), 6);
}

// The ROM's end of a serial line: the test reads what the client sent and
// queues replies, waiting until the client's side holds them.
class SerialRom {
 public:
  // A second, non-blocking descriptor on the path the client opens, used only to ask how many
  // bytes wait unread there.
  SerialRom() { probe_ = open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
  ~SerialRom() { close(probe_); }
  const std::string& path() const { return pty_.path(); }
  PtyPair& pty() { return pty_; }

  // Waits until the client's side holds its earlier backlog plus these bytes, so that a following
  // readData with timeout 0 finds the whole reply.
  void Say(const Bytes& bytes) {
    const size_t target = Pending() + bytes.size();
    pty_.Send(bytes);
    ASSERT_TRUE(Eventually([&] { return Pending() >= target; })) << "the terminal never delivered the reply";
  }
  // Byte count from FIONREAD; if the ioctl fails, n stays at 0.
  size_t Pending() const {
    int n = 0;
    ioctl(probe_, FIONREAD, &n);
    return static_cast<size_t>(n);
  }

 private:
  PtyPair pty_;
  int probe_ = -1;
};

// init() takes at least a second and leaves the line at 115200 baud both ways, 8 data bits, no
// parity, one stop bit, receiver on, modem lines ignored, and no canonical input, echo, signals,
// output processing, CR translation or XON/XOFF.
TEST(SdpSerial, SetsUpARawPortAndSettles) {
  SerialRom rom;
  Serial_SDPLoader serial(rom.path());
  const auto start = steady_clock::now();
  ASSERT_TRUE(serial.init());
  EXPECT_GE(steady_clock::now() - start, std::chrono::seconds(1));
  const termios t = rom.pty().Settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
}

// Serial writes drop the leading report byte and return the number of bytes put on the line: 16 of
// a 17-byte command and 1024 of a 1025-byte data packet.
TEST(SdpSerial, SendsPacketsWithoutTheReportNumberAndReadsReplies) {
  SerialRom rom;
  Serial_SDPLoader serial(rom.path());
  ASSERT_TRUE(serial.init());

  const Bytes command = SDPLoader::_createWriteFilePacket(0x20000000, 0x1234);
  EXPECT_EQ(serial.writeData(command), 16);
  EXPECT_EQ(rom.pty().Receive(16), Bytes(command.begin() + 1, command.end()));
  const Bytes data = Concat({0x02}, Image(1024));
  EXPECT_EQ(serial.writeData(data), 1024);
  EXPECT_EQ(rom.pty().Receive(1024), Bytes(data.begin() + 1, data.end()));

  rom.Say(SerialReply(SDPLoader::WRITE_COMPLETE));
  // A sentinel byte shows that readData appends rather than replaces.
  Bytes reply = {0xEE};
  EXPECT_EQ(serial.readData(reply, 0), 8);
  EXPECT_EQ(reply, Concat({0xEE}, SerialReply(SDPLoader::WRITE_COMPLETE))) << "appended";
  reply.erase(reply.begin());
  uint32_t word = 0;
  ASSERT_TRUE(serial.getDataFromBuffer(reply, 0, word));
  EXPECT_EQ(word, SDPLoader::WRITE_COMPLETE);

  // With nothing pending, a zero-timeout read returns 0 and adds nothing.
  Bytes nothing;
  EXPECT_EQ(serial.readData(nothing, 0), 0);
  EXPECT_TRUE(nothing.empty());
}

// The client owns serial from here on. The reply queued before writeLoader satisfies the status
// check, and 1500 bytes go as 1024 + 476 with their report bytes stripped, so the ROM reads the
// status packet, the command and the image back to back. No completion arrives, so the result is
// 4.
TEST(SdpSerial, TransferOnTheWire) {
  SerialRom rom;
  auto* serial = new Serial_SDPLoader(rom.path());
  SDPLoader client;
  ASSERT_TRUE(client.setLoader(serial));
  ASSERT_EQ(client.init(), 0);
  // The status reply is there before the client asks; no completion follows.
  rom.Say(SerialReply(0x12345678));
  const Bytes image = Image(1500);
  EXPECT_EQ(client.writeLoader(image.data(), image.size(), 0x20000000), 4);

  const Bytes status = SDPLoader::_createStatusPacket();
  const Bytes command = SDPLoader::_createWriteFilePacket(0x20000000, 1500);
  const Bytes expected = Concat(
      Concat(Bytes(status.begin() + 1, status.end()), Bytes(command.begin() + 1, command.end())), image);
  EXPECT_EQ(rom.pty().Receive(expected.size()), expected);
}

// A path that opens but is not a terminal fails init with "is not a terminal", a missing path
// fails with "cannot open", and writeData after a failed init returns a negative value.
TEST(SdpSerial, RefusesWhatIsNotATerminal) {
  TempDir dir;
  const std::string regular = dir.file("port");
  WriteWholeFile(regular, "not a port");
  const struct {
    const char* name;
    std::string path;
    const char* logged;
  } cases[] = {
      {"/dev/null", "/dev/null", "is not a terminal"},
      {"regular file", regular, "is not a terminal"},
      {"missing", dir.file("missing"), "cannot open"},
  };
  for (const auto& c : cases) {
    LogCapture log(DEBUG_iMXSerial);
    Serial_SDPLoader serial(c.path);
    EXPECT_FALSE(serial.init()) << c.name;
    EXPECT_TRUE(log.Has(c.logged)) << c.name << ": " << log.Text();
    EXPECT_LT(serial.writeData(SDPLoader::_createStatusPacket()), 0) << c.name;
  }
}

// Nothing drains the line, so once the terminal buffers are full a write blocks. writeData then
// gives up with a negative result, and that last call takes at least a second.
TEST(SdpSerial, StalledWriteGivesUp) {
  SerialRom rom;  // never reads
  Serial_SDPLoader serial(rom.path());
  ASSERT_TRUE(serial.init());
  const Bytes data = Concat({0x02}, Image(1024));
  // The terminal's buffers hold well under 1 MB.
  long result = 0;
  steady_clock::duration lastCall{};
  // At most 1024 writes of 1 KiB each (1 MiB), so the loop ends even if no write ever fails; it
  // stops at the first negative result.
  for (int i = 0; i < 1024 && result >= 0; ++i) {
    const auto start = steady_clock::now();
    result = serial.writeData(data);
    lastCall = steady_clock::now() - start;
  }
  EXPECT_LT(result, 0);
  EXPECT_GE(lastCall, std::chrono::seconds(1));
}

}  // namespace
