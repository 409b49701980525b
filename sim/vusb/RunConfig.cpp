/*
 * Reads a JSON run configuration into a list of DeviceConfig entries. LoadRunConfig parses the
 * file, sends each entry by its "kind" to DeviceFromJson (module devices) or ImxRomFromJson (the
 * two i.MX boot ROM kinds), and stops at the first bad entry. Identifiers may be unsigned JSON
 * numbers or hexadecimal strings. A relative vmodule file is resolved against the configuration
 * file's own directory.
 */
#include "sim/vusb/RunConfig.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "sim/vmodule/Config.h"

namespace vusb {

namespace {

bool ParseHex(const std::string& text, unsigned long maximum, unsigned long* value) {
  // The empty check matters: strtoul on "" returns 0 with end at the terminator, so an empty
  // serial would otherwise parse as 0. Eight digits at most keeps any accepted string within 32
  // bits.
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
  // A nonzero *end rejects trailing junk, e.g. "12G4".
  if (*end || parsed > maximum) return false;
  *value = parsed;
  return true;
}

// A 16-bit identifier: a number or a hexadecimal string ("1209").
bool Id16(const nlohmann::json& j, const char* key, uint16_t* out, std::string* error) {
  // An absent key keeps the default already in *out.
  if (!j.contains(key)) return true;
  unsigned long value = 0;
  const auto& v = j[key];
  // A string is read as hex and a number as decimal: "1209" gives 0x1209, but 1209 gives 0x04B9.
  // On failure *out is still written, but every caller stops at the false.
  const bool ok = v.is_string() ? ParseHex(v.get<std::string>(), 0xFFFF, &value)
                                : v.is_number_unsigned() && (value = v.get<unsigned long>()) <= 0xFFFF;
  if (!ok) *error = std::string("bad ") + key;
  *out = static_cast<uint16_t>(value);
  return ok;
}

bool DeviceFromJson(const nlohmann::json& j, const std::filesystem::path& base, DeviceConfig* d,
                    std::string* error) {
  if (!Id16(j, "vendor", &d->spec.vendor, error) || !Id16(j, "product", &d->spec.product, error) ||
      !Id16(j, "max_packet", &d->spec.maxPacket, error))
    return false;
  if (d->spec.maxPacket == 0) return *error = "bad max_packet", false;
  if (j.contains("serial")) {
    // 126 characters is the most a one-byte string descriptor length can hold as UTF-16.
    if (!j["serial"].is_string() || j["serial"].get<std::string>().size() > 126)
      return *error = "bad serial", false;
    d->spec.serial = j["serial"].get<std::string>();
  }
  for (auto [key, field] :
       {std::pair{"busy", &d->busy}, std::pair{"data_interface", &d->spec.dataInterface}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_boolean()) return *error = std::string("bad ") + key, false;
    *field = j[key].get<bool>();
  }
  // The default comes first so that an explicit "module" key can override it.
  d->hasModule = d->spec.vendor == kCorvantisVendor && !(d->spec.product & 0x8000);
  if (j.contains("module")) {
    if (!j["module"].is_boolean()) return *error = "bad module", false;
    d->hasModule = j["module"].get<bool>();
  }
  // The module: one with the device's serial number and model, or the
  // modules of a vmodule configuration file.
  vmodule::ModuleIdentity& m = d->module.modules.front();
  // A hex serial also becomes the module's serial, e.g. "00A1B2C3" gives 0xA1B2C3; a serial that
  // is not hex leaves it unchanged. The model is the product's low byte: product 0x0105 gives
  // model 5.
  unsigned long serial = 0;
  if (ParseHex(d->spec.serial, 0xFFFFFFFFul, &serial)) m.serial = static_cast<uint32_t>(serial);
  m.model = static_cast<uint8_t>(d->spec.product & 0xFF);
  if (j.contains("vmodule")) {
    if (!j["vmodule"].is_string()) return *error = "bad vmodule", false;
    std::filesystem::path file = j["vmodule"].get<std::string>();
    // For example, "mods/a.json" in "/x/run.json" becomes "/x/mods/a.json".
    if (file.is_relative()) file = base / file;
    if (!vmodule::LoadConfig(file.string(), &d->module, error)) return false;
  }
  if (j.contains("heartbeat_ms")) {
    if (!j["heartbeat_ms"].is_number_unsigned()) return *error = "bad heartbeat_ms", false;
    d->module.heartbeatMs = j["heartbeat_ms"].get<uint32_t>();
  }
  // Set after LoadConfig, so a vmodule file can never give a bus device its own TCP port or
  // terminal link.
  d->module.tcpPort = -1;
  d->module.ptyLink.clear();
  return true;
}

// One identifier word: a number or a hexadecimal string ("DEADBEEF").
bool Word(const nlohmann::json& v, uint32_t* out) {
  unsigned long value = 0;
  const bool ok = v.is_string() ? ParseHex(v.get<std::string>(), 0xFFFFFFFFul, &value)
                                : v.is_number_unsigned() && (value = v.get<unsigned long>()) <= 0xFFFFFFFFul;
  *out = static_cast<uint32_t>(value);
  return ok;
}

bool ImxRomFromJson(const nlohmann::json& j, DeviceConfig* d, std::string* error) {
  // Unlike module entries, ROM entries reject any key not listed here, so a misspelt key fails
  // loudly.
  static const std::set<std::string> kKeys = {"kind",   "pty_link", "uid",  "flash_out",   "fault",
                                              "closed", "pace",     "baud", "loader_model"};
  for (const auto& item : j.items())
    if (!kKeys.count(item.key())) return *error = "unknown key " + item.key(), false;
  ImxRomConfig& imx = d->imx;
  if (d->kind == DeviceKind::kImxSerialRom) {
    if (!j.contains("pty_link") || !j["pty_link"].is_string() || j["pty_link"].get<std::string>().empty())
      return *error = "imx-serial-rom needs pty_link", false;
    imx.ptyLink = j["pty_link"].get<std::string>();
  } else if (j.contains("pty_link") || j.contains("pace") || j.contains("baud")) {
    return *error = "pty_link, pace and baud are for imx-serial-rom", false;
  }
  if (j.contains("uid")) {
    const auto& uid = j["uid"];
    // The length must match the ROM's uid array exactly; each word goes through Word.
    if (!uid.is_array() || uid.size() != imx.rom.uid.size()) return *error = "uid needs four words", false;
    for (size_t i = 0; i < imx.rom.uid.size(); ++i)
      if (!Word(uid[i], &imx.rom.uid[i])) return *error = "bad uid word " + std::to_string(i), false;
  }
  if (j.contains("flash_out")) {
    if (!j["flash_out"].is_string()) return *error = "bad flash_out", false;
    imx.flashOut = j["flash_out"].get<std::string>();
  }
  if (j.contains("fault")) {
    if (!j["fault"].is_array()) return *error = "fault is a list", false;
    for (const auto& spec : j["fault"])
      if (!spec.is_string() || !vimx::ParseFault(spec.get<std::string>(), &imx.rom.faults, error)) {
        // ParseFault writes its own message for a bad string; only the non-string case needs one
        // here.
        if (!spec.is_string()) *error = "bad fault";
        return false;
      }
  }
  for (auto [key, field] : {std::pair{"closed", &imx.rom.closed}, std::pair{"pace", &imx.pace}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_boolean()) return *error = std::string("bad ") + key, false;
    *field = j[key].get<bool>();
  }
  if (j.contains("baud")) {
    // A value that is not an unsigned number maps to 0 and so fails with "bad baud".
    const unsigned long baud = j["baud"].is_number_unsigned() ? j["baud"].get<unsigned long>() : 0;
    if (baud == 0 || baud > 0xFFFFFFFFul) return *error = "bad baud", false;
    imx.baud = static_cast<uint32_t>(baud);
  }
  if (j.contains("loader_model")) {
    if (!j["loader_model"].is_number_unsigned() || j["loader_model"].get<unsigned long>() > 0xFF)
      return *error = "bad loader_model", false;
    imx.loaderModel = j["loader_model"].get<uint8_t>();
  }
  // ROM entries never carry a virtual module of their own.
  d->hasModule = false;
  return true;
}

}  // namespace

bool LoadRunConfig(const std::string& path, std::vector<DeviceConfig>* devices, std::string* error) {
  std::ifstream in(path);
  if (!in) return *error = "cannot read " + path, false;
  // Parsing without exceptions: malformed JSON comes back as a discarded value instead of
  // throwing.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("devices") || !j["devices"].is_array())
    return *error = path + ": expected an object with a \"devices\" array", false;
  const std::filesystem::path base = std::filesystem::path(path).parent_path();
  // On failure devices keeps the entries read before the bad one.
  devices->clear();
  for (const auto& entry : j["devices"]) {
    DeviceConfig d;
    bool ok = entry.is_object();
    // An entry without "kind" is a module device.
    std::string kind = "module";
    if (!ok) {
      *error = "not an object";
    } else if (entry.contains("kind")) {
      ok = entry["kind"].is_string();
      if (ok)
        kind = entry["kind"].get<std::string>();
      else
        *error = "bad kind";
    }
    if (ok && kind == "module") {
      ok = DeviceFromJson(entry, base, &d, error);
    } else if (ok && (kind == "imx-serial-rom" || kind == "imx-hid-rom")) {
      d.kind = kind == "imx-hid-rom" ? DeviceKind::kImxHidRom : DeviceKind::kImxSerialRom;
      ok = ImxRomFromJson(entry, &d, error);
    } else if (ok) {
      ok = false;
      *error = "unknown kind " + kind;
    }
    if (!ok) {
      *error = path + ": device " + std::to_string(devices->size()) + ": " + *error;
      return false;
    }
    devices->push_back(std::move(d));
  }
  return true;
}

}  // namespace vusb
