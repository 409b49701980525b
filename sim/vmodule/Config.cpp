/*
 * Builds vmodule's Options from command-line arguments and an optional JSON file. ParseArguments
 * walks argv in order, giving identity options to the first module and the rest to Options.
 * --config runs LoadConfig at that point, so later arguments override the file and the file
 * overrides earlier ones. LoadConfig and ModuleFromJson check each field's type and range and stop
 * at the first bad one with a message naming it, keeping whatever was already set. Both sides use
 * the same unsigned, loader-knob and chip-id parsers.
 */
#include "sim/vmodule/Config.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "sim/birdwriter/BirdWriter.h"

namespace vmodule {

const char* const kUsage =
    "usage: vmodule [--serial HEX] [--model N] [--address N] [--version A.B.C] [--build N]\n"
    "               [--name TEXT] [--chip-id W0,W1,W2,W3] [--config FILE] [--tcp PORT] [--pty-link PATH]\n"
    "               [--heartbeat MS] [--stream-interval MS] [--discovery-if ADDR]... [--no-discovery]\n"
    "               [--announce-port PORT]\n"
    "               [--loader-block-size N] [--flash-out FILE]\n"
    "               [--loader-restart-ms MS] [--loader-reboot-ms MS] [--loader-knob NAME=VALUE]...\n";

namespace {

// Strict parse: the whole text must be a number in the given base, unsigned and at most maximum.
// For example, "ff" in base 16 with maximum 255 gives 255, while "100" is 256 and fails.
bool ParseUnsigned(const std::string& text, int base, unsigned long maximum, unsigned long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, base);
  // errno catches values beyond unsigned long, *end any trailing text, and the first-character
  // test the minus that strtoul would otherwise accept and negate.
  if (errno || *end || text[0] == '-' || parsed > maximum) return false;
  *value = parsed;
  return true;
}

// NAME=VALUE with a known loader knob name and a decimal value.
bool ParseLoaderKnob(const std::string& text, Options* options) {
  const size_t equals = text.find('=');
  // Without '=' there is no name to look up, so the knob is refused.
  if (equals == std::string::npos) return false;
  const std::string name = text.substr(0, equals);
  unsigned long value = 0;
  if (!IsLoaderKnob(name) || !ParseUnsigned(text.substr(equals + 1), 10, 0xFFFFFFFFul, &value)) return false;
  // Knobs are appended, so repeats of a name all stay, in the order given.
  options->loaderKnobs.emplace_back(name, static_cast<uint32_t>(value));
  return true;
}

// Four hexadecimal words (each with an optional 0x), word 0 first.
bool ParseChipId(const std::string& text, ModuleIdentity* m) {
  birdwriter::ChipId words{};
  // chipId is only assigned after the whole text parses, so a bad value leaves it unchanged.
  if (!birdwriter::ParseChipId(text, &words)) return false;
  m->chipId = words;
  return true;
}

bool ModuleFromJson(const nlohmann::json& j, ModuleIdentity* m, std::string* error) {
  unsigned long value = 0;
  if (j.contains("serial")) {
    const auto& s = j["serial"];
    // A string is read as hexadecimal and a number as is: "10" gives serial 16 but 10 gives 10.
    // Negative or fractional numbers fail is_number_unsigned.
    if (s.is_string() ? !ParseUnsigned(s.get<std::string>(), 16, 0xFFFFFFFFul, &value)
                      : !s.is_number_unsigned() || (value = s.get<unsigned long>()) > 0xFFFFFFFFul) {
      *error = "bad serial";
      return false;
    }
    m->serial = static_cast<uint32_t>(value);
  }
  // Absent keys keep the field's current value; present ones must be unsigned and at most 255.
  auto byteField = [&](const char* key, uint8_t* out) {
    if (!j.contains(key)) return true;
    if (!j[key].is_number_unsigned() || j[key].get<unsigned long>() > 255) {
      *error = std::string("bad ") + key;
      return false;
    }
    *out = static_cast<uint8_t>(j[key].get<unsigned long>());
    return true;
  };
  if (!byteField("model", &m->model) || !byteField("address", &m->address)) return false;
  if (j.contains("version") &&
      (!j["version"].is_string() || !ParseVersion(j["version"].get<std::string>(), m))) {
    *error = "bad version";
    return false;
  }
  if (j.contains("build")) {
    if (!j["build"].is_number_unsigned() || j["build"].get<unsigned long>() > 0xFFFFFFFFul) {
      *error = "bad build";
      return false;
    }
    m->build = static_cast<uint32_t>(j["build"].get<unsigned long>());
  }
  if (j.contains("name")) {
    if (!j["name"].is_string()) {
      *error = "bad name";
      return false;
    }
    m->name = j["name"].get<std::string>();
  }
  if (j.contains("chip_id")) {
    // A list of four strings, read as the option's comma-separated text.
    std::string text;
    // A non-array gives empty text and a non-string element becomes '-', so either makes
    // ParseChipId fail instead of being skipped.
    if (j["chip_id"].is_array())
      for (const auto& word : j["chip_id"]) {
        if (!text.empty()) text += ',';
        text += word.is_string() ? word.get<std::string>() : "-";
      }
    if (!ParseChipId(text, m)) {
      *error = "bad chip_id (four hexadecimal words as strings, word 0 first)";
      return false;
    }
  }
  if (j.contains("slots")) {
    if (!j["slots"].is_array()) {
      *error = "\"slots\" must be an array";
      return false;
    }
    // A present slots array replaces the module's list wholesale; an empty array leaves no slots.
    m->slots.clear();
    for (const auto& slot : j["slots"]) {
      // A slot must be an object with all three keys present, unsigned and within range.
      auto field = [&](const char* key, unsigned long maximum, unsigned long* out) {
        if (!slot.is_object() || !slot.contains(key) || !slot[key].is_number_unsigned() ||
            slot[key].get<unsigned long>() > maximum)
          return false;
        *out = slot[key].get<unsigned long>();
        return true;
      };
      unsigned long store = 0, number = 0, capacity = 0;
      if (!field("store", 255, &store) || !field("slot", 255, &number) ||
          !field("capacity", 0xFFFF, &capacity)) {
        *error = "bad slot (store 0-255, slot 0-255, capacity 0-65535)";
        return false;
      }
      m->slots.push_back(
          {static_cast<uint8_t>(store), static_cast<uint8_t>(number), static_cast<uint16_t>(capacity)});
    }
  }
  if (j.contains("factory")) {
    if (!j["factory"].is_object()) {
      *error = "\"factory\" must be an object of area: text";
      return false;
    }
    for (const auto& [key, text] : j["factory"].items()) {
      unsigned long area = 0;
      // Area keys are decimal 0 to 15, such as "3", and each text is at most 1024 bytes, stored
      // byte for byte. "3" and "03" both name area 3, and whichever is visited later replaces the
      // other.
      if (!ParseUnsigned(key, 10, 15, &area) || !text.is_string() || text.get<std::string>().size() > 1024) {
        *error = "bad factory area " + key;
        return false;
      }
      const std::string bytes = text.get<std::string>();
      m->factory[static_cast<uint8_t>(area)] = Bytes(bytes.begin(), bytes.end());
    }
  }
  // Checked last so it applies to the address m ends with, whether from JSON or left from before;
  // 0 and 7 fail, 8 passes.
  if (m->address == 0 || (m->address & 1)) {
    *error = "module address must be even and non-zero";
    return false;
  }
  return true;
}

}  // namespace

bool LoadConfig(const std::string& path, Options* options, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  // With exceptions off, parse returns a discarded value on malformed JSON instead of throwing.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = path + ": not a JSON object";
    return false;
  }
  // Empty is refused because ParseArguments calls modules.front(), which needs at least one
  // module.
  if (j.contains("modules")) {
    if (!j["modules"].is_array() || j["modules"].empty()) {
      *error = path + ": \"modules\" must be a non-empty array";
      return false;
    }
    // The whole list is replaced, not merged with modules already configured.
    options->modules.clear();
    for (const auto& entry : j["modules"]) {
      ModuleIdentity m;
      if (!entry.is_object() || !ModuleFromJson(entry, &m, error)) {
        *error = path + ": module " + std::to_string(options->modules.size()) + ": " + *error;
        return false;
      }
      options->modules.push_back(m);
    }
  }
  if (j.contains("heartbeat_ms")) {
    if (!j["heartbeat_ms"].is_number_unsigned()) {
      *error = path + ": bad heartbeat_ms";
      return false;
    }
    options->heartbeatMs = j["heartbeat_ms"].get<uint32_t>();
  }
  if (j.contains("stream_interval_ms")) {
    if (!j["stream_interval_ms"].is_number_unsigned() ||
        j["stream_interval_ms"].get<unsigned long>() > 60000) {
      *error = path + ": bad stream_interval_ms";
      return false;
    }
    options->streamIntervalMs = j["stream_interval_ms"].get<uint32_t>();
  }
  if (j.contains("tcp")) {
    if (!j["tcp"].is_number_unsigned() || j["tcp"].get<unsigned long>() > 65535) {
      *error = path + ": bad tcp port";
      return false;
    }
    options->tcpPort = j["tcp"].get<int>();
  }
  if (j.contains("loader_block_size")) {
    if (!j["loader_block_size"].is_number_unsigned() || j["loader_block_size"].get<unsigned long>() > 65535) {
      *error = path + ": bad loader_block_size";
      return false;
    }
    options->loaderBlockSize = j["loader_block_size"].get<uint16_t>();
  }
  if (j.contains("flash_out")) {
    if (!j["flash_out"].is_string() || j["flash_out"].get<std::string>().empty()) {
      *error = path + ": bad flash_out";
      return false;
    }
    options->flashOut = j["flash_out"].get<std::string>();
  }
  // Both delay keys share one range check, at most 3600000 ms (one hour); the conditional picks
  // which field receives the value.
  for (const char* key : {"loader_restart_ms", "loader_reboot_ms"}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_number_unsigned() || j[key].get<unsigned long>() > 3600000) {
      *error = path + ": bad " + key;
      return false;
    }
    (std::string(key) == "loader_restart_ms" ? options->loaderRestartMs : options->loaderRebootMs) =
        j[key].get<uint32_t>();
  }
  if (j.contains("loader_knobs")) {
    if (!j["loader_knobs"].is_array()) {
      *error = path + ": bad loader_knobs";
      return false;
    }
    // Knobs from the file are appended to any given earlier on the command line rather than
    // replacing them.
    for (const auto& knob : j["loader_knobs"]) {
      if (!knob.is_string() || !ParseLoaderKnob(knob.get<std::string>(), options)) {
        *error = path + ": bad loader knob " + knob.dump();
        return false;
      }
    }
  }
  if (j.contains("pty_link")) {
    if (!j["pty_link"].is_string()) {
      *error = path + ": bad pty_link";
      return false;
    }
    options->ptyLink = j["pty_link"].get<std::string>();
  }
  return true;
}

bool ParseArguments(int argc, char** argv, Options* options, bool* help, std::string* error) {
  *help = false;
  for (int i = 1; i < argc; ++i) {
    // Looked up afresh: --config may replace the module list.
    ModuleIdentity& single = options->modules.front();
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      *help = true;
      return true;
    }
    if (option == "--no-discovery") {
      options->discovery = false;
      continue;
    }
    // Every option except the two handled above takes a value, so a missing value is reported
    // before the option is looked up, unknown options included.
    if (i + 1 >= argc) {
      *error = option + " needs a value";
      return false;
    }
    // ++i consumes the value here, so no branch below needs to advance the index.
    const std::string value = argv[++i];
    unsigned long number = 0;
    auto bad = [&] {
      *error = "bad value for " + option + ": " + value;
      return false;
    };
    if (option == "--serial") {
      if (!ParseUnsigned(value, 16, 0xFFFFFFFFul, &number)) return bad();
      single.serial = static_cast<uint32_t>(number);
    } else if (option == "--model") {
      if (!ParseUnsigned(value, 10, 255, &number)) return bad();
      single.model = static_cast<uint8_t>(number);
    } else if (option == "--address") {
      // Addresses must be even and 2 to 254, the same rule ModuleFromJson ends with; 7 and 0 both
      // fail.
      if (!ParseUnsigned(value, 10, 254, &number) || number == 0 || (number & 1)) return bad();
      single.address = static_cast<uint8_t>(number);
    } else if (option == "--version") {
      if (!ParseVersion(value, &single)) return bad();
    } else if (option == "--build") {
      if (!ParseUnsigned(value, 10, 0xFFFFFFFFul, &number)) return bad();
      single.build = static_cast<uint32_t>(number);
    } else if (option == "--name") {
      single.name = value;
    } else if (option == "--chip-id") {
      if (!ParseChipId(value, &single)) return bad();
    } else if (option == "--config") {
      if (!LoadConfig(value, options, error)) return false;
    } else if (option == "--tcp") {
      if (!ParseUnsigned(value, 10, 65535, &number)) return bad();
      options->tcpPort = static_cast<int>(number);
    } else if (option == "--announce-port") {
      // Unlike --tcp, zero is refused here.
      if (!ParseUnsigned(value, 10, 65535, &number) || number == 0) return bad();
      options->announcePort = static_cast<uint16_t>(number);
    } else if (option == "--pty-link") {
      options->ptyLink = value;
    } else if (option == "--heartbeat") {
      if (!ParseUnsigned(value, 10, 3600000, &number)) return bad();
      options->heartbeatMs = static_cast<uint32_t>(number);
    } else if (option == "--stream-interval") {
      if (!ParseUnsigned(value, 10, 60000, &number)) return bad();
      options->streamIntervalMs = static_cast<uint32_t>(number);
    } else if (option == "--loader-block-size") {
      if (!ParseUnsigned(value, 10, 65535, &number)) return bad();
      options->loaderBlockSize = static_cast<uint16_t>(number);
    } else if (option == "--flash-out") {
      // An empty path is refused, as with the flash_out key of the config file.
      if (value.empty()) return bad();
      options->flashOut = value;
    } else if (option == "--loader-restart-ms") {
      if (!ParseUnsigned(value, 10, 3600000, &number)) return bad();
      options->loaderRestartMs = static_cast<uint32_t>(number);
    } else if (option == "--loader-reboot-ms") {
      if (!ParseUnsigned(value, 10, 3600000, &number)) return bad();
      options->loaderRebootMs = static_cast<uint32_t>(number);
    } else if (option == "--loader-knob") {
      if (!ParseLoaderKnob(value, options)) return bad();
    } else if (option == "--discovery-if") {
      // Repeatable: each occurrence appends one interface.
      options->discoveryInterfaces.push_back(value);
    } else {
      *error = "unknown option " + option;
      return false;
    }
  }
  // Checked after all arguments, the config file included, so either source may supply the
  // transport; a negative tcpPort counts as no TCP.
  if (options->tcpPort < 0 && options->ptyLink.empty()) {
    *error = "nothing to serve: give --tcp PORT and/or --pty-link PATH";
    return false;
  }
  return true;
}

}  // namespace vmodule
