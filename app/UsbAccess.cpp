/*
 * Builds the hint for a user whose account cannot open the USB device, and shows it only when
 * discovery counted refused devices. InstalledRules finds the rules file from the running
 * program's path, resolves a relative rules directory under that prefix, and keeps the path only
 * if a regular file is there.
 */
#include "app/UsbAccess.h"

#include <sys/stat.h>

#include "Corvantis2/unix/aDirectory.h"
#include "Corvantis2/unix/aUSBDiscovery.h"

namespace {

constexpr char kRulesName[] = "60-corvantis.rules";

// Where the install put the rules, as seen from the running program; empty
// when they are not there (a build folder, a copied binary).
std::string InstalledRules() {
  char self[2048];
  if (aDirectory_ExecutableFilePath(self, sizeof self) != aErrNone) return "";
  std::string prefix = self;
  const std::string bin = "/" CORVANTIS_INSTALL_BINDIR "/";
  const size_t at = prefix.rfind(bin);
  // The program must sit directly in the bin directory: with bindir bin, /usr/local/bin/updater
  // gives prefix /usr/local, while /usr/local/bin/x/updater gives no rules.
  if (at == std::string::npos || prefix.find('/', at + bin.size()) != std::string::npos) return "";
  prefix.resize(at);
  const std::string rulesDir = CORVANTIS_UDEV_RULES_DIR;
  const std::string rules =
      (rulesDir.front() == '/' ? rulesDir : prefix + "/" + rulesDir) + "/" + kRulesName;
  struct stat status {};
  return stat(rules.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? rules : "";
}

}  // namespace

std::string _usb_access_hint() {
  const std::string rules = InstalledRules();
  const std::string how =
      rules.empty() ? std::string("copy ") + kRulesName +
                          " from the updater package or its source to /etc/udev/rules.d, then replug the device"
                    : rules + " is installed: replug the device and work at the computer's own console";
  return "Permission denied opening the USB device: add the udev rules (" + how + ") or run as root.";
}

bool _report_usb_access(UpdaterDisplayInterface& display) {
  // With no refused device nothing is shown, so a device that is simply absent gets no hint.
  if (aDiscovery_CountUSBDenied() == 0) return false;
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", _usb_access_hint().c_str());
  return true;
}
