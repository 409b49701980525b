// The LPC ISP client's commands against a scripted boot loader: the test
// queues on a pseudo-terminal what the boot loader says (echoes included),
// runs one command, and then checks the exact bytes the client sent and what
// it made of the replies. Everything the boot loader says is in the terminal
// before the command starts, so no test depends on the client's reply waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/Log.h"
#include "recovery/NXPSerialClass.h"
#include "unit/recovery/IspTestData.h"
#include "unit/transport/PtyPair.h"

namespace {

constexpr unsigned kIspPackages = DEBUG_NXPSerial | DEBUG_NXPSerial_E | DEBUG_NXPSerial_SR;

// The debug log of one test, in a temporary file.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    Log::SetOutput(file_);
    Log::ActivatePackage(kIspPackages);
  }
  ~LogCapture() {
    Log::DeactivatePackage(kIspPackages);
    Log::SetOutput(nullptr);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) text.append(chunk, n);
    return text;
  }

 private:
  FILE* file_;
};

// The boot loader's side of the line.
class ScriptedLoader {
 public:
  ScriptedLoader() { probe_ = open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
  ~ScriptedLoader() { close(probe_); }
  const std::string& path() const { return pty_.path(); }

  // Queues text and waits until the client's side of the terminal holds it,
  // so that the client's first poll finds it.
  void Say(const std::string& text) {
    const size_t target = std::min<size_t>(Pending() + text.size(), 4095);
    pty_.Send(std::vector<uint8_t>(text.begin(), text.end()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Pending() < target && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(Pending(), target) << "the terminal never delivered the script";
  }
  // Queues text while the client is already waiting for it: a late reply.
  void SayLate(const std::string& text) { pty_.Send(std::vector<uint8_t>(text.begin(), text.end())); }
  // Bytes queued for the client that it has not read.
  size_t Pending() const {
    int n = 0;
    ioctl(probe_, FIONREAD, &n);
    return static_cast<size_t>(n);
  }
  // The next bytes the client sent are these.
  void ExpectHeard(const std::string& expected) {
    const auto bytes = pty_.Receive(expected.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  }

 private:
  PtyPair pty_;
  int probe_ = -1;
};

// A client connected to a scripted boot loader.
class IspCommands : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(isp.Connect(loader.path().c_str(), 115200), aErrNone); }

  void EchoOff() {
    loader.Say("A 0\r\n0\r\n");
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    loader.ExpectHeard("A 0\r\n");
    ASSERT_FALSE(isp.Echo());
  }
  // Sends a marker command that reads no reply: anything the client sent
  // before it would arrive first, so this shows that nothing was sent.
  void ExpectNothingSent() {
    ASSERT_FALSE(isp.Echo());
    ASSERT_EQ(isp.ExecuteFrom(0), aErrNone);
    loader.ExpectHeard("G 0 T\r\n");
  }

  ScriptedLoader loader;
  NXPSerialClass isp;
};

// The test's own uuencoder, written apart from the client's.
std::string UuLine(const uint8_t* b, size_t n) {
  auto c = [](unsigned v) { return (v & 63) ? static_cast<char>(32 + (v & 63)) : '`'; };
  std::string s(1, c(static_cast<unsigned>(n)));
  for (size_t i = 0; i < n; i += 3) {
    const unsigned x = b[i], y = i + 1 < n ? b[i + 1] : 0, z = i + 2 < n ? b[i + 2] : 0;
    s += c(x >> 2);
    s += c((x & 3) << 4 | y >> 4);
    s += c((y & 15) << 2 | z >> 6);
    s += c(z);
  }
  return s;
}

// One checkpoint's worth of data: up to 20 lines, then the byte sum.
struct Block {
  std::string lines;
  std::string checksum;
};

std::vector<Block> Blocks(const std::vector<uint8_t>& data, const std::string& end = "\r\n") {
  std::vector<Block> blocks;
  for (size_t at = 0; at < data.size();) {
    Block block;
    unsigned total = 0;
    for (int line = 0; line < 20 && at < data.size(); ++line) {
      const size_t n = std::min<size_t>(45, data.size() - at);
      block.lines += UuLine(&data[at], n) + end;
      for (size_t i = 0; i < n; ++i) total += data[at + i];
      at += n;
    }
    block.checksum = std::to_string(total) + "\r\n";
    blocks.push_back(block);
  }
  return blocks;
}

TEST_F(IspCommands, ConnectOpensThePortAtTheChosenRate) {
  EXPECT_EQ(isp.BaudRate(), 115200u);
  EXPECT_EQ(isp.PortName(), loader.path());
  ScriptedLoader other;
  ASSERT_EQ(isp.Connect(other.path().c_str(), 100000), aErrNone);
  EXPECT_EQ(isp.PortName(), other.path());
  termios settings{};
  const int fd = open(other.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  tcgetattr(fd, &settings);
  close(fd);
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B115200));
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);
}

TEST_F(IspCommands, ConnectToAMissingPortPassesTheErrorOn) {
  LogCapture log;
  EXPECT_EQ(isp.Connect("/dev/no-such-lpc-port", 9600), aErrNotFound);
  EXPECT_EQ(isp.BaudRate(), 9600u);
  EXPECT_NE(log.Text().find("Error Creating Serial [/dev/no-such-lpc-port] ==> aErrNotFound"),
            std::string::npos);
  // Not connected: commands fail instead of touching a closed port.
  EXPECT_EQ(isp.Unlock(), aErrConnection);
}

TEST_F(IspCommands, SyncHandshake) {
  loader.Say("Synchronized\r\nSynchronized\r\nOK\r\n14745\r\nOK\r\n");
  EXPECT_EQ(isp.Sync(), aErrNone);
  loader.ExpectHeard("?Synchronized\r\n14745\r\n");
  EXPECT_EQ(loader.Pending(), 0u);
}

TEST_F(IspCommands, SyncFailures) {
  struct Case {
    const char* name;
    std::string script;
    aErr result;
  };
  const Case cases[] = {
      {"no answer", "", aErrNotReady},
      {"no OK after Synchronized", "Synchronized\r\nSynchronized\r\nNO\r\n14745\r\nOK\r\n", aErrIO},
      {"crystal not acknowledged", "Synchronized\r\nSynchronized\r\nOK\r\n14745\r\nNO\r\n", aErrIO},
      // Line ends do not count towards a reply's length; an endless run of
      // them must still end the reply.
      {"only line ends", std::string(600, '\r'), aErrIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoader lpc;
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(lpc.path().c_str(), 115200), aErrNone);
    LogCapture log;
    lpc.Say(c.script);
    EXPECT_EQ(client.Sync(), c.result);
    if (c.result == aErrIO && c.script.size() < 600) {
      EXPECT_NE(log.Text().find("Did not receive correct response [NO\\r\\n] != [OK\\r\\n]"),
                std::string::npos);
    }
    if (c.script.size() == 600) {
      EXPECT_GT(lpc.Pending(), 400u);
    }
  }
}

TEST_F(IspCommands, EchoIsConsumedExactly) {
  // Echo on (the boot loader's default): each command comes back before its code.
  loader.Say("U 23130\r\n0\r\n");
  EXPECT_EQ(isp.Unlock(), aErrNone);
  loader.Say("P 0 29\r\n0\r\n");
  EXPECT_EQ(isp.Prepare(0, 29), aErrNone);
  loader.ExpectHeard("U 23130\r\nP 0 29\r\n");
  EXPECT_EQ(loader.Pending(), 0u);
  EchoOff();
  loader.Say("0\r\n");
  EXPECT_EQ(isp.Erase(0, 29), aErrNone);
  loader.ExpectHeard("E 0 29\r\n");
  EXPECT_EQ(loader.Pending(), 0u);
}

// The code of an erase comes only when the sectors are erased, 100 ms each on
// the part: a whole-flash erase answered after 3 s (more than a plain
// command is given) still succeeds.
TEST_F(IspCommands, AnEraseIsGivenTimeForItsSectors) {
  EchoOff();
  std::thread part([this] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    loader.SayLate("0\r\n");
  });
  EXPECT_EQ(isp.Erase(0, 29), aErrNone);
  part.join();
  loader.ExpectHeard("E 0 29\r\n");
}

TEST_F(IspCommands, ABabblingPortCannotHoldAnEcho) {
  loader.Say(std::string(1000, 'x'));
  EXPECT_EQ(isp.Unlock(), aErrParam);
  EXPECT_GT(loader.Pending(), 800u);
}

TEST_F(IspCommands, ReturnCodes) {
  EchoOff();
  struct Case {
    std::string reply;
    aErr result;
    const char* logged;
  };
  const Case cases[] = {
      {"0\r\n", aErrNone, nullptr},
      {"9\r\n", aErrParam, "Error response ==>[SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION]"},
      {"10\r\n", aErrParam, "Error response ==>[COMPARE_ERROR]"},
      {"19\r\n", aErrParam, "Error response ==>[CODE_READ_PROTECTION_ENABLED]"},
      {"OK\r\n", aErrParam, "Error response ==>[Unknown error]"},
      {"", aErrNotReady, "Error response ==>[Unknown error]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    LogCapture log;
    loader.Say(c.reply);
    EXPECT_EQ(isp.Prepare(3, 4), c.result);
    loader.ExpectHeard("P 3 4\r\n");
    if (c.logged) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos);
    }
  }
  // Echo set only when the boot loader agreed.
  loader.Say("1\r\n");
  EXPECT_EQ(isp.SetEcho(true), aErrParam);
  EXPECT_FALSE(isp.Echo());
  loader.ExpectHeard("A 1\r\n");
}

TEST_F(IspCommands, CommandTexts) {
  EchoOff();
  struct Case {
    const char* name;
    aErr (*run)(NXPSerialClass&);
    std::string sent;
  };
  const Case cases[] = {
      {"baud rate", [](NXPSerialClass& c) { return c.SetBaudRate(57600); }, "B 57600 1\r\n"},
      {"unlock", [](NXPSerialClass& c) { return c.Unlock(); }, "U 23130\r\n"},
      {"erase", [](NXPSerialClass& c) { return c.Erase(16, 29); }, "E 16 29\r\n"},
      {"copy", [](NXPSerialClass& c) { return c.CopyToFlash(0x8000, NXPSerialClass::WRITE_ADDRESS, 4096); },
       "C 32768 268439552 4096\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loader.Say("0\r\n");
    EXPECT_EQ(c.run(isp), aErrNone);
    loader.ExpectHeard(c.sent);
  }
}

TEST_F(IspCommands, BadArgumentsSendNothing) {
  EchoOff();
  const uint8_t bytes[8] = {};
  uint8_t buffer[8] = {};
  EXPECT_EQ(isp.Prepare(5, 4), aErrParam);
  EXPECT_EQ(isp.Erase(29, 0), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x80, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x100, NXPSerialClass::WRITE_ADDRESS, 300), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(5000)), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, bytes), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, bytes), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 8, nullptr), aErrParam);
  EXPECT_EQ(isp.Read(0, 6, buffer), aErrParam);
  EXPECT_EQ(isp.Read(0, 0, buffer), aErrParam);
  ExpectNothingSent();
}

TEST_F(IspCommands, WriteSendsLinesAndChecksums) {
  EchoOff();
  // 23 lines: a checksum after the first 20 and another after the last 3.
  const auto data = Pattern(1000, 3);
  const auto blocks = Blocks(data);
  ASSERT_EQ(blocks.size(), 2u);
  LogCapture log;
  loader.Say("0\r\nOK\r\nOK\r\n");
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrNone);
  const std::string expected =
      "W 268439552 1000\r\n" + blocks[0].lines + blocks[0].checksum + blocks[1].lines + blocks[1].checksum;
  loader.ExpectHeard(expected);
  EXPECT_EQ(loader.Pending(), 0u);
  EXPECT_NE(log.Text().find("Write() valid transfer of 1000 of 1000 (100%) bytes"), std::string::npos);
}

TEST_F(IspCommands, WriteWithEchoOn) {
  const auto data = Pattern(8, 4);
  const auto block = Blocks(data)[0];
  const std::string command = "W 268439552 8\r\n";
  loader.Say(command + "0\r\n" + block.lines + block.checksum + "OK\r\n");
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 8, data.data()), aErrNone);
  const std::string expected = command + block.lines + block.checksum;
  loader.ExpectHeard(expected);
  EXPECT_EQ(loader.Pending(), 0u);
}

TEST_F(IspCommands, WriteResendsFromTheLastCheckpoint) {
  EchoOff();
  const auto data = Pattern(1000, 5);
  const auto b = Blocks(data);
  loader.Say("0\r\nOK\r\nRESEND\r\nOK\r\n");
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrNone);
  const std::string expected = "W 268439552 1000\r\n" + b[0].lines + b[0].checksum + b[1].lines +
                               b[1].checksum + b[1].lines + b[1].checksum;
  loader.ExpectHeard(expected);
  EXPECT_EQ(loader.Pending(), 0u);
}

TEST_F(IspCommands, WriteChecksumAnswers) {
  EchoOff();
  const auto data = Pattern(100, 6);
  const auto b = Blocks(data)[0];
  struct Case {
    std::string answers;
    aErr result;
    int blocksSent;
    const char* logged;
  };
  const Case cases[] = {
      // Two resends are allowed; the third failure ends the transfer.
      {"RESEND\r\nRESEND\r\nRESEND\r\n", aErrTimeout, 3, "Write() exceeded retries"},
      {"RESEND\r\nRESEND\r\nOK\r\n", aErrNone, 3, nullptr},
      {"NOPE\r\n", aErrIO, 1, "Write() unexpected response [NOPE\\r\\n]"},
      {"OK\r", aErrIO, 1, "Write() unexpected response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    LogCapture log;
    loader.Say("0\r\n" + c.answers);
    EXPECT_EQ(isp.Write(0x10000000, 100, data.data()), c.result);
    std::string expected = "W 268435456 100\r\n";
    for (int i = 0; i < c.blocksSent; ++i) expected += b.lines + b.checksum;
    loader.ExpectHeard(expected);
    if (c.logged) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos);
    }
  }
}

TEST_F(IspCommands, WriteRefusedByTheLoader) {
  EchoOff();
  const auto data = Pattern(8, 7);
  LogCapture log;
  loader.Say("14\r\n");
  EXPECT_EQ(isp.Write(0x20000000, 8, data.data()), aErrParam);
  loader.ExpectHeard("W 536870912 8\r\n");
  EXPECT_NE(log.Text().find("Write() Error response ==>[ADDR_NOT_MAPPED]"), std::string::npos);
  ExpectNothingSent();
}

TEST_F(IspCommands, ReadReceivesLinesAndAcknowledges) {
  EchoOff();
  const auto data = Pattern(1000, 8);
  const auto b = Blocks(data);
  loader.Say("0\r\n" + b[0].lines + b[0].checksum + b[1].lines + b[1].checksum);
  std::vector<uint8_t> buffer(1000, 0xAA);
  EXPECT_EQ(isp.Read(0, 1000, buffer.data()), aErrNone);
  EXPECT_EQ(buffer, data);
  loader.ExpectHeard("R 0 1000\r\nOK\r\nOK\r\n");
}

TEST_F(IspCommands, ReadAsksAgainOnAChecksumMismatch) {
  EchoOff();
  const auto data = Pattern(100, 9);
  const auto b = Blocks(data)[0];
  loader.Say("0\r\n" + b.lines + "1\r\n" + b.lines + b.checksum);
  std::vector<uint8_t> buffer(100, 0xAA);
  EXPECT_EQ(isp.Read(0x100, 100, buffer.data()), aErrNone);
  EXPECT_EQ(buffer, data);
  loader.ExpectHeard("R 256 100\r\nRESEND\r\nOK\r\n");
}

TEST_F(IspCommands, ReadWithEchoOn) {
  const auto data = Pattern(100, 10);
  const auto b = Blocks(data)[0];
  // The command's echo, its code, the data, and the echo of the client's OK.
  loader.Say("R 0 100\r\n0\r\n" + b.lines + b.checksum + "OK\r\n");
  std::vector<uint8_t> buffer(100, 0xAA);
  EXPECT_EQ(isp.Read(0, 100, buffer.data()), aErrNone);
  EXPECT_EQ(buffer, data);
  loader.ExpectHeard("R 0 100\r\nOK\r\n");
  EXPECT_EQ(loader.Pending(), 0u);
}

TEST_F(IspCommands, ReadNeverWritesPastTheBuffer) {
  EchoOff();
  const auto big = Pattern(45, 11);
  const std::string fullLine = UuLine(big.data(), 45) + "\r\n";
  struct Case {
    const char* name;
    std::string script;
    aErr result;
    bool untouched;
  };
  const Case cases[] = {
      // A line of 45 bytes where 8 remain, three times over.
      {"count above the buffer", "0\r\n" + fullLine + "1\r\n" + fullLine + "1\r\n" + fullLine + "1\r\n",
       aErrTimeout, true},
      {"line longer than any line", "0\r\n" + std::string(300, 'M') + "\r\n", aErrIO, true},
      {"hostile characters", "0\r\n(\x01\x02\x03\xff\xfe\xfd\xfc\r\n", aErrNotReady, true},
      {"checksum not a number", "0\r\n" + Blocks(Pattern(8, 12))[0].lines + "zz\r\n", aErrNotReady, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoader lpc;
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(lpc.path().c_str(), 115200), aErrNone);
    lpc.Say("A 0\r\n0\r\n");
    ASSERT_EQ(client.SetEcho(false), aErrNone);
    lpc.Say(c.script);
    // Exactly the bytes asked for, so that the address sanitizer sees any overrun.
    std::vector<uint8_t> buffer(8, 0xAA);
    EXPECT_EQ(client.Read(0, 8, buffer.data()), c.result);
    if (c.untouched) {
      EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0xAA));
    }
  }
}

TEST(IspDeviceIdentifier, ReadsFourWordsOrFailsLeavingThemAlone) {
  const uint32_t known[4] = {123, 31, 0xFFFFFFFF, 8};
  const std::vector<uint32_t> expected(known, known + 4);
  struct Case {
    const char* name;
    std::string script;
    aErr result;
  };
  const Case cases[] = {
      {"words with automatic base", "0\r\n123\r\n0x1F\r\n4294967295\r\n010\r\n", aErrNone},
      {"silent chip", "", aErrNotReady},
      {"return code only", "0\r\n", aErrNotReady},
      {"words missing", "0\r\n1\r\n2\r\n", aErrNotReady},
      {"failing return code", "19\r\n", aErrParam},
      {"garbage word", "0\r\n1\r\nzebra\r\n3\r\n4\r\n", aErrIO},
      {"negative word", "0\r\n-1\r\n2\r\n3\r\n4\r\n", aErrIO},
      {"word too large", "0\r\n1\r\n2\r\n3\r\n4294967296\r\n", aErrIO},
      {"word never ends", "0\r\n1\r\n2\r\n3\r\n" + std::string(200, '7'), aErrIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoader lpc;
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(lpc.path().c_str(), 115200), aErrNone);
    // Echo off, and an identifier already read.
    lpc.Say("A 0\r\n0\r\n0\r\n123\r\n0x1F\r\n4294967295\r\n010\r\n");
    ASSERT_EQ(client.SetEcho(false), aErrNone);
    ASSERT_EQ(client.GetDeviceID(), aErrNone);
    lpc.Say(c.script);
    EXPECT_EQ(client.GetDeviceID(), c.result);
    lpc.ExpectHeard("A 0\r\nN\r\nN\r\n");
    EXPECT_EQ(std::vector<uint32_t>(client.DeviceID(), client.DeviceID() + 4), expected);
  }
}

TEST_F(IspCommands, PartNumberAndBootLoaderVersion) {
  EchoOff();
  LogCapture log;
  loader.Say("0\r\n638664503\r\n");
  int64_t part = 0;
  EXPECT_EQ(isp.GetPartNumber(part), aErrNone);
  EXPECT_EQ(part, 638664503);
  loader.Say("0\r\n2\r\n1\r\n");
  uint8_t version[2] = {};
  EXPECT_EQ(isp.GetBootLoaderVersion(version), aErrNone);
  EXPECT_EQ(version[0], 2);
  EXPECT_EQ(version[1], 1);
  loader.ExpectHeard("J\r\nK\r\n");
  const std::string text = log.Text();
  EXPECT_NE(text.find("Device responded with part number: 638664503\n"), std::string::npos);
  EXPECT_NE(text.find("Device responded with version: 2.1\n"), std::string::npos);

  // Failures leave the caller's values alone.
  loader.Say("0\r\nabc\r\n");
  EXPECT_EQ(isp.GetPartNumber(part), aErrIO);
  EXPECT_EQ(part, 638664503);
  loader.Say("");
  EXPECT_EQ(isp.GetBootLoaderVersion(version), aErrNotReady);
  loader.Say("0\r\n256\r\n1\r\n");
  EXPECT_EQ(isp.GetBootLoaderVersion(version), aErrIO);
  EXPECT_EQ(version[0], 2);
  EXPECT_EQ(version[1], 1);
}

}  // namespace
