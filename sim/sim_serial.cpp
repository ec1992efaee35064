/*
 * Serves an instrument on a pseudo-terminal, so that a client can open it like a serial port.
 * start sets up the terminal and a thread, which feeds what it reads to one session and writes the
 * outputs in order. The wake pipe interrupts its waits, so stop can join the thread before it
 * closes the descriptors.
 */
#include "sim/sim_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/command_session.h"

namespace sim {

namespace {
// Reads errno, so it must be called before anything else can change it.
std::runtime_error pty_error(const char* what) {
    return std::runtime_error(std::string("Cannot open a pseudo-terminal: ") + what + ": " +
                              std::strerror(errno));
}
// Writes `bytes` no faster than a serial line of `baud` carries them, in small pieces on a
// fixed schedule, so that late wake-ups do not add up.
bool write_paced(int fd, const std::string& bytes, int baud, int wake_fd) {
    using Clock = std::chrono::steady_clock;
    constexpr size_t kPiece = 64;
    // Ten bits go out per byte with start and stop bit: at 115200 baud a piece of 64 bytes takes
    // about 5.6 ms. baud must be above 0.
    const double seconds_per_byte = 10.0 / baud;
    auto due = Clock::now();
    for (size_t done = 0; done < bytes.size(); done += kPiece) {
        const std::string piece = bytes.substr(done, kPiece);
        if (!write_all(fd, piece, wake_fd, false)) return false;
        due += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(piece.size() * seconds_per_byte));
        const double wait = std::chrono::duration<double>(due - Clock::now()).count();
        if (wait > 0 && !pause_unless_woken(wake_fd, wait)) return false;
    }
    return true;
}

}  // namespace

SimSerial::SimSerial(std::shared_ptr<Instrument> instrument) : instrument_(std::move(instrument)) {
    if (!instrument_) throw std::invalid_argument("SimSerial needs an instrument");
}

SimSerial::~SimSerial() {
    stop();
}

void SimSerial::start() {
    // The flag is never cleared, so an object cannot be started again after stop.
    if (started_.exchange(true)) throw std::logic_error("SimSerial started twice");
    master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0) throw pty_error("posix_openpt");
    char name[128];
    if (::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0 ||
        ::ptsname_r(master_fd_, name, sizeof name) != 0) {
        // Built before stop(), whose close calls could overwrite errno.
        const auto error = pty_error("ptsname");
        stop();
        throw error;
    }
    path_ = name;
    // Kept open so that the master sees no hang-up when a client closes its end.
    slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave_fd_ < 0 || ::tcgetattr(slave_fd_, &tio) != 0) {
        const auto error = pty_error(name);
        stop();
        throw error;
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    ::tcsetattr(slave_fd_, TCSANOW, &tio);
    set_nonblocking(master_fd_);
    // Must exist before the thread, which waits on it at once.
    wake_ = std::make_unique<WakePipe>();
    thread_ = std::thread([this] { serve(); });
}

void SimSerial::stop() {
    // Does nothing before start or on a second call, so the destructor may follow an explicit
    // stop. After a failed start the pipe and thread may be absent, hence the checks.
    if (!started_ || stopped_.exchange(true)) return;
    if (wake_) wake_->wake();
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&slave_fd_, &master_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void SimSerial::serve() {
    CommandSession session(instrument_);
    std::vector<char> buffer(4096);
    while (true) {
        if (!wake_->wait_readable(master_fd_)) return;
        const ssize_t n = ::read(master_fd_, buffer.data(), buffer.size());
        if (n <= 0) {
            // An interrupted read or one without data is no failure on this non-blocking
            // descriptor.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Hang-up without any slave open cannot happen while we hold one; anything else
            // is a broken terminal.
            return;
        }
        for (const SessionOutput& out : session.feed(buffer.data(), static_cast<size_t>(n))) {
            if (out.delay_s > 0 && !pause_unless_woken(wake_->read_fd(), out.delay_s)) return;
            // Loaded for each output, so a new rate applies from the next one; 0 or less writes
            // without pacing.
            const int baud = baud_.load();
            if (!out.bytes.empty() &&
                !(baud > 0 ? write_paced(master_fd_, out.bytes, baud, wake_->read_fd())
                           : write_all(master_fd_, out.bytes, wake_->read_fd(), false))) {
                return;
            }
            if (out.stream_while &&
                !stream_filler(master_fd_, out.stream_while, wake_->read_fd(), false)) {
                return;
            }
        }
    }
}

}  // namespace sim
