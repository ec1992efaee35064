// Round trip of one text exchange over loopback TCP.
//
// 1. Against the simulated driver: the device link's `ask` next to a plain socket client that
//    writes the same command and reads the same reply up to its CR LF. The two run in
//    alternating batches (pair by pair, the order swapped every pair) so that a change of load
//    on the machine hits both alike; the figure is the median of the per-pair ratios, for wall
//    time and for the client thread's CPU time.
// 2. Against a peer that writes each reply in two pieces with Nagle's algorithm on, as small
//    embedded TCP stacks do: exchanges per second through `ask`. A receiver that delays its
//    acknowledgement holds the second piece back until its delayed-ACK timer fires.
//
// Usage: bench_ask [pairs] [exchanges per batch] [split-peer exchanges]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/link/juvdevice.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

namespace {

const char* const kCommand = "TEC,TEMP";

double now_wall() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double now_thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int connect_loopback(uint16_t port, bool nodelay) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (nodelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

// The plain client: send the line, read until the reply ends in CR LF.
class PlainClient {
public:
    explicit PlainClient(uint16_t port) : fd_(connect_loopback(port, true)) {}
    ~PlainClient() { ::close(fd_); }
    void exchange() {
        static const std::string line = std::string(kCommand) + "\r\n";
        if (::send(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) std::exit(1);
        reply_.clear();
        char buf[256];
        while (reply_.size() < 2 || reply_.compare(reply_.size() - 2, 2, "\r\n") != 0) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) std::exit(1);
            reply_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string reply_;
};

struct Batch {
    double wall;  // seconds per exchange
    double cpu;   // client thread CPU seconds per exchange
};

template <typename F>
Batch run_batch(int count, F&& exchange) {
    const double w0 = now_wall(), c0 = now_thread_cpu();
    for (int i = 0; i < count; ++i) exchange();
    return {(now_wall() - w0) / count, (now_thread_cpu() - c0) / count};
}

void compare_with_plain_client(int pairs, int per_batch) {
    auto driver = std::make_shared<sim::SimDriver>();
    sim::SimServer server(driver, "127.0.0.1", 0);
    server.start();
    JUVDevice dev(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    PlainClient plain(server.port());
    const QString command = QString::fromLatin1(kCommand);
    auto ask = [&] { dev.ask(command); };
    auto raw = [&] { plain.exchange(); };
    run_batch(per_batch / 4 + 1, ask);  // warm up both
    run_batch(per_batch / 4 + 1, raw);

    std::vector<double> ask_wall, ask_cpu, raw_wall, raw_cpu, wall_ratio, cpu_ratio;
    for (int p = 0; p < pairs; ++p) {
        Batch a{}, r{};
        if (p % 2 == 0) {
            a = run_batch(per_batch, ask);
            r = run_batch(per_batch, raw);
        } else {
            r = run_batch(per_batch, raw);
            a = run_batch(per_batch, ask);
        }
        ask_wall.push_back(a.wall);
        ask_cpu.push_back(a.cpu);
        raw_wall.push_back(r.wall);
        raw_cpu.push_back(r.cpu);
        wall_ratio.push_back(a.wall / r.wall);
        if (r.cpu > 0) cpu_ratio.push_back(a.cpu / r.cpu);
    }
    std::printf("%d interleaved pairs of %d exchanges each (TCP loopback, simulated driver)\n", pairs,
                per_batch);
    std::printf("median round trip: ask %.1f us, plain socket %.1f us; median per-pair ratio %.2f\n",
                median(ask_wall) * 1e6, median(raw_wall) * 1e6, median(wall_ratio));
    std::printf("median client CPU: ask %.1f us, plain socket %.1f us; median per-pair ratio %.2f\n",
                median(ask_cpu) * 1e6, median(raw_cpu) * 1e6, cpu_ratio.empty() ? 0.0 : median(cpu_ratio));
    server.stop();
}

// A peer that answers every line with an "info"-like reply written in two pieces, Nagle on.
class SplittingPeer {
public:
    SplittingPeer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 4) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::perror("listen");
            std::exit(1);
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SplittingPeer() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string pending;
            char buf[256];
            for (;;) {
                pollfd c{fd, POLLIN, 0};
                if (stop_ || ::poll(&c, 1, 100) < 0) break;
                if (!(c.revents & (POLLIN | POLLHUP))) continue;
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                pending.append(buf, static_cast<size_t>(n));
                size_t eol;
                while ((eol = pending.find("\r\n")) != std::string::npos) {
                    pending.erase(0, eol + 2);
                    // Two writes: the second waits for the acknowledgement of the first.
                    static const std::string head = "KPX KPXD-ILD-R3 1.4.3 ";
                    static const std::string tail = "Sim Driver KPX00042\r\n";
                    [[maybe_unused]] ssize_t a = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                    [[maybe_unused]] ssize_t b = ::send(fd, tail.data(), tail.size(), MSG_NOSIGNAL);
                }
            }
            ::close(fd);
        }
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void split_reply_peer(int exchanges) {
    SplittingPeer peer;
    JUVDevice dev(QStringLiteral("127.0.0.1:%1").arg(peer.port()));
    std::vector<double> each;
    for (int i = 0; i < exchanges; ++i) {
        const double t0 = now_wall();
        dev.ask(QStringLiteral("info"));
        each.push_back(now_wall() - t0);
    }
    std::printf("peer that splits its replies (Nagle on), %d exchanges: median %.2f ms, max %.2f ms, "
                "%.0f exchanges/s\n",
                exchanges, median(each) * 1e3, *std::max_element(each.begin(), each.end()) * 1e3,
                1.0 / median(each));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 21;
    const int per_batch = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int split = argc > 3 ? std::atoi(argv[3]) : 50;
    if (pairs < 1 || per_batch < 1 || split < 1) {
        std::fprintf(stderr, "usage: bench_ask [pairs] [exchanges per batch] [split-peer exchanges]\n");
        return 2;
    }
    compare_with_plain_client(pairs, per_batch);
    split_reply_peer(split);
    return 0;
}
