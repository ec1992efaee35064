#pragma once
// Answers the discoverer's UDP broadcast as real units do: every simulated unit sends one small
// datagram back from its own address, so the discoverer learns where to probe. Loopback only:
// it listens on a 127.x.x.x address (by default the loopback broadcast address) and ignores
// datagrams that do not come from 127.0.0.0/8.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/io_util.h"

namespace sim {

class DiscoveryResponder {
public:
    static constexpr const char* kLoopbackBroadcast = "127.255.255.255";

    // unit_hosts: the addresses (127.x.x.x) the units answer from; port 0 picks a free one.
    explicit DiscoveryResponder(std::vector<std::string> unit_hosts,
                                std::string listen_host = kLoopbackBroadcast, uint16_t port = 0);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Binds (with address reuse, so several responders and the discoverer may share the port)
    // and starts answering. Throws std::runtime_error when an address is not a loopback address
    // or cannot be bound, std::logic_error when called twice.
    void start();
    uint16_t port() const { return port_; }
    // Stops answering and closes the sockets. Idempotent.
    void stop();

    // Units that answer from now on (each a 127.x.x.x address); thread-safe.
    void set_units(const std::vector<std::string>& unit_hosts);
    // Discovery datagrams received so far (from loopback senders).
    int requests() const { return requests_.load(); }

private:
    struct Unit {
        std::string host;
        int fd = -1;  // bound to the unit's address, so replies carry it as their source
    };
    static std::vector<Unit> open_units(const std::vector<std::string>& hosts);
    static void close_units(std::vector<Unit>& units);
    void serve();

    std::string listen_host_;
    uint16_t port_;
    int listen_fd_ = -1;
    std::unique_ptr<WakePipe> wake_;
    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> requests_{0};

    std::mutex units_mutex_;  // guards units_
    std::vector<Unit> units_;
};

}  // namespace sim
