/*
 * Runs one firmware phase against a module two ways and sums its time, this process's context
 * switches and its request/reply exchanges into a LoadRun. ProductLoad drives an UpdaterEntity
 * over a directly connected Module and derives its exchanges with PhaseExchanges. ClientLoad
 * drives ClientPhase, which frames each packet itself on a bench::wire::Client and counts every
 * reply it awaits. Both connect once, repeat the phase on that connection and stop at the first
 * failure, leaving ok false. FirmwareBlock builds the block that both send.
 */
#include "bench/yardstick/Loads.h"

#include <algorithm>
#include <chrono>

#include "Corvantis2/api/Module.h"
#include "bench/support/QuietDisplay.h"
#include "bench/support/Scheduling.h"
#include "bench/support/TcpSpec.h"
#include "bench/support/WireClient.h"
#include "loader/UpdaterEntity.h"

namespace yardstick {

namespace {

using Clock = std::chrono::steady_clock;

// The loader's requests and replies, as the client frames them (data bytes,
// numbers big-endian):
//   has UEI    49 01 5F 0A 00 80             -> 49 01 5F 0A 00 answer (0: it can be set)
//   features   03 6D 20 (get of option 45)   -> 03 2D 00 value(4)
//   PREPARE    5F 03 flags address(4)        -> 5F 07 status blockSize(2)
//   DATA       5F 01 bytes(1-26)             -> 5F 01 accepted
//   DATA UEI   5F 8A 20 bytes(1-24) sequence -> 5F CA 00 after the last packet
//              (sequence: 0x80 while more follow | packet number & 0x7F)
//   SUM        5F 04                         -> 5F 07 status sum(4)
//   WRITE      5F 05 count(2)                -> 5F 07 status
constexpr uint8_t kLoader = 0x5F;
constexpr uint8_t kData = 1, kPrepare = 3, kSum = 4, kWrite = 5, kStatus = 7, kDataUei = 10;
constexpr uint8_t kSetRequest = 0x80, kSetAck = 0xC0, kRequestIndex = 0x20, kErrorIndex = 0x80;
constexpr uint8_t kSystemQuery = 0x49, kHasUei = 1;
constexpr uint8_t kSystem = 3, kFeaturesGet = 0x40 | 45, kFeatures = 45;
constexpr uint32_t kPooledFeature = 0x80000000u;
constexpr size_t kPlainChunk = 26, kSequenceChunk = 24;
constexpr int kMaxResends = 5;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

uint32_t Big32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// The client's side of one phase; false with *failure set when the module
// refuses or does not answer.
class ClientPhase {
 public:
  ClientPhase(bench::wire::Client& socket, std::string* failure) : socket_(socket), failure_(*failure) {}

  // PREPARE takes the block's first four bytes as its address, then data, SUM and WRITE follow for
  // each chunk of the announced size. *exchanges counts the replies awaited, resends included.
  // *pooled is set only when UEI sequences are allowed and the features value has bit 31 set.
  bool Run(bool uei, const Bytes& block, bool* pooled, uint32_t* exchanges) {
    exchanges_ = 0;
    *pooled = false;
    bool sequences = false;
    if (uei) {
      if (!Exchange({kSystemQuery, kHasUei, kLoader, kDataUei, 0, kSetRequest}, {kSystemQuery, kHasUei}, 6))
        return false;
      // Byte 5 is the answer. Anything but 0 keeps the phase on plain DATA packets and skips the
      // features query.
      sequences = reply_.data[5] == 0;
      if (sequences) {
        if (!Exchange({kSystem, kFeaturesGet, kRequestIndex}, {kSystem, kFeatures, 0}, 7)) return false;
        *pooled = (Big32(reply_.data + 3) & kPooledFeature) != 0;
      }
    }
    if (!Exchange({kLoader, kPrepare, 0, block[0], block[1], block[2], block[3]}, {kLoader, kStatus}, 5) ||
        !Accepted("PREPARE"))
      return false;
    const size_t blockSize = (size_t{reply_.data[3]} << 8) | reply_.data[4];
    // With size 0 every chunk would be empty and the loop would never advance.
    if (blockSize == 0) return Fail("PREPARE announced block size 0");
    // Starts past the address. A 1310-byte image with 512-byte blocks gives chunks of 512, 512 and
    // 286.
    for (size_t at = 4; at < block.size();) {
      const size_t chunk = std::min(blockSize, block.size() - at);
      const bool sent =
          sequences ? Sequence(block.data() + at, chunk, *pooled) : Plain(block.data() + at, chunk);
      if (!sent) return false;
      // A plain byte total, wrapping at 2^32, which the SUM reply must equal.
      uint32_t sum = 0;
      for (size_t i = 0; i < chunk; ++i) sum += block[at + i];
      if (!Exchange({kLoader, kSum}, {kLoader, kStatus}, 7) || !Accepted("SUM")) return false;
      if (Big32(reply_.data + 3) != sum) return Fail("SUM differs");
      const uint8_t count[2] = {static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)};
      if (!Exchange({kLoader, kWrite, count[0], count[1]}, {kLoader, kStatus}, 3) || !Accepted("WRITE"))
        return false;
      at += chunk;
    }
    *exchanges = exchanges_;
    return true;
  }

 private:
  bool Fail(const char* what) {
    failure_ = what;
    return false;
  }

  // Byte 2 of a status reply is the status: 0 accepts, and anything else fails under the step's
  // name.
  bool Accepted(const char* step) { return reply_.data[2] == 0 || Fail(step); }

  bool Await(std::initializer_list<uint8_t> prefix, size_t length) {
    if (!socket_.Await(prefix, reply_)) return Fail("no reply");
    ++exchanges_;
    return reply_.length >= length || Fail("short reply");
  }

  bool Exchange(std::initializer_list<uint8_t> request, std::initializer_list<uint8_t> prefix,
                size_t length) {
    return (socket_.Send(socket_.module(), request) || Fail("send failed")) && Await(prefix, length);
  }

  // DATA packets carry up to 26 bytes each, and each awaits its own reply. That reply's byte 2
  // must equal the bytes sent, or the same packet goes out again. A 512-byte chunk takes 19 full
  // packets and one of 18.
  bool Plain(const uint8_t* bytes, size_t length) {
    uint8_t data[2 + kPlainChunk] = {kLoader, kData};
    for (size_t at = 0; at < length;) {
      const size_t n = std::min(kPlainChunk, length - at);
      std::copy(bytes + at, bytes + at + n, data + 2);
      int resends = 0;
      for (;;) {
        if (!socket_.Send(socket_.module(), data, 2 + n)) return Fail("send failed");
        if (!Await({kLoader, kData}, 3)) return false;
        if (reply_.data[2] == n) break;
        if (++resends > kMaxResends) return Fail("DATA miscounted");
      }
      at += n;
    }
    return true;
  }

  // Sends one UEI byte sequence of up to 24 bytes per packet, each followed by a sequence byte,
  // and awaits one acknowledgement for all. A 512-byte chunk makes 22 packets: packets 0 to 20
  // carry 0x80 with their number, and the last, of 8 bytes, carries 21 alone. Numbers above 127
  // wrap through the 0x7F mask.
  bool Sequence(const uint8_t* bytes, size_t length, bool pooled) {
    uint8_t data[3 + kSequenceChunk + 1] = {kLoader, kSetRequest | kDataUei, kRequestIndex};
    uint8_t number = 0;
    for (size_t at = 0; at < length; ++number) {
      const size_t n = std::min(kSequenceChunk, length - at);
      std::copy(bytes + at, bytes + at + n, data + 3);
      at += n;
      data[3 + n] = static_cast<uint8_t>((at < length ? 0x80 : 0) | (number & 0x7F));
      // Pooled packets are gathered and sent together by Flush; otherwise each is sent at once.
      if (pooled) {
        socket_.Gather(socket_.module(), data, 4 + n);
      } else if (!socket_.Send(socket_.module(), data, 4 + n)) {
        return Fail("send failed");
      }
    }
    if (pooled && !socket_.Flush()) return Fail("send failed");
    if (!Await({kLoader, kSetAck | kDataUei}, 3)) return false;
    return (reply_.data[2] & kErrorIndex) == 0 || Fail("byte sequence refused");
  }

  bench::wire::Client& socket_;
  std::string& failure_;
  bench::wire::Packet reply_;
  uint32_t exchanges_ = 0;
};

}  // namespace

// The big-endian address 0x08000000, then the top byte of each xorshift step from a fixed seed, so
// equal sizes always give equal blocks.
Bytes FirmwareBlock(size_t imageSize) {
  Bytes block{0x08, 0x00, 0x00, 0x00};
  uint32_t state = 0x2545F491;
  for (size_t i = 0; i < imageSize; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    block.push_back(static_cast<uint8_t>(state >> 24));
  }
  return block;
}

// Counts from the sizes what ClientPhase counts from replies, assuming the module allows UEI
// sequences and no packet is resent. A 1310-byte plain image with 512-byte blocks gives 1 + (20+2)
// + (20+2) + (11+2) = 58; with UEI it gives 3 + 3 × (1+2) = 12.
uint32_t PhaseExchanges(bool uei, size_t imageSize, size_t blockSize) {
  uint32_t exchanges = uei ? 3 : 1;
  for (size_t at = 0; at < imageSize; at += blockSize) {
    const size_t chunk = std::min(blockSize, imageSize - at);
    exchanges += static_cast<uint32_t>(uei ? 1 : (chunk + kPlainChunk - 1) / kPlainChunk) + 2;
  }
  return exchanges;
}

// The timing includes building and initialising a fresh UpdaterEntity for each repeat on the one
// Module connection. Exchanges come from the block size PREPARE returned and from the image, which
// is the block minus its 4-byte address.
LoadRun ProductLoad(const Endpoint& to, uint32_t serial, bool uei, const Bytes& block, int repeat) {
  using Vorantix::Corvantis::Module;
  LoadRun run;
  Module module(0, static_cast<uint8_t>(0));
  if (bench::ConnectDirectly(module, bench::TcpSpec(to.ip, to.port, serial)) != aErrNone) {
    run.failure = "no connection";
    return run;
  }
  bench::QuietDisplay quiet;
  const uint32_t length = static_cast<uint32_t>(block.size());
  for (int i = 0; i < repeat; ++i) {
    const long switches = bench::ContextSwitches();
    const auto start = Clock::now();
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    if (uei && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
    uint16_t blockSize = 0;
    aErr err = entity.TransferPrepare(block.data(), length, 0, blockSize);
    if (err == aErrNone) err = entity.FirmwareTransfer(block.data(), length, blockSize, quiet);
    run.seconds += Since(start);
    run.contextSwitches += bench::ContextSwitches() - switches;
    if (err != aErrNone) {
      run.failure = entity.FailureAnswer();
      return run;
    }
    run.exchanges += PhaseExchanges(uei, block.size() - 4, blockSize);
  }
  run.ok = true;
  module.disconnect();
  return run;
}

// A block shorter than its address is refused before Run reads its first four bytes, with the same
// failure text as a refused connection.
LoadRun ClientLoad(const Endpoint& to, bool uei, const Bytes& block, int repeat) {
  LoadRun run;
  bench::wire::Client socket;
  if (block.size() < 4 || !socket.Open(to.ip, to.port)) {
    run.failure = "no connection";
    return run;
  }
  ClientPhase phase(socket, &run.failure);
  for (int i = 0; i < repeat; ++i) {
    const long switches = bench::ContextSwitches();
    const auto start = Clock::now();
    uint32_t exchanges = 0;
    const bool ok = phase.Run(uei, block, &run.pooled, &exchanges);
    run.seconds += Since(start);
    run.contextSwitches += bench::ContextSwitches() - switches;
    if (!ok) return run;
    run.exchanges += exchanges;
  }
  socket.Shut();
  run.ok = true;
  return run;
}

}  // namespace yardstick
