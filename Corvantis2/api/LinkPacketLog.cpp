// The Link's packet log: the engine link records what it sends and
// receives; the packet logger's thread writes it to a file, one line per
// entry ("<length> > 0x.. " sent, "<length> < 0x.. " received, text entries
// as text).
#include <algorithm>
#include <cstdio>
#include <string>

#include "Corvantis2/api/LinkImpl.h"
#include "Corvantis2/unix/aTime.h"

namespace Vorantix::Corvantis {

namespace {

constexpr uint32_t kLogEntryMax = 64;
constexpr uint32_t kLogIdleMs = 5;

}  // namespace

void Link::impl::readDebugBuffer(aFile* file, uint32_t id) {
  uint8_t type = 0;
  uint8_t entry[kLogEntryMax + 1] = {};
  uint32_t length = kLogEntryMax;
  if (aLink_PacketDebug_Read(id, &type, &length, entry) != aErrNone) {
    aTime_MSSleep(kLogIdleMs);
    return;
  }
  length = std::min(length, kLogEntryMax);
  std::string line = std::to_string(length) + (type == aLINK_LOG_WRITTEN ? " > " : " < ");
  char hex[8];
  for (uint32_t i = 0; i < length; ++i) {
    if (type == aLINK_LOG_MARKER) {
      line.push_back(static_cast<char>(entry[i]));
    } else {
      std::snprintf(hex, sizeof hex, "0x%X ", entry[i]);
      line += hex;
    }
  }
  line += "\r\n";
  size_t written = 0;
  aFile_Write(file, line.data(), line.size(), &written);
}

aErr Link::enablePacketLog(const char* fileName) {
  if (impl_->linkId == 0) return aErrConfiguration;
  if (!fileName) return aErrParam;
  aErr result = aLink_PacketDebug_Enable(impl_->linkId);
  if (result != aErrNone) return result;
  if (!impl_->logger) {
    impl_->logger = aLogger_Create(impl_->linkId, impl::readDebugBuffer, fileName);
    if (!impl_->logger) return aErrResource;
  }
  result = aLogger_Enable(impl_->logger);
  if (result == aErrNone) {
    static const uint8_t kStart[] = "START";
    aLink_PacketDebug_Write(impl_->linkId, aLINK_LOG_MARKER, sizeof kStart, kStart);
  }
  return result;
}

aErr Link::disablePacketLog() {
  if (impl_->linkId == 0) return aErrConfiguration;
  aLink_PacketDebug_Disable(impl_->linkId);
  return impl_->logger ? aLogger_Disable(impl_->logger) : aErrNone;
}

}  // namespace Vorantix::Corvantis
