/*
 * Tests the serial stream against a pseudo-terminal: each test opens the stream on a PtyPair's
 * terminal path, then reads the line settings back through the pair's held descriptor or plays the
 * far end on the master side. Settings checks cover speed codes, stop bits, raw mode and restoring
 * the previous settings on destroy. Traffic checks send raw bytes both ways and packetized frames
 * encoded and decoded by the virtual module's own codec.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "Corvantis2/unix/aStreamSerial.h"
#include "BulkReads.h"
#include "PtyPair.h"
#include "sim/vmodule/WireCodec.h"

namespace {

// Polls every millisecond until the read answers anything but aErrNotReady; at the deadline it
// returns the last result, so a timeout shows up as aErrNotReady.
aErr ReadWithin(aStream* stream, uint8_t* buffer, size_t length, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  aErr err = aErrNotReady;
  while (std::chrono::steady_clock::now() < deadline) {
    err = aStream_Read(stream, buffer, length);
    if (err != aErrNotReady) return err;
    usleep(1000);
  }
  return err;
}

TEST(SerialStream, SpeedCodesSelectTheirRates) {
  const speed_t expected[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
  PtyPair pty;
  // The code indexes the expected rates, so code 6 must give B115200, the same code
  // aSerial_SpeedCodeForBaud returns for 115200.
  for (int32_t code = 0; code < 8; ++code) {
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), code, 0, 0, 0, &stream), aErrNone) << code;
    const termios t = pty.Settings();
    EXPECT_EQ(cfgetospeed(&t), expected[code]) << code;
    EXPECT_EQ(cfgetispeed(&t), expected[code]) << code;
    aStream_Destroy(&stream);
  }
  EXPECT_EQ(aSerial_SpeedCodeForBaud(115200), 6);
  // 1200 baud is below the lowest rate in the table, so it has no code.
  EXPECT_EQ(aSerial_SpeedCodeForBaud(1200), -1);
}

// A pseudo-terminal forces 8 data bits without parity, so only the stop
// bits and the raw mode can be seen on one.
TEST(SerialStream, LineSettingsFollowTheArguments) {
  struct Case {
    int parity, dataBits, stopBits;
    tcflag_t size;
    bool parenb, cstopb;
  };
  // Only stopBits differs: 0 must leave CSTOPB clear and 1 must set it, with parity and data bits
  // 0 giving CS8 and no parity.
  const Case cases[] = {
      {0, 0, 0, CS8, false, false},
      {0, 0, 1, CS8, false, true},
  };
  PtyPair pty;
  for (const Case& c : cases) {
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), 6, c.parity, c.dataBits, c.stopBits, &stream),
              aErrNone);
    const termios t = pty.Settings();
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);  // raw
    // VMIN and VTIME of zero make a terminal read return at once with whatever is buffered, even
    // when that is nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    aStream_Destroy(&stream);
  }
}

TEST(SerialStream, DestroyPutsThePreviousSettingsBack) {
  PtyPair pty;
  termios before = pty.Settings();
  // The starting settings are canonical with echo at 9600, so every change the stream makes
  // differs from them and can be seen.
  before.c_lflag |= ICANON | ECHO;
  cfsetospeed(&before, B9600);
  cfsetispeed(&before, B9600);
  pty.Apply(before);
  // They are read back because the terminal may not keep every flag exactly as set; the later
  // comparisons use what it really holds.
  before = pty.Settings();
  // Both creation functions share one signature, so the loop runs the same checks over function
  // pointers.
  for (auto create : {aStream_CreateSerial, aStream_CreateSerial_Packetized}) {
    aStream* stream = nullptr;
    ASSERT_EQ(create(pty.path().c_str(), 6, 0, 0, 0, &stream), aErrNone);
    const termios during = pty.Settings();
    EXPECT_EQ(cfgetospeed(&during), B115200);
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    aStream_Destroy(&stream);
    const termios after = pty.Settings();
    EXPECT_EQ(cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

TEST(SerialStream, BadArgumentsAndMissingPorts) {
  PtyPair pty;
  for (auto create : {aStream_CreateSerial, aStream_CreateSerial_Packetized}) {
    aStream* stream = nullptr;
    // A data-bits or stop-bits value of 2, a null path and a null out pointer are each refused
    // with aErrResource.
    EXPECT_EQ(create(pty.path().c_str(), 6, 0, 2, 0, &stream), aErrResource);
    EXPECT_EQ(create(pty.path().c_str(), 6, 0, 0, 2, &stream), aErrResource);
    EXPECT_EQ(create(nullptr, 6, 0, 0, 0, &stream), aErrResource);
    EXPECT_EQ(create(pty.path().c_str(), 6, 0, 0, 0, nullptr), aErrResource);
    // A non-null starting value proves that a failed open writes nullptr back rather than leaving
    // the pointer untouched.
    stream = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(create("/dev/no-such-serial-port", 6, 0, 0, 0, &stream), aErrNotFound);
    EXPECT_EQ(stream, nullptr);
  }
}

TEST(SerialStream, RawBytesBothWays) {
  PtyPair pty;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.path().c_str(), 6, 0, 0, 0, &stream), aErrNone);
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);  // nothing yet, at once
  pty.Send({0x00, 0x11, 0x0D, 0x0A});
  uint8_t got[4] = {};
  ASSERT_EQ(ReadWithin(stream, got, 4), aErrNone);
  EXPECT_EQ(got[0], 0x00);
  EXPECT_EQ(got[2], 0x0D);  // no CR/LF translation
  EXPECT_EQ(got[3], 0x0A);
  const uint8_t out[] = {0x0A, 0x00, 0xFF};
  EXPECT_EQ(aStream_Write(stream, out, sizeof out), aErrNone);
  EXPECT_EQ(pty.Receive(3), std::vector<uint8_t>(out, out + 3));
  aStream_Destroy(&stream);
}

// Raw and framed ports alike: a bulk read takes what arrived (whole packets
// when framed), and a wake ends a wait far longer than the test's deadline.
TEST(SerialStream, BulkReadsTakeWhatArrivedAndAWakeEndsTheirWait) {
  const vmodule::Packet packet{0x06, {0x03, 0x09, 0x00, 0x2A}};
  for (bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed" : "raw");
    PtyPair pty;
    aStream* stream = nullptr;
    ASSERT_EQ(framed ? aStream_CreateSerial_Packetized(pty.path().c_str(), 6, 0, 0, 0, &stream)
                     : aStream_CreateSerial(pty.path().c_str(), 6, 0, 0, 0, &stream),
              aErrNone);
    // The framed port is fed the frame encoding and the raw port the wire bytes, yet both must
    // deliver the same wire bytes.
    const vmodule::Bytes wire = vmodule::EncodePacket(packet);
    pty.Send(framed ? vmodule::EncodeFrame(packet) : wire);
    EXPECT_EQ(ReadAvailableWithin(stream, wire.size()), std::vector<uint8_t>(wire.begin(), wire.end()));
    EXPECT_TRUE(WakeEndsAWait(stream));
    aStream_Destroy(&stream);
  }
}

// The framing read and written by the virtual module's own codec.
TEST(SerialStream, PacketizedStreamSpeaksTheFrameFormat) {
  PtyPair pty;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial_Packetized(pty.path().c_str(), 6, 0, 0, 0, &stream), aErrNone);
  vmodule::Packet full{0x06, vmodule::Bytes(28)};
  for (size_t i = 0; i < full.data.size(); ++i) full.data[i] = static_cast<uint8_t>(i);  // zeros inside too
  const vmodule::Packet small{0x06, {0x03, 0x09, 0x00, 0x00, 0x00, 0x00, 0x2A}};
  for (const vmodule::Packet& packet : {small, full}) {
    SCOPED_TRACE(packet.data.size());
    pty.Send(vmodule::EncodeFrame(packet));
    const vmodule::Bytes wire = vmodule::EncodePacket(packet);
    std::vector<uint8_t> got(wire.size());
    ASSERT_EQ(ReadWithin(stream, got.data(), got.size()), aErrNone);
    EXPECT_EQ(got, wire);

    ASSERT_EQ(aStream_Write(stream, wire.data(), wire.size()), aErrNone);
    const vmodule::Bytes frame = pty.Receive(vmodule::EncodeFrame(packet).size());
    vmodule::FrameReader reader;
    std::optional<vmodule::Packet> back;
    // Once the reader yields a packet, later bytes are no longer fed, so the first decoded packet
    // is kept.
    for (uint8_t b : frame) back = back ? back : reader.Feed(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->address, packet.address);
    EXPECT_EQ(back->data, packet.data);
  }
  // A frame with a bad CRC is refused; the next good one still comes through.
  vmodule::Bytes bad = vmodule::EncodeFrame(small);
  // Flipping one bit inside the frame leaves its delimiters intact, so only the CRC check can
  // reject it.
  bad[2] ^= 0x01;
  pty.Send(bad);
  pty.Send(vmodule::EncodeFrame(small));
  // Nine bytes hold the wire form of small, seven data bytes after two leading bytes, so 0x2A
  // lands at index 8 and a zero data byte at index 6.
  uint8_t got[9] = {};
  aErr err = aErrNotReady;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool sawPacketError = false;
  // The bad frame can surface as aErrPacket before the good one arrives, so reads continue past it
  // until one succeeds or 20 s pass.
  while (std::chrono::steady_clock::now() < deadline) {
    err = aStream_Read(stream, got, sizeof got);
    if (err == aErrPacket) sawPacketError = true;
    if (err == aErrNone) break;
    usleep(1000);
  }
  EXPECT_TRUE(sawPacketError);
  ASSERT_EQ(err, aErrNone);
  EXPECT_EQ(got[6], 0x00);
  EXPECT_EQ(got[8], 0x2A);
  aStream_Destroy(&stream);
}

}  // namespace
