#pragma once
// Serves one simulated instrument on a pseudo-terminal, as a USB virtual serial port would.
// A serial line has no connection to drop: replies that would close a TCP link (RESET, the
// Drop fault) are sent, or withheld, but the terminal stays open.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "sim/instrument.h"
#include "sim/io_util.h"

namespace sim {

class SimSerial {
public:
    explicit SimSerial(std::shared_ptr<Instrument> instrument);
    ~SimSerial();
    SimSerial(const SimSerial&) = delete;
    SimSerial& operator=(const SimSerial&) = delete;

    // Opens the pseudo-terminal in raw mode and starts serving it. Throws std::runtime_error
    // when no terminal can be had, std::logic_error when called twice.
    void start();
    // The device path for clients, e.g. /dev/pts/7; empty before start().
    std::string path() const { return path_; }
    // Stops serving and closes the terminal. Idempotent.
    void stop();
    // Paces replies as a serial line of `baud` would carry them (10 bits a byte), so that a
    // large block takes its real transfer time; 0 (the default) sends at once. Any thread.
    void set_line_rate(int baud) { baud_.store(baud); }

private:
    void serve();

    std::shared_ptr<Instrument> instrument_;
    std::string path_;
    int master_fd_ = -1;
    int slave_fd_ = -1;  // kept open so the terminal survives clients that come and go
    std::unique_ptr<WakePipe> wake_;
    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> baud_{0};  // written by any thread, read by the serving thread
};

}  // namespace sim
