#pragma once
// SIGINT and SIGTERM ask kpx-fwupd for an orderly abort (the transfer is ended with filler so
// that the unit takes commands again); a second signal ends the program at once.
namespace fwupd_cli {

void install_interrupt_handlers();
// The signal that asked for the abort, or 0.
int interrupt_signal();
inline bool interrupted() {
    return interrupt_signal() != 0;
}

}  // namespace fwupd_cli
