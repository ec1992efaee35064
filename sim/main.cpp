// kpx-sim: the simulated KPX laser driver on TCP (and optionally a pseudo-terminal), for
// development and tests without hardware.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "sim/io_util.h"
#include "sim/sim_driver.h"
#include "sim/sim_serial.h"
#include "sim/sim_server.h"
#include "sim/text_util.h"

namespace {

constexpr uint16_t kDefaultPort = 7802;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = kDefaultPort;
    bool serial = false;
    std::string firmware;
};

void print_usage(FILE* out) {
    std::fprintf(out,
                 "Usage: kpx-sim [--host ADDR] [--port N] [--serial] [--firmware VER]\n"
                 "Simulated KPX injection locking laser driver.\n"
                 "  --host ADDR     loopback address to listen on (default 127.0.0.1)\n"
                 "  --port N        TCP port (default %u; 0 picks a free port)\n"
                 "  --serial        also serve the driver on a pseudo-terminal\n"
                 "  --firmware VER  firmware version the driver reports (default 1.4.3)\n"
                 "  --help          show this help\n"
                 "Runs until interrupted (SIGINT or SIGTERM).\n",
                 static_cast<unsigned>(kDefaultPort));
}

// Returns false (after a message) when the command line is not usable.
bool parse_options(int argc, char** argv, Options* options, bool* help) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kpx-sim: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            *help = true;
        } else if (arg == "--serial") {
            options->serial = true;
        } else if (arg == "--host") {
            const char* v = value("--host");
            if (!v) return false;
            if (!sim::parse_loopback_ipv4(v, nullptr)) {
                std::fprintf(stderr, "kpx-sim: --host must be a loopback address (127.x.x.x)\n");
                return false;
            }
            options->host = v;
        } else if (arg == "--port") {
            const char* v = value("--port");
            if (!v) return false;
            const auto port = sim::parse_integer(v);
            if (!port || *port < 0 || *port > 65535) {
                std::fprintf(stderr, "kpx-sim: --port must be a number from 0 to 65535\n");
                return false;
            }
            options->port = static_cast<uint16_t>(*port);
        } else if (arg == "--firmware") {
            const char* v = value("--firmware");
            if (!v) return false;
            options->firmware = v;
        } else {
            std::fprintf(stderr, "kpx-sim: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool help = false;
    if (!parse_options(argc, argv, &options, &help)) {
        std::fprintf(stderr, "Try 'kpx-sim --help'.\n");
        return 2;
    }
    if (help) {
        print_usage(stdout);
        return 0;
    }

    // Block the stop signals before any thread starts, so that only sigwait() below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        auto driver = std::make_shared<sim::SimDriver>();
        if (!options.firmware.empty()) driver->set_firmware_version(options.firmware);

        sim::SimServer server(driver, options.host, options.port);
        server.start();
        std::printf("KPX simulator listening on %s:%u\n", options.host.c_str(),
                    static_cast<unsigned>(server.port()));
        std::fflush(stdout);

        std::unique_ptr<sim::SimSerial> serial;
        if (options.serial) {
            serial = std::make_unique<sim::SimSerial>(driver);
            serial->start();
            std::printf("KPX simulator serial port %s\n", serial->path().c_str());
            std::fflush(stdout);
        }

        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        if (serial) serial->stop();
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kpx-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
