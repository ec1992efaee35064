// kpx-tango: one laser driver as a device of the control system (class KPXDriver).
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <tango.h>

#include <QCoreApplication>
#include <cstdio>

#include "kpx_driver.h"
#include "kpx_driver_class.h"
#include "server_options.h"

namespace {

// The server's own lines go to the error output, INFO and above.
void log_to_stderr() {
    log4cplus::SharedAppenderPtr out(new log4cplus::ConsoleAppender(true, true));
    out->setLayout(std::unique_ptr<log4cplus::Layout>(
        new log4cplus::PatternLayout(LOG4CPLUS_TEXT("%D{%d-%m-%Y %H:%M:%S.%q} %c %p %m%n"))));
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.addAppender(out);
    root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
}

// One line for the journal: the outermost reason and description. Exit status 2 when the
// command line asks for something the server refuses, 1 otherwise.
int start_failed(const Tango::DevFailed& e) {
    const CORBA::ULong n = e.errors.length();
    std::string reason = n ? e.errors[n - 1].reason.in() : "";
    std::string desc = n ? e.errors[n - 1].desc.in() : "";
    for (char& c : desc)
        if (c == '\n') c = ' ';
    std::fprintf(stderr, "kpx-tango: start failed: %s (%s)\n", desc.c_str(), reason.c_str());
    return reason == "KPX_OneAddressManyDevices" ? 2 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    ServerOptions options;
    try {
        options = parse_options(args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kpx-tango: %s\nTry 'kpx-tango --help'.\n", e.what());
        return 2;
    }
    if (options.help) {
        std::fputs(usage_text().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("kpx-tango %s\n", KPX_SUITE_VERSION);
        return 0;
    }
    log_to_stderr();
    // The poller's pauses need Qt's event machinery on its thread; no event loop runs here.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QCoreApplication app(qt_argc, qt_argv);
    KPXDriver::address_override = options.address ? options.address->toStdString() : "";

    std::vector<std::string> tango_args;
    for (const QString& a : options.tango_args) tango_args.push_back(a.toStdString());
    std::vector<char*> tango_argv;
    for (std::string& a : tango_args) tango_argv.push_back(a.data());
    tango_argv.push_back(nullptr);
    int tango_argc = int(tango_args.size());
    try {
        Tango::Util* tg = Tango::Util::init(tango_argc, tango_argv.data());
        tg->server_init(false);
        std::fprintf(stderr, "kpx-tango: ready%s%s\n", options.listen_ip.isEmpty() ? "" : " on ",
                     options.listen_ip.toLocal8Bit().constData());
        tg->server_run();  // returns after SIGTERM, once the devices have closed their links
        tg->server_cleanup();
    } catch (const Tango::DevFailed& e) {
        return start_failed(e);
    } catch (const CORBA::INITIALIZE&) {
        std::fprintf(stderr,
                     "kpx-tango: start failed: cannot listen on the end point (in use, or "
                     "not an address of this machine)\n");
        return 1;
    } catch (const CORBA::Exception& e) {
        std::fprintf(stderr, "kpx-tango: start failed: %s\n", e._name());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kpx-tango: start failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
