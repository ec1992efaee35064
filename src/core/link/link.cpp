/*
 * Gives a link its timed waits and buffered reads, with the actual descriptor I/O left to the
 * derived class. Reads serve handed-back bytes before touching the descriptor, while waits poll
 * the descriptor together with a pipe that interrupt() writes to. The interrupted flag is never
 * cleared, so an interrupted link cannot be used again.
 */
#include "core/link/link.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "core/link/errors.h"

Link::Link(double timeout) : timeout_(timeout) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Link::~Link() {
    if (fd_ >= 0) ::close(fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void Link::interrupt() {
    // Set before the byte is written, so a wait woken by the pipe finds the flag. The byte is
    // never drained.
    interrupted_.store(true);
    if (wake_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    }
    wake_blocked_reads();
}

void Link::throw_if_interrupted() const {
    if (interrupted_.load()) throw AssertionError(QStringLiteral("Not connected"));
}

short Link::wait_for(short events, double seconds) {
    using clock = std::chrono::steady_clock;
    throw_if_interrupted();
    if (seconds < 0) seconds = timeout();
    const auto deadline = clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const auto left = std::chrono::duration<double, std::milli>(deadline - clock::now()).count();
        // Rounded up: with 0.4 ms left this polls for 1 ms, where truncation to 0 would end the
        // wait early.
        const int ms = left <= 0 ? 0 : static_cast<int>(std::ceil(left));
        pollfd fds[2] = {{fd_, events, 0}, {wake_[0], POLLIN, 0}};
        const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, ms);
        throw_if_interrupted();
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_io_error("poll", errno);
        }
        // poll also reports hang-ups and errors that were not requested; they count as ready, so
        // the following read meets the failure.
        if (n > 0 && fds[0].revents) return fds[0].revents;
        if (ms == 0) return 0;
    }
}

bool Link::wait_readable(double seconds) {
    if (!pending_.isEmpty()) {
        throw_if_interrupted();
        return true;
    }
    return wait_for(POLLIN, seconds) != 0;
}

std::optional<QByteArray> Link::read_within_timeout(int max) {
    throw_if_interrupted();
    if (!pending_.isEmpty()) return read_now(max);
    return read_fd_within_timeout(max);
}

std::optional<QByteArray> Link::read_fd_within_timeout(int max) {
    if (wait_for(POLLIN, -1) == 0) return std::nullopt;
    return read_fd(max);
}

QByteArray Link::read_now(int max) {
    throw_if_interrupted();
    if (pending_.isEmpty()) return read_fd(max);
    // With 10 bytes pending and max 4, this returns 4 and keeps 6; with 3 pending it returns 3
    // without topping up from the descriptor.
    QByteArray out = pending_.left(max);
    pending_.remove(0, out.size());
    return out;
}

int Link::bytes_waiting() {
    // Callers only ask whether anything waits: handed-back bytes answer that without a call.
    return pending_.isEmpty() ? fd_bytes_waiting() : pending_.size();
}
