/*
 * Reads the command-line switches that shape the simulated flash memory and hands the result to a
 * driver. parse_flash_option is called for one position at a time and collects values in a
 * FlashOptions, which apply_flash_options then copies to the SimDriver in one go. Switches not
 * given keep the defaults of FlashOptions.
 */
#include "sim/flash_options.h"

#include <cstdio>
#include <cstdlib>

#include "sim/sim_driver.h"

namespace sim {

namespace {
bool read_seconds(const char* text, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Refuses text without a number, trailing characters and values out of range. Writing !(v >=
    // 0.0) instead of v < 0.0 also refuses NaN, for which both comparisons are false. *out is
    // untouched on failure.
    if (end == text || *end != '\0' || !(v >= 0.0) || v > 3600.0) return false;
    *out = v;
    return true;
}
}  // namespace

int parse_flash_option(int argc, char** argv, int i, FlashOptions* options) {
    const std::string arg = argv[i];
    if (arg == "--update-mode") {
        options->update_mode = true;
        return 1;
    }
    if (arg == "--flash-needs-update-mode") {
        options->needs_update_mode = true;
        return 1;
    }
    // Points at the field a timing switch fills. It stays null for --flash-fault and for foreign
    // switches, and only the latter return 0 below, before any value is demanded.
    double* seconds = nullptr;
    if (arg == "--restart-delay") seconds = &options->timing.restart_s;
    if (arg == "--erase-time") seconds = &options->timing.erase_s_per_block;
    if (arg == "--write-time") seconds = &options->timing.write_s_per_kib;
    if (!seconds && arg != "--flash-fault") return 0;
    if (i + 1 >= argc) {
        std::fprintf(stderr, "kpx-sim: %s needs a value\n", arg.c_str());
        return -1;
    }
    const char* value = argv[i + 1];
    if (seconds) {
        if (!read_seconds(value, seconds)) {
            std::fprintf(stderr, "kpx-sim: %s needs seconds from 0 to 3600\n", arg.c_str());
            return -1;
        }
        return 2;
    }
    // Only --flash-fault gets this far. The name "none" is accepted and selects no fault.
    const auto fault = flash_fault_from_name(value);
    if (!fault) {
        std::fprintf(stderr, "kpx-sim: unknown flash fault %s\n", value);
        return -1;
    }
    options->fault = *fault;
    return 2;
}

void apply_flash_options(const FlashOptions& options, SimDriver& driver) {
    driver.set_flash_timing(options.timing);
    driver.set_flash_fault(options.fault);
    driver.set_update_mode(options.update_mode);
    driver.set_flash_needs_update_mode(options.needs_update_mode);
}

const char* flash_usage() {
    return "Flash memory (firmware uploads):\n"
           "  --restart-delay S   seconds a unit is away after RESET, REBOOT or IAP (default 2)\n"
           "  --erase-time S      seconds to erase one 128 KiB block (default 0.02)\n"
           "  --write-time S      seconds to program one KiB (default 0.0005)\n"
           "  --update-mode       start in firmware update mode (INFO reports IAP)\n"
           "  --flash-needs-update-mode\n"
           "                      FLASH demands a reboot into firmware update mode first\n"
           "  --flash-fault NAME  crc-mismatch, demand-reboot, no-completion, crc-undefined,\n"
           "                      transfer-error, stall, never-returns, erase-error,\n"
           "                      disp-legacy, crc-decimal\n"
           "                      (a transfer that fails after the erase leaves the component\n"
           "                      blank: its CRC matches no image, VER shows 255.255.255)\n";
}

}  // namespace sim
