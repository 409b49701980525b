/*
 * Records, through the virtual module's interceptor, every packet a connection sends, and compares
 * the product's record with the client's as hex text. CheckSamePackets starts a fresh in-process
 * module for each cell and runs ProductLoad, then ClientLoad, against it. It takes the record
 * after each run, so the two records stay apart. The first cell that fails or differs ends the
 * check.
 */
#include "bench/yardstick/PacketCheck.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/vmodule/VirtualModule.h"

namespace yardstick {

namespace {

// The route-off packet, with data 00, ends each connection; Take waits for it.
constexpr uint8_t kForceRoute = 0xAF;

// Address, then data bytes, two hex digits each; the buffer fits a space, two digits and a
// terminator.
std::string Hex(const vmodule::Packet& packet) {
  std::string text;
  char byte[4];
  std::snprintf(byte, sizeof byte, "%02X", packet.address);
  text += byte;
  for (uint8_t b : packet.data) {
    std::snprintf(byte, sizeof byte, " %02X", b);
    text += byte;
  }
  return text;
}

// Every packet one connection sent the module, up to and including the
// route-off packet that ends it.
class Recorder {
 public:
  explicit Recorder(vmodule::VirtualModule& module) {
    module.SetInterceptor([this](const vmodule::Packet& packet, std::vector<vmodule::Packet>&) {
      std::lock_guard<std::mutex> guard(lock_);
      packets_.push_back(packet);
      return false;
    });
  }

  // Waits (10 s at most) for the end of the connection, then hands over
  // what it sent and starts afresh.
  std::vector<vmodule::Packet> Take() {
    // Polls every millisecond. On timeout it hands over whatever arrived, route-off or not, and
    // the swap empties the record for the next connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        const bool ended = !packets_.empty() && packets_.back().address == kForceRoute &&
                           packets_.back().data == vmodule::Bytes{0};
        if (ended || std::chrono::steady_clock::now() > deadline) {
          std::vector<vmodule::Packet> taken;
          taken.swap(packets_);
          return taken;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::mutex lock_;
  std::vector<vmodule::Packet> packets_;  // guarded by lock_
};

// Runs to the end of the longer record, so a missing packet shows as (none). Example: 60 product
// packets against 59 equal client ones gives "packet 60: product [its hex], client [(none)]".
std::string Compare(const std::vector<vmodule::Packet>& product, const std::vector<vmodule::Packet>& client) {
  for (size_t i = 0; i < product.size() || i < client.size(); ++i) {
    const std::string p = i < product.size() ? Hex(product[i]) : "(none)";
    const std::string c = i < client.size() ? Hex(client[i]) : "(none)";
    if (p != c) return "packet " + std::to_string(i + 1) + ": product [" + p + "], client [" + c + "]";
  }
  return "";
}

}  // namespace

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kPlain: return "plain";
    case Mode::kUei: return "UEI";
    case Mode::kUeiPooled: return "UEI+pooled";
  }
  return "?";
}

std::string CheckSamePackets(uint32_t serial, const Bytes& block) {
  for (const Cell& cell : kCells) {
    vmodule::Options options;
    options.modules[0].serial = serial;
    options.heartbeatMs = 0;
    options.tcpPort = 0;
    options.discovery = false;
    options.loaderBlockSize = cell.blockSize;
    // Pooled packets are offered in every mode but kUei.
    options.loaderKnobs = {{"start-in-loader", 1}, {"pooled-packets", OffersPooled(cell.mode) ? 1 : 0}};
    vmodule::VirtualModule module(options);
    if (!module.Start()) return "the recording module did not start";
    Recorder recorder(module);
    const Endpoint endpoint{htonl(INADDR_LOOPBACK), module.TcpPort()};
    const bool uei = UsesUei(cell.mode);
    const LoadRun product = ProductLoad(endpoint, serial, uei, block);
    const std::vector<vmodule::Packet> productPackets = recorder.Take();
    const LoadRun client = ClientLoad(endpoint, uei, block);
    const std::vector<vmodule::Packet> clientPackets = recorder.Take();
    module.Stop();
    std::string problem;
    // A failed load outranks a pooling mismatch, which outranks the comparison. The client must
    // use pooled packets exactly in kUeiPooled.
    if (!product.ok)
      problem = "the product's load failed: " + product.failure;
    else if (!client.ok)
      problem = "the client's load failed: " + client.failure;
    else if (client.pooled != (cell.mode == Mode::kUeiPooled))
      problem = "pooled packets not as the mode wants";
    else
      problem = Compare(productPackets, clientPackets);
    std::printf("same packets, %-10s block %4u: %zu packets each way: %s\n", ModeName(cell.mode),
                cell.blockSize, productPackets.size(), problem.empty() ? "identical" : problem.c_str());
    if (!problem.empty())
      return std::string(ModeName(cell.mode)) + " " + std::to_string(cell.blockSize) + ": " + problem;
  }
  return "";
}

}  // namespace yardstick
