#pragma once
// Base of every simulated instrument behind a text command link (TCP or pseudo-terminal).
// It records the commands, applies the fault plan and lets the concrete instrument answer.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/fault.h"
#include "sim/response.h"

namespace sim {

class Instrument {
public:
    virtual ~Instrument() = default;

    // One complete reply for one command line (without its CR LF). Thread-safe.
    Response handle(const std::string& command);

    // Raw bytes taken before line framing while the instrument expects them (a firmware image
    // in transfer). Returns the replies they cause; `taken` says how many bytes it took.
    std::vector<Response> take_raw(const char* data, size_t size, size_t* taken);

    // Every command line received, in order (the most recent 10000).
    std::vector<std::string> received() const;
    void clear_received();

    // Faults apply to the commands that arrive afterwards.
    void set_fault(Fault f);
    void set_fault_for(const std::string& command_prefix, Fault f);
    void clear_faults();
    // Whether a connection accepted now must stay silent (SilenceAfterAccept, globally or for
    // any command prefix).
    bool silent_on_accept() const;

protected:
    // Answers one command as the healthy instrument would; called with mutex_ held.
    virtual Response respond(const std::string& command) = 0;
    // Answers one command while the instrument is in firmware update mode; called with mutex_
    // held. By default nothing is understood.
    virtual Response respond_in_update_mode(const std::string& command);
    // Raw bytes while a transfer runs; called with mutex_ held. By default none are taken.
    virtual std::vector<Response> respond_raw(const char* data, size_t size, size_t* taken);

    // Guards all state of the instrument, this base's and the derived class's.
    mutable std::mutex mutex_;

private:
    static constexpr size_t kMaxReceived = 10000;
    std::deque<std::string> received_;
    FaultPlan faults_;
};

}  // namespace sim
