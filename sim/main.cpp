// kpx-sim: the simulated KPX laser driver on TCP (and optionally a pseudo-terminal), for
// development and tests without hardware.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kpx_version.h"
#include "sim/analyser_instrument.h"
#include "sim/discovery_responder.h"
#include "sim/fault_control.h"
#include "sim/flash_options.h"
#include "sim/io_util.h"
#include "sim/sim_driver.h"
#include "sim/sim_serial.h"
#include "sim/sim_server.h"
#include "sim/text_util.h"
#include "sim/wavemeter_sim.h"

namespace {

constexpr uint16_t kDefaultPort = 7802;
constexpr uint16_t kDefaultAnalyserPort = 5025;

// Filled by parse_options() and then read by main(). An empty firmware string leaves the driver's
// own version in place. control_port is optional because 0 is a valid request for a free port, so
// "not given" needs a state of its own.
struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = kDefaultPort;
    bool serial = false;
    std::string firmware;
    int units = 1;
    bool udp = false;
    uint16_t udp_port = kDefaultPort;
    std::string udp_host = sim::DiscoveryResponder::kLoopbackBroadcast;
    bool qnt = false;
    std::string qnt_host;  // empty: --host
    uint16_t qnt_port = 7803;
    bool analyser = false;
    uint16_t analyser_port = kDefaultAnalyserPort;
    std::string visa_aliases;
    sim::FlashOptions flash;
    sim::FaultRequest fault;
    bool fault_timing_given = false;  // --fault-after, --fault-for or --fault-on
    std::optional<uint16_t> control_port;
};

constexpr int kMaxUnits = 64;

// The arguments at the end must keep the order of the placeholders: driver port, unit limit, UDP
// port, broadcast address, analyser port, analyser alias, and last the flash and fault texts. A
// new option with a default in its text needs its argument at the matching place.
void print_usage(FILE* out) {
    std::fprintf(out,
                 "Usage: kpx-sim [--host ADDR] [--port N] [--serial] [--firmware VER]\n"
                 "               [--units N] [--udp] [--udp-port N] [--udp-host ADDR]\n"
                 "               [--qnt] [--qnt-host ADDR] [--qnt-port N]\n"
                 "               [--analyser] [--analyser-port N] [--visa-aliases FILE]\n"
                 "               [--fault KIND [--fault-after S] [--fault-for S]\n"
                 "               [--fault-on COMMAND]] [--control-port N]\n"
                 "Simulated KPX injection locking laser driver.\n"
                 "  --host ADDR      loopback address to listen on (default 127.0.0.1)\n"
                 "  --port N         TCP port (default %u; 0 picks a free port)\n"
                 "  --serial         also serve the (first) driver on a pseudo-terminal\n"
                 "  --firmware VER   firmware version the drivers report (default 1.4.3)\n"
                 "  --units N        serve N drivers (1 to %d) on consecutive loopback\n"
                 "                   addresses from --host, all on the same TCP port\n"
                 "  --udp            answer the discoverer's UDP broadcast for every unit\n"
                 "  --udp-port N     UDP port of the broadcast (default %u)\n"
                 "  --udp-host ADDR  loopback address the answerer listens on\n"
                 "                   (default %s, the loopback broadcast address)\n"
                 "  --qnt            also serve a simulated wavemeter (device type QNT)\n"
                 "  --qnt-host ADDR  loopback address of the wavemeter (default: --host)\n"
                 "  --qnt-port N     TCP port of the wavemeter (default 7803; 0 picks a free\n"
                 "                   port); with --udp the wavemeter answers the broadcast too\n"
                 "  --analyser       also serve the spectrum analyser (socket resource) whose\n"
                 "                   spectrum follows the first driver's current and lock:\n"
                 "                   one clean mode from 1.2 mA below to 0.8 mA above the\n"
                 "                   lock point, side modes outside\n"
                 "  --analyser-port N  its TCP port (default %u; 0 picks a free port)\n"
                 "  --visa-aliases FILE  write a VISA alias file that lists the analyser as\n"
                 "                   %s (implies --analyser); point\n"
                 "                   the application's \"visa_aliases\" setting at it\n"
                 "  --help           show this help\n"
                 "  --version        show the version\n"
                 "%s%s"
                 "Runs until interrupted (SIGINT or SIGTERM).\n",
                 static_cast<unsigned>(kDefaultPort), kMaxUnits,
                 static_cast<unsigned>(kDefaultPort), sim::DiscoveryResponder::kLoopbackBroadcast,
                 static_cast<unsigned>(kDefaultAnalyserPort), sim::SimAnalyser::kUsbAlias,
                 sim::flash_usage(), sim::fault_usage().c_str());
}

// Returns false (after a message) when the command line is not usable.
bool parse_options(int argc, char** argv, Options* options, bool* help) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i onto the value, so the loop does not read it as an option next. It takes
        // whatever follows, even something that starts with a dash: in "--host --port" the host
        // becomes "--port", which the loopback check then refuses.
        const auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kpx-sim: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        // A TCP or UDP port (0 picks a free one) and a loopback address.
        const auto port_value = [&](const char* name, uint16_t* port) {
            const char* v = value(name);
            if (!v) return false;
            const auto number = sim::parse_integer(v);
            // The range is checked before the cast to 16 bits. Without it 65536 would turn into 0,
            // which asks for a free port. On failure the option keeps its previous value.
            if (!number || *number < 0 || *number > 65535) {
                std::fprintf(stderr, "kpx-sim: %s must be a number from 0 to 65535\n", name);
                return false;
            }
            *port = static_cast<uint16_t>(*number);
            return true;
        };
        const auto loopback_value = [&](const char* name, std::string* host) {
            const char* v = value(name);
            if (!v) return false;
            // Only the check is wanted here, hence the null output. The text is stored as typed,
            // so "localhost" stays a name until it is parsed again.
            if (!sim::parse_loopback_ipv4(v, nullptr)) {
                std::fprintf(stderr, "kpx-sim: %s must be a loopback address (127.x.x.x)\n", name);
                return false;
            }
            *host = v;
            return true;
        };
        std::string fault_error;
        // Both option parsers return the number of arguments they used, 0 for an option that is
        // not theirs and a negative number for a bad one. The loop adds 1 itself, so an option
        // with one value returns 2 and i moves on by 1 here.
        if (const int taken = sim::parse_flash_option(argc, argv, i, &options->flash); taken != 0) {
            if (taken < 0) return false;
            i += taken - 1;
        } else if (const int fault_taken =
                       sim::parse_fault_option(argc, argv, i, &options->fault, &fault_error);
                   fault_taken != 0) {
            if (fault_taken < 0) {
                std::fprintf(stderr, "kpx-sim: %s\n", fault_error.c_str());
                return false;
            }
            // Everything the fault parser accepts apart from --fault itself counts as timing. It
            // is only noted here, because --fault may still follow.
            if (arg != "--fault") options->fault_timing_given = true;
            i += fault_taken - 1;
        } else if (arg == "--control-port") {
            uint16_t port = 0;
            if (!port_value("--control-port", &port)) return false;
            options->control_port = port;
        } else if (arg == "--help" || arg == "-h") {
            *help = true;
        } else if (arg == "--serial") {
            options->serial = true;
        } else if (arg == "--host") {
            if (!loopback_value("--host", &options->host)) return false;
        } else if (arg == "--port") {
            if (!port_value("--port", &options->port)) return false;
        } else if (arg == "--units") {
            const char* v = value("--units");
            if (!v) return false;
            const auto units = sim::parse_integer(v);
            if (!units || *units < 1 || *units > kMaxUnits) {
                std::fprintf(stderr, "kpx-sim: --units must be a number from 1 to %d\n", kMaxUnits);
                return false;
            }
            options->units = static_cast<int>(*units);
        } else if (arg == "--udp") {
            options->udp = true;
        } else if (arg == "--udp-port") {
            if (!port_value("--udp-port", &options->udp_port)) return false;
        } else if (arg == "--udp-host") {
            if (!loopback_value("--udp-host", &options->udp_host)) return false;
        } else if (arg == "--qnt") {
            options->qnt = true;
        } else if (arg == "--qnt-host") {
            if (!loopback_value("--qnt-host", &options->qnt_host)) return false;
        } else if (arg == "--qnt-port") {
            if (!port_value("--qnt-port", &options->qnt_port)) return false;
        } else if (arg == "--analyser") {
            options->analyser = true;
        } else if (arg == "--analyser-port") {
            if (!port_value("--analyser-port", &options->analyser_port)) return false;
            // Giving the port is enough to switch the analyser on, and so is --visa-aliases below,
            // because the alias file has to name a running analyser.
            options->analyser = true;
        } else if (arg == "--visa-aliases") {
            const char* v = value("--visa-aliases");
            if (!v) return false;
            options->visa_aliases = v;
            options->analyser = true;
        } else if (arg == "--firmware") {
            const char* v = value("--firmware");
            if (!v) return false;
            options->firmware = v;
        } else {
            std::fprintf(stderr, "kpx-sim: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    // Timing without a fault would have no effect, so it is refused here with a message instead of
    // being ignored.
    if (options->fault_timing_given && options->fault.fault == sim::Fault::None) {
        std::fprintf(stderr, "kpx-sim: --fault-after, --fault-for and --fault-on need --fault\n");
        return false;
    }
    unsigned int first = 0;
    sim::parse_loopback_ipv4(options->host, &first);
    if ((first & 0xFFu) + static_cast<unsigned int>(options->units) - 1 > 254) {
        std::fprintf(stderr, "kpx-sim: --units %d from %s runs past the end of its /24\n",
                     options->units, options->host.c_str());
        return false;
    }
    return true;
}

// The address of unit `index`: --host plus index in its last byte.
std::string unit_host(const std::string& first_host, int index) {
    unsigned int address = 0;
    sim::parse_loopback_ipv4(first_host, &address);
    address += static_cast<unsigned int>(index);
    return sim::format("%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFFu,
                       (address >> 8) & 0xFFu, address & 0xFFu);
}

}  // namespace

// Runs in a fixed order: read the options, block the stop signals, start the requested services,
// sleep until a signal, stop them. The exit code is 2 for a bad command line, 1 when an exception
// ends the start or the run, and 0 otherwise.
int main(int argc, char** argv) {
    Options options;
    // Searched for ahead of the real parsing, so --version works even beside an option that
    // parse_options() would refuse.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kpx-sim %s\n", KPX_VERSION);
            return 0;
        }
    }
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
    // A new thread inherits the signal mask of the thread that creates it, so this one call covers
    // the threads started below. sigwait() also needs its signals blocked: otherwise their default
    // action would end the process before anything is stopped.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        // One driver per unit; a single unit keeps the default identity, several are told
        // apart by name and serial number.
        std::vector<std::shared_ptr<sim::SimDriver>> drivers;
        std::vector<std::unique_ptr<sim::SimServer>> servers;
        std::vector<std::string> hosts;
        uint16_t port = options.port;
        for (int i = 0; i < options.units; ++i) {
            // Shared ownership, because the same driver object is handed to its TCP server, the
            // fault schedule and, for the first unit, the serial link and the analyser.
            auto driver = std::make_shared<sim::SimDriver>();
            if (!options.firmware.empty()) driver->set_firmware_version(options.firmware);
            sim::apply_flash_options(options.flash, *driver);
            if (options.units > 1) {
                // Names count from 1 and serial numbers from 42, padded to five digits: the third
                // unit has i = 2 and becomes "Sim Driver 3" with KPX00044.
                driver->set_info("KPX", "KPXD-ILD-R3", sim::format("Sim Driver %d", i + 1),
                                 sim::format("KPX%05d", 42 + i));
            }
            // A single unit keeps the host text as typed. Several get dotted addresses counted up
            // from it.
            hosts.push_back(options.units > 1 ? unit_host(options.host, i) : options.host);
            auto server = std::make_unique<sim::SimServer>(driver, hosts.back(), port);
            server->start();
            // With port 0 the first unit picks a free port and the others share it, so that
            // one sweep of the network finds them all.
            port = server->port();
            std::printf("KPX simulator listening on %s:%u\n", hosts.back().c_str(),
                        static_cast<unsigned>(server->port()));
            // Standard output is fully buffered when it goes to a pipe or file. Without the flush,
            // a program that starts the simulator and waits for this line to learn the port would
            // not see it.
            std::fflush(stdout);
            drivers.push_back(std::move(driver));
            servers.push_back(std::move(server));
        }

        // Faults from the command line and the control socket reach every driver unit.
        sim::FaultSchedule faults(
            std::vector<std::shared_ptr<sim::Instrument>>(drivers.begin(), drivers.end()));
        // Fault::None is the default and means that no fault was requested, so the schedule stays
        // idle until the control socket, if there is one, gives it something to do.
        if (options.fault.fault != sim::Fault::None) faults.apply(options.fault);
        // Declared after the schedule it is given, and so destroyed before it.
        std::unique_ptr<sim::FaultControlServer> control;
        if (options.control_port) {
            control = std::make_unique<sim::FaultControlServer>(faults, options.host,
                                                                *options.control_port);
            control->start();
            std::printf("Fault control listening on %s:%u\n", options.host.c_str(),
                        static_cast<unsigned>(control->port()));
            std::fflush(stdout);
        }

        std::unique_ptr<sim::SimServer> wavemeter_server;
        if (options.qnt) {
            // Without --qnt-host the wavemeter shares the address of --host, and only its port
            // (7803 against 7802 by default) tells it from the first driver. In that case the
            // address is already in hosts and the search below keeps it from being listed twice.
            const std::string host = options.qnt_host.empty() ? options.host : options.qnt_host;
            wavemeter_server = std::make_unique<sim::SimServer>(
                std::make_shared<sim::SimWavemeter>(), host, options.qnt_port);
            wavemeter_server->start();
            std::printf("QNT simulator listening on %s:%u\n", host.c_str(),
                        static_cast<unsigned>(wavemeter_server->port()));
            std::fflush(stdout);
            // On an address of its own it answers the broadcast like any unit.
            if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
        }

        std::unique_ptr<sim::DiscoveryResponder> responder;
        if (options.udp) {
            // Must come after the wavemeter block, which may still add an address to hosts.
            responder = std::make_unique<sim::DiscoveryResponder>(hosts, options.udp_host,
                                                                  options.udp_port);
            responder->start();
            std::printf("KPX simulator answering discovery on %s:%u (UDP)\n",
                        options.udp_host.c_str(), static_cast<unsigned>(responder->port()));
            std::fflush(stdout);
        }

        std::unique_ptr<sim::SimSerial> serial;
        if (options.serial) {
            // The pseudo-terminal gets the same object as the first TCP server, not a copy, so a
            // change made over one link shows on the other. Instrument's mutex keeps commands from
            // both links apart. front() is valid because at least one unit exists.
            serial = std::make_unique<sim::SimSerial>(drivers.front());
            serial->start();
            std::printf("KPX simulator serial port %s\n", serial->path().c_str());
            std::fflush(stdout);
        }

        std::unique_ptr<sim::SimServer> analyser_server;
        if (options.analyser) {
            auto analyser = std::make_shared<sim::SimAnalyser>(drivers.front());
            analyser_server =
                std::make_unique<sim::SimServer>(analyser, options.host, options.analyser_port);
            analyser_server->start();
            // Read back from the started server, since the option may have been 0. The resource
            // string and the alias file need the real number.
            const unsigned analyser_port = analyser_server->port();
            const std::string resource = sim::SimAnalyser::socket_resource(options.host, analyser_port);
            std::printf("Spectrum analyser listening on %s:%u (%s)\n", options.host.c_str(),
                        analyser_port, resource.c_str());
            if (!options.visa_aliases.empty()) {
                // Truncation replaces an existing file as a whole, so entries from an earlier run
                // do not remain.
                std::ofstream aliases(options.visa_aliases, std::ios::trunc);
                aliases << sim::SimAnalyser::alias_file_text(options.host, analyser_port);
                // A file that cannot be opened leaves the stream in a failed state and the write
                // above does nothing. This test turns that into an exception and exit code 1.
                if (!aliases) throw std::runtime_error("cannot write " + options.visa_aliases);
                std::printf("VISA aliases written to %s\n", options.visa_aliases.c_str());
            }
            std::fflush(stdout);
        }

        int signal_number = 0;
        // The main thread sleeps here for the whole run. The services work on their own threads.
        sigwait(&stop_signals, &signal_number);
        // The optional services are null when they were not requested. The responder stops before
        // the TCP servers, so discovery ends before the units it announces do.
        if (serial) serial->stop();
        if (responder) responder->stop();
        for (auto& server : servers) server->stop();
        if (wavemeter_server) wavemeter_server->stop();
        if (analyser_server) analyser_server->stop();
        if (control) control->stop();
    } catch (const std::exception& e) {
        // The objects created in the try block are already destroyed when this prints, because
        // unwinding runs their destructors before the handler starts.
        std::fprintf(stderr, "kpx-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
