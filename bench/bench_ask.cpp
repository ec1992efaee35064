// Round trip of one text exchange against the simulated driver over loopback TCP: the device
// link's `ask` next to a plain socket client that writes the same command and reads the same
// reply up to its CR LF. Their ratio is the cost the link adds (flush, logging checks, the
// completeness test of the reply).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <memory>
#include <string>

#include "juvui/juvdevice.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

namespace {

const char* const kCommand = "TEC,TEMP";

sim::SimServer& server() {
    static auto driver = std::make_shared<sim::SimDriver>();
    static sim::SimServer s(driver, "127.0.0.1", 0);
    static bool started = (s.start(), true);
    (void)started;
    return s;
}

void BM_JUVDevice_ask(benchmark::State& state) {
    JUVDevice dev(QStringLiteral("127.0.0.1:%1").arg(server().port()));
    const QString command = QString::fromLatin1(kCommand);
    for (auto _ : state) benchmark::DoNotOptimize(dev.ask(command));
}

void BM_plain_socket(benchmark::State& state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const std::string line = std::string(kCommand) + "\r\n";
    std::string reply;
    char buf[256];
    for (auto _ : state) {
        if (::send(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) break;
        reply.clear();
        while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
        benchmark::DoNotOptimize(reply);
    }
    ::close(fd);
}

BENCHMARK(BM_JUVDevice_ask)->UseRealTime()->Repetitions(10);
BENCHMARK(BM_plain_socket)->UseRealTime()->Repetitions(10);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
