// Plain libzmq peers for the link-sharing tests, written from the message
// layout alone (not from the library's own client or server): a DEALER that
// plays a client of the server, and a ROUTER that plays a server.
//
//   client -> server   one frame: one packet's wire bytes (address, length, data)
//   server -> client   one frame: one reply packet, or several stream packets
//                      back to back
#pragma once

#include <zmq.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sharetest {

using Bytes = std::vector<uint8_t>;

inline void* Context() {
  static void* context = zmq_ctx_new();
  return context;
}

class RawSocket {
 public:
  explicit RawSocket(int type) : socket_(zmq_socket(Context(), type)) {
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
  }
  ~RawSocket() { zmq_close(socket_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void* get() const { return socket_; }

  // One message of several frames; nothing after timeoutMs.
  std::optional<std::vector<Bytes>> Receive(int timeoutMs) {
    zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, timeoutMs) <= 0) return std::nullopt;
    std::vector<Bytes> frames;
    int more = 1;
    while (more) {
      zmq_msg_t message;
      zmq_msg_init(&message);
      if (zmq_msg_recv(&message, socket_, 0) < 0) {
        zmq_msg_close(&message);
        return std::nullopt;
      }
      const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&message));
      frames.emplace_back(data, data + zmq_msg_size(&message));
      more = zmq_msg_more(&message);
      zmq_msg_close(&message);
    }
    return frames;
  }

  bool Send(const std::vector<Bytes>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
      const int flags = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
      if (zmq_send(socket_, frames[i].data(), frames[i].size(), flags) < 0) return false;
    }
    return true;
  }

 private:
  void* socket_;
};

// A client of a sharing server.
class RawClient : public RawSocket {
 public:
  explicit RawClient(uint16_t port, const std::string& host = "127.0.0.1") : RawSocket(ZMQ_DEALER) {
    zmq_connect(get(), ("tcp://" + host + ":" + std::to_string(port)).c_str());
  }
  bool SendPacket(uint8_t address, const Bytes& data) {
    Bytes wire{address, static_cast<uint8_t>(data.size())};
    wire.insert(wire.end(), data.begin(), data.end());
    return Send({wire});
  }
  // The next frame the server sent, whole.
  std::optional<Bytes> NextFrame(int timeoutMs) {
    auto frames = Receive(timeoutMs);
    if (!frames || frames->size() != 1) return std::nullopt;
    return frames->front();
  }
};

// Splits a frame into packets' wire bytes; empty when it does not divide.
inline std::vector<Bytes> SplitPackets(const Bytes& frame) {
  std::vector<Bytes> packets;
  size_t at = 0;
  while (at + 2 <= frame.size()) {
    const size_t length = 2u + frame[at + 1];
    if (at + length > frame.size()) return {};
    packets.emplace_back(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + length));
    at += length;
  }
  if (at != frame.size()) return {};
  return packets;
}

}  // namespace sharetest
