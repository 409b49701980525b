// The two commands that only read: -I shows what the store knows, -C judges
// a BIRD file the way an update would. Neither writes to the store.
#pragma once

#include <cstdint>
#include <string>

#include "app/CLI_Display.h"
#include "app/Parameters.h"

// -I: one line per device directory of the store rooted at storeRoot, or,
// for a serial number other than 0, that device's settings and stored
// builds. The exit status: 0, also for an empty or missing store; 1 when
// the store root is not a directory or cannot be read.
int _show_store_info(CLI_Display& display, const std::string& storeRoot, uint32_t serial);

// "The store ROOT cannot be read: REASON" when the store, or the device's
// directory in it (serial not 0), exists but cannot be listed; else "".
std::string _store_read_problem(const std::string& storeRoot, uint32_t serial);

// -C: describes params.bird_file on standard output and exits with 0 when
// -U (with -t RECOVER: the recovery) would accept it for params.serial_num,
// or for some device when that is 0; otherwise 1, with the reason on
// standard error. Connects to the device only when -t names USB or TCPIP.
int _check_bird_command(CLI_Display& display, const Parameters& params);
