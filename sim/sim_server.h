#pragma once
// Serves one simulated instrument on a TCP port of the loopback network; every client in a
// thread of its own.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/instrument.h"
#include "sim/io_util.h"

namespace sim {

class SimServer {
public:
    static constexpr size_t kMaxClients = 32;

    // host: "localhost" or an address in 127.0.0.0/8; port 0 picks a free one.
    SimServer(std::shared_ptr<Instrument> instrument, std::string host = "127.0.0.1",
              uint16_t port = 0);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds and starts accepting. Throws std::runtime_error when the address is not a loopback
    // address or cannot be bound, and std::logic_error when called twice.
    void start();
    uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    // Closes the listener and every client connection and joins all threads. Idempotent.
    void stop();
    // Closes every open client connection now; the listener stays.
    void drop_clients();

private:
    struct Client {
        int fd = -1;  // -1 once the client thread has closed it
        std::thread thread;
        bool done = false;
    };

    void accept_loop();
    // `silent`: accepted while SilenceAfterAccept held.
    void serve(Client* client, bool silent);
    void reap_finished_clients();  // with clients_mutex_ held

    std::shared_ptr<Instrument> instrument_;
    std::string host_;
    uint16_t port_;
    int listen_fd_ = -1;
    std::unique_ptr<WakePipe> wake_;
    std::thread accept_thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};

    std::mutex clients_mutex_;  // guards clients_ and each Client's fd and done
    std::list<Client> clients_;
};

}  // namespace sim
