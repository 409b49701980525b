// Writes the seed corpus: messages as the sharing clients send them (a
// request, a stream start, a forced route, a whole multi-packet transfer)
// and the malformed ones the server must drop.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// One message of client c with these frames after the identity.
Bytes Message(uint8_t client, const std::vector<Bytes>& frames) {
  Bytes out{client, static_cast<uint8_t>(frames.size())};
  for (const Bytes& frame : frames) {
    out.push_back(static_cast<uint8_t>(frame.size()));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// A transfer packet: 28 data bytes (command 0x10, payload, sequence byte).
Bytes TransferPacket(uint8_t sequence, bool more) {
  Bytes wire{0x06, 28, 0x10, 0x01, 0x02};
  while (wire.size() < 29) wire.push_back(static_cast<uint8_t>(wire.size()));
  wire.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
  return wire;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const Bytes request = {0x06, 0x03, 0x10, 0x01, 0x00};
  const Bytes streamStart = {0x06, 0x07, 93, 0x81, 0, 0, 0, 0, 0};
  const Bytes forcedRoute = {0xAF, 0x01, 0x01};
  const std::vector<Bytes> seeds = {
      Message(0, {request}),
      Message(1, {streamStart}),
      Message(2, {forcedRoute}),
      Join({Message(0, {TransferPacket(0, true)}), Message(1, {request}),
            Message(0, {TransferPacket(1, true)}), Message(0, {TransferPacket(2, false)})}),
      Join({Message(3, {TransferPacket(0, true)}), Message(3, {TransferPacket(5, false)})}),
      Message(0, {}),
      Message(0, {request, request}),
      Message(0, {{0x06, 0x09, 0x10}}),
  };
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
    std::fclose(f);
  }
  return 0;
}
