// A minimal client of the device packet protocol over TCP, the yardstick the
// link engine is measured against: one thread, one blocking socket, its own
// framing, no queues. It knows nothing of the engine and shares no code with
// it, so that the two can be compared and one cannot mask the other.
//
// Wire form of a packet: address, length (0-28), that many data bytes.
// Packets a module sends carry its even, non-zero address. A heartbeat
// (A 02 00 H) is answered with A 02 00 H+2 and never handed on.
//
// A connection starts with AF 01 01 (route this link's traffic here) and
// the address query AD 00, which the module answers with an empty packet
// from its address; it ends with AF 01 00. The serial number is the UEI get
// 03 49 20 (class 3, option 9 with the get bit, index 0 with the request
// bit), answered 03 09 00 value(4), big-endian.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace bench::wire {

constexpr size_t kMaxData = 28;
constexpr size_t kMaxWrite = 4096;  // the most a pooled write carries
constexpr uint8_t kForceRoute = 0xAF;
constexpr uint8_t kAddressQuery = 0xAD;

struct Packet {
  uint8_t address = 0;
  uint8_t length = 0;
  uint8_t data[kMaxData] = {};
};

class Client {
 public:
  Client() = default;
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and learns the module's address as a link's start does; false
  // when the module cannot be reached or does not answer.
  bool Open(uint32_t ip, uint16_t port) {
    Packet answer;
    if (!Connect(ip, port) || !Send(kForceRoute, {1}) || !Send(kAddressQuery, nullptr, 0)) return false;
    do {
      if (!Receive(answer)) return false;
    } while (answer.length != 0);
    module_ = answer.address;
    return true;
  }

  // Ends the connection as a link's stop does.
  void Shut() {
    if (fd_ >= 0) Send(kForceRoute, {0});
    Close();
  }

  // The module's address learnt by Open.
  uint8_t module() const { return module_; }

  // One serial-number get; false unless the reply came.
  bool GetSerial(uint32_t* serial) {
    Packet reply;
    if (!Send(module_, {3, 0x49, 0x20}) || !Await({3, 9, 0}, reply) || reply.length != 7) return false;
    *serial = (uint32_t{reply.data[3]} << 24) | (uint32_t{reply.data[4]} << 16) |
              (uint32_t{reply.data[5]} << 8) | reply.data[6];
    return true;
  }

  // A blocking TCP connection to ip (network order) and port; every read
  // gives up after replyTimeoutMs. False when it cannot be made.
  bool Connect(uint32_t ip, uint16_t port, int replyTimeoutMs = 4000) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    const int on = 1;
    const timeval limit{replyTimeoutMs / 1000, (replyTimeoutMs % 1000) * 1000};
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
      Close();
      return false;
    }
    begin_ = end_ = 0;
    gathered_.clear();
    writeFailed_ = false;
    return true;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // One packet in one write.
  bool Send(uint8_t address, const uint8_t* data, size_t length) {
    uint8_t wire[2 + kMaxData];
    const size_t size = Frame(wire, address, data, length);
    return size && WriteAll(wire, size);
  }
  bool Send(uint8_t address, std::initializer_list<uint8_t> data) {
    return Send(address, data.begin(), data.size());
  }

  // Packets gathered into writes of at most kMaxWrite bytes each.
  void Gather(uint8_t address, const uint8_t* data, size_t length) {
    if (gathered_.size() + 2 + length > kMaxWrite) Flush();
    uint8_t wire[2 + kMaxData];
    const size_t size = Frame(wire, address, data, length);
    gathered_.insert(gathered_.end(), wire, wire + size);
  }
  bool Flush() {
    const bool ok = gathered_.empty() || WriteAll(gathered_.data(), gathered_.size());
    gathered_.clear();
    return ok && !writeFailed_;
  }

  // The next packet that is not a heartbeat; false on a timeout, a closed
  // connection or bytes that are not a packet from a module.
  bool Receive(Packet& out) {
    for (;;) {
      if (!Fill(2)) return false;
      const uint8_t address = buffer_[begin_], length = buffer_[begin_ + 1];
      if (address == 0 || (address & 1) || length > kMaxData || !Fill(2 + size_t{length})) return false;
      out.address = address;
      out.length = length;
      std::memcpy(out.data, buffer_ + begin_ + 2, length);
      begin_ += 2 + size_t{length};
      if (length == 2 && out.data[0] == 0) {
        if (!Send(address, {0, static_cast<uint8_t>(out.data[1] + 2)})) return false;
        continue;
      }
      return true;
    }
  }

  // The first packet whose data begin with prefix; the ones before it are
  // dropped (answers to the address queries of the connection's start).
  bool Await(std::initializer_list<uint8_t> prefix, Packet& out) {
    while (Receive(out)) {
      if (out.length >= prefix.size() && std::equal(prefix.begin(), prefix.end(), out.data)) return true;
    }
    return false;
  }

 private:
  static size_t Frame(uint8_t* wire, uint8_t address, const uint8_t* data, size_t length) {
    if (length > kMaxData) return 0;
    wire[0] = address;
    wire[1] = static_cast<uint8_t>(length);
    if (length) std::memcpy(wire + 2, data, length);
    return 2 + length;
  }

  bool WriteAll(const uint8_t* bytes, size_t length) {
    while (length > 0) {
      const ssize_t sent = write(fd_, bytes, length);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        writeFailed_ = true;
        return false;
      }
      bytes += sent;
      length -= static_cast<size_t>(sent);
    }
    return true;
  }

  // At least count unread bytes in the buffer; reads what has arrived, as
  // much as fits, in one call at a time.
  bool Fill(size_t count) {
    if (end_ - begin_ >= count) return true;
    if (begin_ > 0) {
      std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ < count) {
      const ssize_t got = read(fd_, buffer_ + end_, sizeof buffer_ - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      end_ += static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  uint8_t module_ = 0;
  uint8_t buffer_[8192];
  size_t begin_ = 0, end_ = 0;
  std::vector<uint8_t> gathered_;
  bool writeFailed_ = false;
};

}  // namespace bench::wire
