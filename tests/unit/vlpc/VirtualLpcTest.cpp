// The virtual LPC1768 boot loader as a host sees it through its terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>

#include "sim/vlpc/VirtualLpc.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "unit/vlpc/IspClient.h"

namespace {

// Commands spell this address in decimal as 268439552.
constexpr uint32_t kStage = 0x10001000;  // the staging area the updater uses

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

class VirtualLpcTest : public ::testing::Test {
 protected:
  void Start(vlpc::Options options = {}) {
    options.link = dir_.file("lpc");
    // "default" is replaced by a file in the temp directory, so the test can read back what the
    // part saves.
    if (options.flashOut == "default") options.flashOut = dir_.file("flash.bin");
    part_ = std::make_unique<vlpc::VirtualLpc>(options);
    std::string error;
    ASSERT_TRUE(part_->Start(&error)) << error;
    client_ = std::make_unique<IspClient>(options.link);
  }
  void StartSynced(vlpc::Options options = {}) {
    Start(std::move(options));
    ASSERT_TRUE(client_->Sync());
  }
  // Only the host side is replaced. The part and its state keep running.
  void Reopen() {
    client_.reset();
    client_ = std::make_unique<IspClient>(dir_.file("lpc"));
  }

  // W of `data` in 45-byte lines with a checksum after every 20 and the
  // last; the answers to the checksum lines, in order.
  std::vector<std::string> Write(uint32_t address, const std::vector<uint8_t>& data, bool echo = true) {
    EXPECT_EQ(client_->Command("W " + std::to_string(address) + " " + std::to_string(data.size()), echo),
              "0\r\n");
    std::vector<std::string> answers;
    // A block of 900 bytes is 20 full lines of 45. For example, 4096 bytes make four full blocks
    // and one of 496, which gives five answers.
    for (size_t block = 0; block < data.size(); block += 900) {
      const size_t n = std::min<size_t>(900, data.size() - block);
      for (size_t at = block; at < block + n; at += 45) {
        // With echo on, every data line and checksum comes back verbatim before the block's
        // answer.
        const std::string line = UuEncode(data.data() + at, std::min<size_t>(45, block + n - at)) + "\r\n";
        client_->Send(line);
        if (echo) {
          EXPECT_EQ(client_->Read(line.size()), line);
        }
      }
      const std::string sum = std::to_string(Sum(data, block, n)) + "\r\n";
      client_->Send(sum);
      if (echo) {
        EXPECT_EQ(client_->Read(sum.size()), sum);
      }
      answers.push_back(client_->ReadLine());
    }
    return answers;
  }

  // R of `count` bytes, acknowledging every checksum with OK.
  std::vector<uint8_t> Read(uint32_t address, uint32_t count) {
    EXPECT_EQ(client_->Command("R " + std::to_string(address) + " " + std::to_string(count)), "0\r\n");
    std::vector<uint8_t> data;
    while (data.size() < count) {
      const size_t blockStart = data.size();
      // Up to 20 lines per block, stripped of CR LF before decoding. An empty decode means the
      // part stopped sending, so the bytes so far are returned.
      for (int line = 0; line < 20 && data.size() < count; ++line) {
        const std::string text = client_->ReadLine();
        const auto bytes = UuDecode(text.substr(0, text.size() - 2));
        if (bytes.empty()) return data;
        data.insert(data.end(), bytes.begin(), bytes.end());
      }
      EXPECT_EQ(client_->ReadLine(),
                std::to_string(Sum(data, blockStart, data.size() - blockStart)) + "\r\n");
      // The OK is echoed like other input.
      client_->Send("OK\r\n");
      EXPECT_EQ(client_->Read(4), "OK\r\n");
    }
    return data;
  }

  // Flash is written only by a copy from RAM: stage the data, prepare the one sector, then copy.
  void Program(uint32_t flash, const std::vector<uint8_t>& data, uint32_t sector) {
    Write(kStage, data);
    const std::string s = std::to_string(sector);
    ASSERT_EQ(client_->Command("P " + s + " " + s), "0\r\n");
    ASSERT_EQ(client_->Command("C " + std::to_string(flash) + " " + std::to_string(kStage) + " " +
                               std::to_string(data.size())),
              "0\r\n");
  }

  TempDir dir_;
  std::unique_ptr<vlpc::VirtualLpc> part_;
  std::unique_ptr<IspClient> client_;
};

TEST_F(VirtualLpcTest, AnswersIdentifiersAfterSynchronising) {
  vlpc::Options options;
  options.session.uid = {1, 0xDEADBEEF, 3, 4};
  StartSynced(options);
  EXPECT_EQ(client_->Command("N"), "0\r\n");
  // Each UID word is one decimal line: 3 + 12 + 3 + 3 characters make 21.
  EXPECT_EQ(client_->Read(21), "1\r\n3735928559\r\n3\r\n4\r\n");
  EXPECT_EQ(client_->Command("J"), "0\r\n");
  EXPECT_EQ(client_->ReadLine(), "637615927\r\n");
  EXPECT_EQ(client_->Command("K"), "0\r\n");
  EXPECT_EQ(client_->Read(6), "1\r\n4\r\n");  // minor (byte 0) first, then major
  EXPECT_EQ(client_->Command("B 57600 1"), "0\r\n");
}

TEST_F(VirtualLpcTest, RepeatedQuestionMarksBeforeTheAnswerAreNotText) {
  Start();
  client_->Send("???");
  // Each question mark gets its own answer: 3 × 14 = 42 bytes.
  EXPECT_EQ(client_->Read(42), "Synchronized\r\nSynchronized\r\nSynchronized\r\n");
  client_->Send("Synchronized\r\n");
  EXPECT_EQ(client_->Read(18), "Synchronized\r\nOK\r\n");
}

TEST_F(VirtualLpcTest, EchoOffLeavesOnlyAnswers) {
  StartSynced();
  EXPECT_EQ(client_->Command("A 0"), "0\r\n");  // the A line itself is still echoed
  EXPECT_EQ(client_->Command("J", false), "0\r\n");
  EXPECT_EQ(client_->ReadLine(), "637615927\r\n");
  const auto data = RandomBytes(96, 1);
  // 96 bytes fit one block, so exactly one answer comes, with no echoed lines before it.
  EXPECT_EQ(Write(kStage, data, false), std::vector<std::string>{"OK\r\n"});
  // Echo is still off when this line arrives, so it is not echoed.
  EXPECT_EQ(client_->Command("A 1", false), "0\r\n");
  EXPECT_EQ(client_->Command("J"), "0\r\n");
}

TEST_F(VirtualLpcTest, ProgramsFlashThroughRamAndReadsItBack) {
  vlpc::Options options;
  options.flashOut = "default";
  StartSynced(options);
  const auto data = RandomBytes(4096, 2);
  ASSERT_EQ(client_->Command("U 23130"), "0\r\n");
  ASSERT_EQ(client_->Command("P 0 29"), "0\r\n");
  ASSERT_EQ(client_->Command("E 0 29"), "0\r\n");
  // Sector 16 is prepared alone, and 65536 is 0x10000 in flash.
  EXPECT_EQ(Write(kStage, data), std::vector<std::string>(5, "OK\r\n"));  // 4096 bytes: 4 full blocks and one
  ASSERT_EQ(client_->Command("P 16 16"), "0\r\n");
  ASSERT_EQ(client_->Command("C 65536 268439552 4096"), "0\r\n");
  EXPECT_EQ(client_->Command("M 65536 268439552 4096"), "0\r\n");
  EXPECT_EQ(client_->Command("I 16 16"), "8\r\n");  // offset and contents of the first word not blank
  // data[3] is widened before the shift by 24 so the result stays unsigned. The word is read
  // little-endian.
  const uint32_t word = data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
  EXPECT_EQ(client_->ReadLine(), "0\r\n");
  EXPECT_EQ(client_->ReadLine(), std::to_string(word) + "\r\n");
  EXPECT_EQ(client_->Command("I 17 29"), "0\r\n");
  EXPECT_EQ(Read(0x10000, 4096), data);

  const auto flash = part_->Flash();
  ASSERT_EQ(flash.size(), 0x80000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x10000));
  // The byte after the copy is still the erased 0xFF.
  EXPECT_EQ(flash[0x10000 + 4096], 0xFF);

  EXPECT_EQ(client_->Command("G 0 T"), "0\r\n");
  ASSERT_TRUE(Eventually([&] { return part_->Running(); }));
  const std::string file = ReadWholeFile(dir_.file("flash.bin"));
  // Running after G means the saved flash file has been written and matches the part's flash.
  EXPECT_EQ(file, std::string(flash.begin(), flash.end()));
}

TEST_F(VirtualLpcTest, CopyProgramsLikeNorFlashAndUsesUpThePrepare) {
  vlpc::Options options;
  options.flashIn.assign(512, 0x0F);
  StartSynced(options);
  ASSERT_EQ(client_->Command("U 23130"), "0\r\n");
  // Sector 0 is prepared without an erase, so the copy meets the 0x0F bytes loaded at start.
  Program(0, std::vector<uint8_t>(256, 0xF3), 0);
  const auto flash = part_->Flash();
  EXPECT_EQ(flash[0], 0x03);                                    // 0x0F AND 0xF3: programming only clears bits
  EXPECT_EQ(flash[300], 0x0F);                                  // outside the copy
  EXPECT_EQ(client_->Command("C 256 268439552 256"), "9\r\n");  // the prepare went with the first copy
}

struct Refusal {
  const char* command;
  const char* code;
};

TEST_F(VirtualLpcTest, RefusesWithNxpReturnCodes) {
  StartSynced();
  const Refusal locked[] = {
      {"E 0 0", "15"}, {"C 0 268439552 256", "15"}, {"G 0 T", "15"}, {"U 1234", "16"}, {"U", "12"},
  };
  for (const auto& r : locked)
    EXPECT_EQ(client_->Command(r.command), std::string(r.code) + "\r\n") << r.command;
  ASSERT_EQ(client_->Command("U 23130"), "0\r\n");
  const Refusal refusals[] = {
      {"E 0 0", "9"},                    // not prepared
      {"C 0 268439552 256", "9"},        // not prepared
      {"C 128 268439552 256", "3"},      // flash address not 256-aligned
      {"C 0 268439553 256", "2"},        // RAM address not word-aligned
      {"C 0 268439552 300", "6"},        // not 256, 512, 1024 or 4096
      {"C 524288 268439552 256", "5"},   // beyond flash
      {"C 0 268468224 256", "4"},        // beyond RAM
      {"C 0 4096 256", "4"},             // source not RAM
      {"P 3 2", "7"},                    // last before first
      {"P 0 30", "7"},                   // no sector 30
      {"E 4294967295 4294967295", "7"},  // no such sector
      {"P 0", "12"},                     // too few
      {"P 0 1 2", "12"},                 // too many
      {"P 99999999999 1", "12"},         // beyond 32 bits
      {"P -1 1", "12"},
      {"W 268435964 4", "14"},  // the boot loader's own RAM
      {"W 268435456 4", "14"},
      {"W 0 4", "14"},           // flash is not written by W
      {"W 268468220 8", "14"},   // runs past the end of RAM
      {"W 4294967292 8", "14"},  // wraps around
      {"W 268439554 4", "13"},   // not word-aligned
      {"W 268439552 6", "6"},    // not a multiple of 4
      {"R 1 4", "13"},
      {"R 0 3", "6"},
      {"R 524288 4", "14"},
      {"M 0 4 3", "6"},
      {"M 0 2 4", "13"},
      {"M 0 268468224 4", "14"},
      {"B 12345 1", "17"},
      {"B 9600 3", "18"},
      {"A 2", "12"},
      {"G 0 X", "12"},
      {"G 2 T", "13"},
      {"G 268468224 T", "14"},
      {"Z", "1"},
      {"u 23130", "1"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(client_->Command(r.command), std::string(r.code) + "\r\n") << r.command;
  // A 300-character line gets the code for an unknown command, and the session keeps serving.
  const std::string tooLong(300, 'W');
  EXPECT_EQ(client_->Command(tooLong), "1\r\n");
  EXPECT_EQ(client_->Command("J"), "0\r\n");  // and still serving
  EXPECT_EQ(client_->ReadLine(), "637615927\r\n");
}

TEST_F(VirtualLpcTest, BadChecksumOrLineIsAnsweredResendAndTheBlockTakenAgain) {
  StartSynced();
  // Echo is off so that the reads below see only the answers.
  ASSERT_EQ(client_->Command("A 0"), "0\r\n");
  const auto data = RandomBytes(48, 3);
  ASSERT_EQ(client_->Command("W 268439552 48", false), "0\r\n");
  // 48 bytes become a 45-byte line and a 3-byte line. The checksum covers both.
  const std::string lines = UuEncode(data.data(), 45) + "\r\n" + UuEncode(data.data() + 45, 3) + "\r\n";
  client_->Send(lines + std::to_string(Sum(data, 0, 48) + 1) + "\r\n");
  EXPECT_EQ(client_->ReadLine(), "RESEND\r\n");
  client_->Send("M!!!\r\n" + UuEncode(data.data() + 45, 3) + "\r\n" + std::to_string(Sum(data, 0, 48)) +
                "\r\n");
  EXPECT_EQ(client_->ReadLine(), "RESEND\r\n");  // unreadable line, right sum
  // Resending the whole block after a RESEND succeeds.
  client_->Send(lines + std::to_string(Sum(data, 0, 48)) + "\r\n");
  EXPECT_EQ(client_->ReadLine(), "OK\r\n");
  ASSERT_EQ(client_->Command("A 1", false), "0\r\n");
  EXPECT_EQ(Read(kStage, 48), data);
}

TEST_F(VirtualLpcTest, HostResendDuringReadGetsTheBlockAgain) {
  vlpc::Options options;
  options.flashIn = RandomBytes(64, 4);
  StartSynced(options);
  ASSERT_EQ(client_->Command("R 0 64"), "0\r\n");
  // 45 bytes make 63 characters with CR LF, and 19 bytes make 31.
  const std::string block = client_->Read(63 + 31);  // a 45-byte and a 19-byte line
  const std::string sum = client_->ReadLine();
  // The host's RESEND is echoed, then the same lines and the same sum come again.
  client_->Send("RESEND\r\n");
  EXPECT_EQ(client_->Read(8), "RESEND\r\n");
  EXPECT_EQ(client_->Read(block.size()), block);
  EXPECT_EQ(client_->ReadLine(), sum);
  client_->Send("OK\r\n");
  EXPECT_EQ(client_->Read(4), "OK\r\n");
  EXPECT_EQ(client_->Command("J"), "0\r\n");
}

TEST_F(VirtualLpcTest, ResendFaultRefusesTheFirstChecksums) {
  vlpc::Options options;
  options.session.faults.resendChecksums = 2;
  StartSynced(options);
  ASSERT_EQ(client_->Command("A 0"), "0\r\n");
  const auto data = RandomBytes(40, 5);
  ASSERT_EQ(client_->Command("W 268439552 40", false), "0\r\n");
  const std::string block = UuEncode(data.data(), 40) + "\r\n" + std::to_string(Sum(data, 0, 40)) + "\r\n";
  // The first two checksums are refused even though they are correct. The third identical block is
  // accepted.
  for (const char* answer : {"RESEND\r\n", "RESEND\r\n", "OK\r\n"}) {
    client_->Send(block);
    EXPECT_EQ(client_->ReadLine(), answer);
  }
  EXPECT_EQ(client_->Command("J", false), "0\r\n");
}

TEST_F(VirtualLpcTest, CopyFailFaultAnswersItsCodeAndCopiesNothing) {
  vlpc::Options options;
  options.session.faults.copyFailCode = 11;
  options.session.faults.copyFailIndex = 2;
  StartSynced(options);
  ASSERT_EQ(client_->Command("U 23130"), "0\r\n");
  Program(0, std::vector<uint8_t>(256, 0x11), 0);
  // Program made the first copy. The copy below is the second, which the fault fails with code 11.
  Write(kStage, std::vector<uint8_t>(256, 0x22));
  ASSERT_EQ(client_->Command("P 1 1"), "0\r\n");
  EXPECT_EQ(client_->Command("C 4096 268439552 256"), "11\r\n");
  EXPECT_EQ(part_->Flash()[4096], 0xFF);
  // The prepare of sector 1 survived the failed copy, since no new P comes before the retry.
  EXPECT_EQ(client_->Command("C 4096 268439552 256"), "0\r\n");  // the third copy works again
  EXPECT_EQ(part_->Flash()[4096], 0x22);
}

TEST_F(VirtualLpcTest, DropEchoFaultLosesOneEchoedByte) {
  vlpc::Options options;
  options.session.faults.dropEcho = 3;
  Start(options);
  client_->Send("?");
  ASSERT_EQ(client_->Read(14), "Synchronized\r\n");
  client_->Send("Synchronized\r\n");
  // The third echoed byte, the n, is lost, so 17 bytes arrive instead of 18.
  EXPECT_EQ(client_->Read(17), "Sychronized\r\nOK\r\n");
}

TEST_F(VirtualLpcTest, StuckEchoFaultKeepsEchoingAfterEchoOff) {
  vlpc::Options options;
  options.session.faults.stuckEcho = true;
  StartSynced(options);
  EXPECT_EQ(client_->Command("A 0"), "0\r\n");
  // With the stuck echo fault, A 0 does not stop the echo: Command still finds the echo of J.
  EXPECT_EQ(client_->Command("J"), "0\r\n");
}

TEST_F(VirtualLpcTest, SilentFaultAnswersNothing) {
  vlpc::Options options;
  options.session.faults.silent = true;
  Start(options);
  // Everything goes in one write, including the sync and the crystal value.
  client_->Send("?Synchronized\r\n14745\r\nJ\r\n");
  // The command log shows the J handled; anything it had sent came before.
  ASSERT_TRUE(Eventually([&] { return part_->Commands() == std::vector<std::string>{"J"}; }));
  EXPECT_FALSE(client_->Pending());
}

TEST_F(VirtualLpcTest, ReopeningThePortKeepsTheBootLoaderState) {
  StartSynced();
  ASSERT_EQ(client_->Command("U 23130"), "0\r\n");
  ASSERT_EQ(client_->Command("A 0"), "0\r\n");
  Reopen();
  // The sync, echo off and unlock all carry over to the new connection.
  EXPECT_EQ(client_->Command("P 0 0", false), "0\r\n");  // no sync, no echo: as left
  EXPECT_EQ(client_->Command("E 0 0", false), "0\r\n");  // still unlocked
}

TEST_F(VirtualLpcTest, AfterGoOnlyAFreshAutobaudIsAnswered) {
  StartSynced();
  ASSERT_EQ(client_->Command("U 23130"), "0\r\n");
  ASSERT_EQ(client_->Command("A 0"), "0\r\n");
  ASSERT_EQ(client_->Command("G 0 T", false), "0\r\n");
  // Sent after G with no answer expected. Sync succeeding right after shows the J drew no reply.
  client_->Send("J\r\n");
  ASSERT_TRUE(client_->Sync());                    // reset into ISP: echo on again
  EXPECT_EQ(client_->Command("E 0 0"), "15\r\n");  // and locked again
}

TEST_F(VirtualLpcTest, ResyncOptionLetsAHostSynchroniseAgain) {
  vlpc::Options options;
  options.session.resync = true;
  StartSynced(options);
  // Without resync, a second ? would not be answered with Synchronized.
  ASSERT_TRUE(client_->Sync());
}

TEST_F(VirtualLpcTest, PacingTakesAtLeastTheLineTime) {
  vlpc::Options options;
  options.pace = true;
  options.baud = 115200;
  StartSynced(options);
  ASSERT_EQ(client_->Command("U 23130"), "0\r\n");
  const auto data = RandomBytes(900, 6);
  const auto start = std::chrono::steady_clock::now();
  Write(kStage, data);
  ASSERT_EQ(client_->Command("P 0 1"), "0\r\n");
  ASSERT_EQ(client_->Command("E 0 1"), "0\r\n");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // 20 lines of 61 characters plus CR LF, echoed back, each byte 10 bits,
  // and two sectors erased at 100 ms each.
  const double lineSeconds = 20.0 * 63 * 10 / 115200;
  // Two sectors are erased, which adds 0.2 s to the 20 lines of 63 characters of 10 bits at 115200
  // baud.
  EXPECT_GE(std::chrono::duration<double>(elapsed).count(), lineSeconds + 0.2);
}

}  // namespace
