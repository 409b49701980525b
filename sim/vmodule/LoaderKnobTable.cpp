// The loader's misbehaviour knobs and settings by their command-line names
// (sim/README.md), in one table: a knob changes the running model, a
// setting the model to be built.
#include <string>

#include "sim/vmodule/Loader.h"
#include "sim/vmodule/VirtualModule.h"

namespace vmodule {

namespace {

// One name and the one member it sets; the value is taken as a count, a
// byte or a flag (non-zero) by the member's type.
struct LoaderKnobEntry {
  const char* name;
  std::atomic<uint32_t> LoaderKnobs::*count = nullptr;
  std::atomic<uint8_t> LoaderKnobs::*byte = nullptr;
  std::atomic<bool> LoaderKnobs::*flag = nullptr;
  bool LoaderSettings::*setting = nullptr;
};

constexpr LoaderKnobEntry kLoaderKnobTable[] = {
    {"drop-data-ack", &LoaderKnobs::dropNthDataAck},
    {"wrong-count", &LoaderKnobs::wrongCountNth},
    {"wrong-count-repeat", &LoaderKnobs::wrongCountRepeat},
    {"wrong-sums", &LoaderKnobs::wrongSums},
    {"refuse-prepares", &LoaderKnobs::refusePrepares},
    {"close-at-data", &LoaderKnobs::closeAtDataPacket},
    {"reply-delay-ms", &LoaderKnobs::replyDelayMs},
    {"refuse-status", nullptr, &LoaderKnobs::refuseStatus},
    {"never-back-after-load", nullptr, nullptr, &LoaderKnobs::neverBackAfterLoad},
    {"never-back-after-reboot", nullptr, nullptr, &LoaderKnobs::neverBackAfterReboot},
    {"drop-reboot", nullptr, nullptr, &LoaderKnobs::dropReboot},
    {"boot-fails", nullptr, nullptr, &LoaderKnobs::bootFails},
    {"uei-data", nullptr, nullptr, nullptr, &LoaderSettings::ueiData},
    {"pooled-packets", nullptr, nullptr, nullptr, &LoaderSettings::pooledPackets},
    {"answer-load-early", nullptr, nullptr, nullptr, &LoaderSettings::answerLoadBeforeRestart},
    {"start-in-loader", nullptr, nullptr, nullptr, &LoaderSettings::startInLoader},
};

}  // namespace

bool ApplyLoaderKnob(const std::string& name, uint32_t value, LoaderSettings* settings, LoaderKnobs* knobs) {
  for (const LoaderKnobEntry& k : kLoaderKnobTable) {
    if (name != k.name) continue;
    if (knobs && k.count) (knobs->*k.count) = value;
    if (knobs && k.byte) (knobs->*k.byte) = static_cast<uint8_t>(value);
    if (knobs && k.flag) (knobs->*k.flag) = value != 0;
    if (settings && k.setting) settings->*k.setting = value != 0;
    return true;
  }
  return false;
}

bool IsLoaderKnob(const std::string& name) { return ApplyLoaderKnob(name, 0, nullptr, nullptr); }

}  // namespace vmodule
