/*
 * Answers each discovery datagram with one datagram per unit, sent from a socket bound to that
 * unit's address. start() opens the sockets and launches a thread running serve(), which lasts
 * until stop() wakes and joins it. The unit list is shared between that thread and set_units(), so
 * both hold units_mutex_ while they use it.
 */
#include "sim/discovery_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// Largest discovery datagram read; the discoverer sends its own address as text.
constexpr size_t kMaxDatagram = 512;

sockaddr_in loopback_endpoint(const std::string& host, uint16_t port) {
    unsigned int address = 0;
    if (!parse_loopback_ipv4(host, &address)) {
        throw std::runtime_error("Refusing to use " + host + ": not a loopback address");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The parsed address is in host byte order, as the loopback check in serve() also assumes for
    // its shift.
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    return addr;
}

int bound_udp_socket(const sockaddr_in& addr, const std::string& where) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // The reason is saved first because close() may overwrite errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("Cannot bind " + where + ": " + reason);
    }
    return fd;
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(std::vector<std::string> unit_hosts, std::string listen_host,
                                       uint16_t port)
    : listen_host_(std::move(listen_host)), port_(port) {
    // Validated now, opened on start().
    for (const auto& host : unit_hosts) loopback_endpoint(host, 0);
    // This loop moves the host strings away, so it must follow the check of all of them. The -1
    // marks a unit without a socket.
    for (auto& host : unit_hosts) units_.push_back({std::move(host), -1});
}

DiscoveryResponder::~DiscoveryResponder() {
    stop();
    close_units(units_);
}

// Opens all or nothing: if the third host cannot be bound, the first two sockets are closed before
// the exception goes on.
std::vector<DiscoveryResponder::Unit> DiscoveryResponder::open_units(
    const std::vector<std::string>& hosts) {
    std::vector<Unit> units;
    try {
        for (const auto& host : hosts) {
            units.push_back({host, bound_udp_socket(loopback_endpoint(host, 0), host)});
        }
    } catch (...) {
        close_units(units);
        throw;
    }
    return units;
}

void DiscoveryResponder::close_units(std::vector<Unit>& units) {
    for (Unit& u : units) {
        if (u.fd >= 0) ::close(u.fd);
        u.fd = -1;
    }
}

void DiscoveryResponder::start() {
    if (started_.exchange(true)) throw std::logic_error("DiscoveryResponder started twice");
    const sockaddr_in listen = loopback_endpoint(listen_host_, port_);
    std::vector<std::string> hosts;
    for (const Unit& u : units_) hosts.push_back(u.host);
    std::vector<Unit> opened = open_units(hosts);
    listen_fd_ = bound_udp_socket(listen, listen_host_ + ":" + std::to_string(port_));
    // With port 0 the kernel chooses the port, so the bound address is read back for port() to
    // report.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    {
        std::lock_guard<std::mutex> lock(units_mutex_);
        units_.swap(opened);
    }
    wake_ = std::make_unique<WakePipe>();
    thread_ = std::thread([this] { serve(); });
}

void DiscoveryResponder::stop() {
    // started_ is tested first, so a stop() before start() does not use up the stopped_ flag.
    if (!started_ || stopped_.exchange(true)) return;
    if (wake_) wake_->wake();
    // The listening socket is closed only after the join, because serve() may still be waiting on
    // it or reading from it.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

// The new sockets are opened before the swap and outside the lock, so a bad address throws and
// leaves the present units answering.
void DiscoveryResponder::set_units(const std::vector<std::string>& unit_hosts) {
    std::vector<Unit> fresh;
    if (started_) {
        fresh = open_units(unit_hosts);
    } else {
        for (const auto& host : unit_hosts) {
            loopback_endpoint(host, 0);
            fresh.push_back({host, -1});
        }
    }
    std::lock_guard<std::mutex> lock(units_mutex_);
    units_.swap(fresh);
    // After the swap this holds the former units. The lock is still held, so serve() cannot be
    // sending on a socket that is closed here.
    close_units(fresh);
}

void DiscoveryResponder::serve() {
    char buffer[kMaxDatagram];
    while (true) {
        if (!wake_->wait_readable(listen_fd_)) return;
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        // A socket reported readable may have nothing to deliver after all. MSG_DONTWAIT then
        // returns an error instead of blocking, and the loop goes back to the wait that stop() can
        // interrupt.
        const ssize_t n = ::recvfrom(listen_fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) continue;
        // Never answer anything beyond the loopback network.
        if (sender.sin_family != AF_INET || (ntohl(sender.sin_addr.s_addr) >> 24) != 127) continue;
        ++requests_;
        std::lock_guard<std::mutex> lock(units_mutex_);
        for (const Unit& u : units_) {
            // A unit names itself; the discoverer only looks at where the datagram came from.
            ::sendto(u.fd, u.host.data(), u.host.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                     sizeof sender);
        }
    }
}

}  // namespace sim
