/*
 * Plays one end of a line protocol on its own thread, over a loopback socket or the master side of
 * a pseudo-terminal. serve() polls the wake pipe together with the listener or the one current
 * client, cuts incoming bytes into lines and passes each to handle_line(), which picks an answer
 * and writes it from the same thread. The caller's threads share the scripts and records through
 * mutex_, while client_fd_ and stop_ are atomics. stop() ends the thread before closing the
 * descriptors it uses.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

ScriptedPeer::ScriptedPeer(Kind kind, Responder responder)
    : kind_(kind), responder_(std::move(responder)) {
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
    if (kind == Kind::Tcp) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 4) != 0)
            throw std::runtime_error("bind");
        // Port 0 was bound, so the kernel chose a free port; read it back for address_.
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    } else {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            throw std::runtime_error("pty");
        // Raw mode keeps the terminal layer from echoing the peer's answers or translating line
        // endings.
        termios tio{};
        ::tcgetattr(master, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(master, TCSANOW, &tio);
        address_ = ::ptsname(master);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        // The master fills the client slot for good: drop_client() leaves it alone, so serve()
        // never turns to the unset listener.
        client_fd_ = master;
    }
    // Started last, because serve() reads the descriptors set up above.
    thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() { stop(); }

void ScriptedPeer::stop() {
    // Only the first call proceeds, so the destructor after an explicit stop() closes nothing
    // twice.
    if (stop_.exchange(true)) return;
    // This byte is never read, so the pipe stays readable for whichever poll comes next, in
    // serve() or write_all().
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ScriptedPeer::set_responder(Responder r) {
    std::lock_guard<std::mutex> g(mutex_);
    responder_ = std::move(r);
}

void ScriptedPeer::answer(const std::string& line, Answer a) {
    std::lock_guard<std::mutex> g(mutex_);
    answers_[line] = std::move(a);
}

std::string ScriptedPeer::received() const {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
}

std::vector<std::string> ScriptedPeer::lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
}

void ScriptedPeer::push(const std::string& bytes) { write_all(bytes); }

// The client's descriptor is non-blocking: a client that stops reading (a closed pseudo-terminal
// keeps its buffer full) must not hold the peer's thread, or stop() could never join it.
void ScriptedPeer::write_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size() && !stop_) {
        const int fd = client_fd_.load();
        if (fd < 0) return;
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // A pseudo-terminal is no socket, so send() fails with ENOTSOCK and write() takes over.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLOUT, 0}};
            if (::poll(fds, 2, 200) > 0 && fds[0].revents) return;
            continue;
        }
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void ScriptedPeer::drop_client() {
    if (kind_ != Kind::Tcp) return;
    const int fd = client_fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void ScriptedPeer::handle_line(const std::string& line) {
    Answer answer;
    {
        // The responder runs under this lock, so it must not call received(), lines(), answer() or
        // set_responder(). The lock ends before writing, so gaps between pieces don't block
        // readers.
        std::lock_guard<std::mutex> g(mutex_);
        lines_.push_back(line);
        const auto fixed = answers_.find(line);
        if (fixed != answers_.end()) answer = fixed->second;
        else if (responder_) answer = responder_(line);
    }
    if (!answer.bytes.empty()) write_all(answer.bytes);
    for (const auto& piece : answer.pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.gap_ms));
        write_all(piece);
    }
    if (answer.close_after) drop_client();
}

void ScriptedPeer::serve() {
    std::string pending;
    while (!stop_) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {-1, POLLIN, 0}};
        const int client = client_fd_.load();
        // A second connection waits in the backlog until the current client is dropped.
        fds[1].fd = client >= 0 ? client : listen_fd_;
        if (::poll(fds, 2, 200) <= 0) continue;
        if (fds[0].revents) break;
        if (!fds[1].revents) continue;
        if (client < 0) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                client_fd_ = fd;
            }
            // An unfinished line from the previous client must not prefix the new one's first
            // line.
            pending.clear();
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            if (kind_ == Kind::Tcp) drop_client();
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            received_.append(buf, static_cast<size_t>(n));
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t lf;
        // "A\r\nB" yields line "A" and leaves "B" pending until its newline arrives.
        while ((lf = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            handle_line(line);
        }
    }
}
