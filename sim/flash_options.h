#pragma once
// kpx-sim's command-line switches for the flash protocol: timing, update mode and faults.
#include <string>

#include "sim/flash_unit.h"

namespace sim {

class SimDriver;

struct FlashOptions {
    FlashTiming timing{0.02, 0.0005, 2.0};
    FlashFault fault = FlashFault::None;
    bool update_mode = false;
    bool needs_update_mode = false;
};

// Reads the switch at argv[i] (and its value). Returns the count of arguments taken: 0 when
// argv[i] is no flash switch, -1 after a message on a bad value.
int parse_flash_option(int argc, char** argv, int i, FlashOptions* options);
void apply_flash_options(const FlashOptions& options, SimDriver& driver);
// The help lines of these switches.
const char* flash_usage();

}  // namespace sim
