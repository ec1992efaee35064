/*
 * Carries SIGTERM and SIGINT from a signal handler into Qt's event loop through a pipe. The
 * handler writes the signal number as one byte, the notifier reacts to the readable end, and
 * drain() emits stop_requested for each byte. The pipe and the previous handlers are process-wide,
 * which is why a second live object is refused. On Windows the object does nothing.
 */
#include "gui/toolkit/stop_signals.h"

#include <QSocketNotifier>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.stop_signals");
    return l;
}

#ifndef _WIN32
// The pipe's write end for the handler; -1 while no StopSignals lives.
volatile sig_atomic_t g_write_fd = -1;
int g_pipe[2] = {-1, -1};
struct sigaction g_previous_term;
struct sigaction g_previous_int;

extern "C" void on_stop_signal(int signal_number) {
    // write() may change errno, which the interrupted code may be about to check.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // Async-signal-safe; a full pipe already wakes the reader.
    if (g_write_fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(g_write_fd, &byte, 1);
    }
    errno = saved;
}
#endif

}  // namespace

namespace juvui {

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
#ifndef _WIN32
    if (g_pipe[0] >= 0) throw std::logic_error("StopSignals installed twice");
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and the read loop in
    // drain() ends once the pipe is empty.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("StopSignals: no pipe for the signal handler");
    // Set before the handlers are installed, so the first signal already has a target.
    g_write_fd = g_pipe[1];
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &g_previous_term);
    ::sigaction(SIGINT, &action, &g_previous_int);
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
#endif
}

StopSignals::~StopSignals() {
#ifndef _WIN32
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    g_write_fd = -1;
    // Deleted while its descriptor is still open, and not left to the QObject parent, which would
    // do it after the close.
    delete notifier_;
    for (int& fd : g_pipe) {
        ::close(fd);
        fd = -1;
    }
#endif
}

void StopSignals::drain() {
#ifndef _WIN32
    unsigned char bytes[16];
    ssize_t n;
    while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            received_ = bytes[i];
            juvlog::info(logger(), QStringLiteral("Stop signal %1 received").arg(received_));
            Q_EMIT stop_requested(received_);
        }
    }
#endif
}

}  // namespace juvui
