/*
 * Accepts loopback TCP connections for one instrument and serves each accepted client from its own
 * thread, where a CommandSession turns received bytes into timed output. stop() wakes the waits,
 * joins the accept thread, then the client threads. Client records live in a list so that a thread
 * can keep a pointer to its own. clients_mutex_ covers their descriptors and finished flags, and a
 * client thread takes it as its last act.
 */
#include "sim/sim_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/command_session.h"

namespace sim {

SimServer::SimServer(std::shared_ptr<Instrument> instrument, std::string host, uint16_t port)
    : instrument_(std::move(instrument)), host_(std::move(host)), port_(port) {
    if (!instrument_) throw std::invalid_argument("SimServer needs an instrument");
}

SimServer::~SimServer() {
    stop();
}

void SimServer::start() {
    if (started_.exchange(true)) throw std::logic_error("SimServer started twice");
    wake_ = std::make_unique<WakePipe>();
    // port_ goes in by address so that a request for port 0 can be replaced by the number actually
    // bound.
    listen_fd_ = listen_loopback(host_, &port_, 16);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

void SimServer::stop() {
    if (!started_ || stopped_.exchange(true)) return;
    if (wake_) wake_->wake();
    // The accept thread goes first: once it is joined, nothing can add a client to the list
    // emptied below.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<Client> clients;
    {
        std::lock_guard<std::mutex> lock(clients_mutex_);
        for (Client& c : clients_) {
            if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
        }
        // Splicing moves the nodes without copying, so each thread's Client pointer stays valid.
        // The joins then run without clients_mutex_, which serve() needs to finish; joining under
        // the lock would deadlock.
        clients.splice(clients.end(), clients_);
    }
    for (Client& c : clients) {
        if (c.thread.joinable()) c.thread.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

void SimServer::drop_clients() {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    for (Client& c : clients_) {
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
}

void SimServer::accept_loop() {
    while (true) {
        if (!wake_->wait_readable(listen_fd_)) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors: the pending connection stays readable, so pause rather
            // than spin. Anything else (EAGAIN, a client that gave up) needs no care.
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        const bool silent = instrument_->silent_on_accept();

        // The lock is held until the thread handle is stored. serve() starts by taking the same
        // lock, so it cannot finish, or be reaped, before its record is complete.
        std::lock_guard<std::mutex> lock(clients_mutex_);
        reap_finished_clients();
        if (clients_.size() >= kMaxClients) {
            ::close(fd);
            continue;
        }
        Client& client = clients_.emplace_back();
        client.fd = fd;
        client.thread = std::thread([this, &client, silent] { serve(&client, silent); });
    }
}

void SimServer::reap_finished_clients() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->done) {
            // The thread has nothing left to do but return.
            it->thread.join();
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

void SimServer::serve(Client* client, bool silent) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(clients_mutex_);
        fd = client->fd;
    }
    CommandSession session(instrument_);
    std::vector<char> buffer(4096);
    bool open = true;
    while (open) {
        if (!wake_->wait_readable(fd)) break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        if (silent) {
            // Accepted while SilenceAfterAccept held: what arrives is dropped unanswered until
            // the fault ends.
            silent = instrument_->silent_on_accept();
            // The first chunk to arrive after the fault ends falls through and is answered; silent
            // then stays false for this connection.
            if (silent) continue;
        }
        // Each output is handled in a fixed order: delay, bytes, stream, close. The breaks leave
        // only this loop, so open carries the decision to the outer one.
        for (const SessionOutput& out : session.feed(buffer.data(), static_cast<size_t>(n))) {
            if (out.delay_s > 0 && !pause_unless_woken(wake_->read_fd(), out.delay_s)) {
                open = false;
                break;
            }
            if (!out.bytes.empty() && !write_all(fd, out.bytes, wake_->read_fd(), true)) {
                open = false;
                break;
            }
            if (out.stream_while && !stream_filler(fd, out.stream_while, wake_->read_fd(), true)) {
                open = false;
                break;
            }
            if (out.close) {
                if (out.reset) reset_on_close(fd);
                open = false;
                break;
            }
        }
    }
    // Closing and clearing fd under the lock keeps stop() and drop_clients() from shutting down a
    // descriptor number the system has already given to another socket.
    std::lock_guard<std::mutex> lock(clients_mutex_);
    ::close(fd);
    client->fd = -1;
    client->done = true;
}

}  // namespace sim
