// The virtual LPC boot loader's command handler on arbitrary host bytes,
// after a synchronisation and unlock so that every command is reachable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/vlpc/IspSession.h"

namespace {
class NullWire final : public vlpc::Wire {
 public:
  void Send(std::string_view) override {}
  void Busy(std::chrono::nanoseconds) override {}
  void Reset() override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vlpc::Memory memory;
  NullWire wire;
  vlpc::IspSession session(memory, {}, wire);
  for (char c : std::string_view("?Synchronized\r\n14745\r\nU 23130\r\n"))
    session.Feed(static_cast<uint8_t>(c));
  for (size_t i = 0; i < size; ++i) session.Feed(data[i]);
  return 0;
}
