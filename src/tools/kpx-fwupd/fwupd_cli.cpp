/*
 * Updates a unit's firmware from the command line: parse fills Options from the arguments, and run
 * works through them. run reads the unit, opens the package, settles which components to send and
 * loads their images, and only then sends them one after another through upload_one. Progress goes
 * to `out`, failures and warnings to `err`. A signal is noticed by polling interrupted() between
 * steps and from the upload's callbacks, and is reported through stop. The Status of the step that
 * ended the run is what the caller gets back.
 */
#include "fwupd_cli.h"

#include <unistd.h>

#include <csignal>

#include <QMap>
#include <QRegularExpression>
#include <memory>

#include "core/firmware/firmware_package.h"
#include "core/firmware/firmware_plan.h"
#include "core/firmware/fwupd.h"
#include "core/firmware/image_check.h"
#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "interrupt.h"

namespace fwupd_cli {

namespace {

constexpr const char* kVersion = "2.5.3";

// The exit statuses and the default of 90 seconds in this text repeat Status and
// Options::restart_timeout, so a change there needs one here.
void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: kpx-fwupd [--restart-timeout SECONDS] ADDRESS PACKAGE [COMPONENT ...]\n"
                 "Uploads firmware from a package (a zip archive with a zip.cfg manifest) into a\n"
                 "unit and activates it, as the firmware updater window does.\n"
                 "  ADDRESS     host, host:port, or a serial device (COMn, USB, /dev/...)\n"
                 "  PACKAGE     the firmware package file\n"
                 "  COMPONENT   components to upload (default: every component for which the\n"
                 "              package is newer, the IAP image first, then UC, then the rest)\n"
                 "  --restart-timeout SECONDS\n"
                 "              longest wait for the unit after each restart (default 90)\n"
                 "  --help      show this help\n"
                 "  --version   show the version\n"
                 "Every chosen image is read and checked before the first is sent. A component\n"
                 "whose transfer fails or is interrupted is left erased: it holds no valid\n"
                 "firmware until it is uploaded again (run kpx-fwupd again with its name).\n"
                 "Ctrl-C (SIGINT) or SIGTERM ends the transfer in progress with filler bytes so\n"
                 "that the unit takes commands again, says which component is now erased, and\n"
                 "exits with status 4; a second signal ends the program at once.\n"
                 "Exit status: 0 every upload verified and activated (or nothing to do);\n"
                 "1 a failure (the text is on standard error); 2 a bad command line;\n"
                 "3 uploaded and activated, but the unit could not report a checksum to verify;\n"
                 "4 interrupted by SIGINT or SIGTERM.\n");
}

// Makes message texts with markup readable on a terminal. Break and paragraph tags become spaces
// before the other tags are removed; in the opposite order the words on both sides of a break
// would run together.
QString plain(QString text) {
    text.replace(QLatin1String("<br>"), QLatin1String(" "));
    text.replace(QLatin1String("<p>"), QLatin1String(" "));
    text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    return text;
}

// One updating line per stage on a terminal; elsewhere one line when a stage begins.
class TerminalProgress {
public:
    // Whether `out` is a terminal is settled once here and picks the style of every later report.
    TerminalProgress(FILE* out, QString dest) : out_(out), dest_(std::move(dest)), tty_(isatty(fileno(out))) {}
    ~TerminalProgress() { end_line(); }
    // The stage counts from 0 and is shown from 1, so stage 0 prints as "stage 1/4".
    bool report(int stage, qint64 done, qint64 total) {
        const QString label = QStringLiteral("%1 stage %2/4: %3").arg(dest_).arg(stage + 1).arg(fwupd::stage_label(stage));
        if (stage != stage_) {
            // The previous stage's line is closed first, so its last percentage stays on the
            // screen. As stage_ starts at -1, the first report counts as a new stage, with no line
            // open yet.
            end_line();
            stage_ = stage;
            if (!tty_) {
                std::fprintf(out_, "%s\n", qPrintable(label));
                std::fflush(out_);
            }
        }
        if (tty_) {
            // Integer division rounds down: done 2000 of total 3000 shows 66%. Without a total
            // above 0 no percentage is shown, which also keeps the division from dividing by zero.
            const QString amount = total > 0 ? QStringLiteral(" %1%").arg(100 * done / total) : QString();
            // The carriage return makes each report overwrite the one before it. No newline
            // follows, so the flush is needed to show the text at once.
            std::fprintf(out_, "\r%s%s   ", qPrintable(label), qPrintable(amount));
            std::fflush(out_);
            open_ = true;
        }
        // Progress never stops a transfer by itself; upload_one's callback combines this answer
        // with the interrupt check.
        return true;
    }
    // May be called repeatedly, since the newline is printed only while a line is open. It has to
    // come before a message, or the message would continue the progress line.
    void end_line() {
        if (open_) std::fprintf(out_, "\n");
        open_ = false;
    }

private:
    FILE* out_;
    QString dest_;
    bool tty_;
    int stage_ = -1;
    // True while the terminal's progress line still lacks its newline; stays false when the output
    // is not a terminal.
    bool open_ = false;
};

}  // namespace

// Arguments are taken from left to right and the first --help, --version or error ends the
// reading. Options are stored on the way, so after a Usage result restart_timeout may already be
// changed, while address and package are not.
int parse(const QStringList& args, Options* options, FILE* out, FILE* err) {
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            usage(out);
            return -1;
        }
        if (a == QLatin1String("--version")) {
            std::fprintf(out, "kpx-fwupd %s\n", kVersion);
            return -1;
        }
        if (a == QLatin1String("--restart-timeout")) {
            bool ok = false;
            // When the option is the last argument, value() gives an empty string, which does not
            // parse as a number and so gets the same message as a value out of range.
            const double v = args.value(i + 1).toDouble(&ok);
            if (!ok || v <= 0 || v > 3600) {
                std::fprintf(err, "kpx-fwupd: --restart-timeout needs seconds above 0 (at most 3600)\n");
                return Usage;
            }
            options->restart_timeout = v;
            // Steps over the seconds, which would otherwise be taken as a positional argument.
            ++i;
            continue;
        }
        // Only a double dash marks an unknown option; an argument such as -x is kept as
        // positional.
        if (a.startsWith(QLatin1String("--"))) {
            std::fprintf(err, "kpx-fwupd: unknown option %s\nTry 'kpx-fwupd --help'.\n", qPrintable(a));
            return Usage;
        }
        positional << a;
    }
    if (positional.size() < 2) {
        std::fprintf(err, "kpx-fwupd: ADDRESS and PACKAGE are needed\nTry 'kpx-fwupd --help'.\n");
        return Usage;
    }
    // The order matters: the first two positionals are taken off the list and the rest are
    // component names. With four of them, the last two become the components, in the order typed.
    options->address = positional.takeFirst();
    options->package = positional.takeFirst();
    options->components = positional;
    return Ok;
}

namespace {

// Handlers are installed for SIGINT and SIGTERM only, so whatever is not SIGTERM is SIGINT.
const char* signal_name(int sig) { return sig == SIGTERM ? "SIGTERM" : "SIGINT"; }

// What the unit holds after an interrupted run.
int stop(FILE* err, const QString& state) {
    std::fprintf(err, "kpx-fwupd: interrupted by %s: %s\n", signal_name(interrupt_signal()),
                 qPrintable(plain(state)));
    return Interrupted;
}

// Uploads one component with the terminal's progress; an interrupt ends the transfer with
// filler (the progress callback answers false) or gives up the restart wait.
int upload_one(JUVDevice& dev, const fwupd::DeviceFacts& facts, const QString& name, const QByteArray& image,
               uint32_t crc, bool* verified, FILE* out, FILE* err) {
    // Written by the activation's error callback through a reference and read only after
    // run_upload has returned.
    QString activation_error;
    fwupd::ActivationContext context;
    context.error = [&](const QString& text) { activation_error = text; };
    context.watch.abandoned = [] { return interrupted(); };
    TerminalProgress progress(out, name);
    try {
        // The progress is shown before the interrupt is looked at, so the last step reached is
        // still reported when the answer is false.
        const auto outcome = fwupd::run_upload(
            dev, name, image, crc, [&](int s, qint64 d, qint64 t) { return progress.report(s, d, t) && !interrupted(); },
            fwupd::activate_callback(name, facts.code, context), context.watch);
        progress.end_line();
        // A false result together with a signal is taken as a restart wait given up, not as a
        // failed activation, so this test must come before the plain failure below.
        if (!outcome.result && interrupted()) {
            return stop(err, QStringLiteral("%1 was written and verified, but the wait for the unit's restart was "
                                            "given up. Check that it is powered and connected, then run kpx-fwupd "
                                            "again to read its versions.")
                                 .arg(name));
        }
        // The callback may have left no text; a general sentence then stands in, so that the
        // failure is never reported as an empty line.
        if (!outcome.result) {
            std::fprintf(err, "kpx-fwupd: %s\n",
                         qPrintable(plain(activation_error.isEmpty()
                                              ? QStringLiteral("Activation of %1 did not complete").arg(name)
                                              : activation_error)));
            return Failed;
        }
        // The flag is only ever cleared here, so one unverified component marks the whole run. The
        // upload still counts as Ok and the next component follows.
        if (!outcome.verified) {
            *verified = false;
            std::fprintf(err, "kpx-fwupd: warning: %s\n", qPrintable(plain(fwupd::unverified_notice(name))));
        }
        return Ok;
    } catch (const fwupd::UploadAborted& e) {
        progress.end_line();
        // What the unit now holds depends on how far the transfer came: after the erase the
        // component needs a new upload, before it nothing has changed.
        return stop(err, e.erased() ? fwupd::half_written_notice(name)
                                    : QStringLiteral("nothing was written to %1.").arg(name));
    } catch (const std::exception& e) {
        progress.end_line();
        std::fprintf(err, "kpx-fwupd: %s\n", qPrintable(plain(QStringLiteral("Failed to upload FLASH data. %1").arg(error_text(e)))));
        return Failed;
    }
}

}  // namespace

int run(const Options& options, FILE* out, FILE* err) {
    // Installed before the unit is first contacted, so a signal during the connection is recorded
    // and reported instead of ending the program on the spot.
    install_interrupt_handlers();
    fwupd::set_restart_timeout(options.restart_timeout);
    auto fail = [err](const QString& text) {
        std::fprintf(err, "kpx-fwupd: %s\n", qPrintable(plain(text)));
        return Failed;
    };
    const QString unchanged = QStringLiteral("nothing on the unit was changed.");
    std::unique_ptr<JUVDevice> dev;
    fwupd::DeviceState state;
    try {
        dev = std::make_unique<JUVDevice>(options.address, std::nullopt, 3.0);
        state = fwupd::read_device_state(*dev);
    } catch (const std::exception& e) {
        // An error that follows a signal is reported as the interruption, with status 4 instead of
        // 1.
        if (interrupted()) return stop(err, unchanged);
        return fail(QStringLiteral("Failed to query unit %1: %2").arg(options.address, error_text(e)));
    }
    std::fprintf(out, "Unit %s %s-R%d serial %s%s\n", qPrintable(state.facts.type), qPrintable(state.facts.code),
                 *state.facts.rev, qPrintable(state.facts.serial), state.facts.iap ? " (firmware update mode)" : "");

    // Everything that can be wrong with the package shows before the unit is touched: opening
    // checks the manifest and the fit, reading every image checks its CRC-32 and its size.
    std::unique_ptr<FirmwarePackage> package;
    QMap<QString, QByteArray> images;
    QStringList chosen;
    try {
        package = std::make_unique<FirmwarePackage>(options.package, state.facts.code, state.facts.rev, state.parts);
        const QList<fwupd::Component> rows = fwupd::make_rows(state, package.get());
        for (const fwupd::Component& c : rows) {
            std::fprintf(out, "  %-6s unit %-10s 0x%08X  package %-10s 0x%08X\n", qPrintable(c.name),
                         qPrintable(c.device.version), c.device.crc, qPrintable(c.package.version), c.package.crc);
        }
        // This list also fixes the order of the uploads. Components named by the user are taken as
        // given; no comparison of versions is made for them here.
        chosen = options.components.isEmpty() ? fwupd::update_all_candidates(rows) : options.components;
        for (const QString& name : chosen) {
            // Checked before any image is loaded, so a mistyped name stops the run with the unit
            // unchanged.
            if (!state.parts.contains(name))
                return fail(QStringLiteral("The unit has no component %1").arg(name));
        }
        // Update mode runs from the IAP image, so it cannot be rewritten then (the window keeps
        // its row disabled too).
        if (state.facts.iap && chosen.contains(QStringLiteral("IAP"))) {
            return fail(QStringLiteral("IAP cannot be uploaded while the unit is in firmware update mode; "
                                       "upload UC, restart the unit (it then leaves update mode), then upload IAP"));
        }
        images = fwupd::load_images(*package, chosen);
    } catch (const std::exception& e) {
        return fail(QStringLiteral("Failed to open firmware package<br>%1").arg(error_text(e)));
    }
    // Only the automatic choice can be empty here, because a list given by the user replaces it
    // only when it has entries.
    if (chosen.isEmpty()) {
        std::fprintf(out, "No components require updating, all firmware is up-to-date with this package.\n");
        return Ok;
    }

    bool all_verified = true;
    // One component at a time; the first that does not return Ok ends the run, and those sent
    // before it stay uploaded.
    for (const QString& name : chosen) {
        // Catches a signal that came between two uploads, or before the first. The message speaks
        // only of the component about to be sent.
        if (interrupted()) return stop(err, QStringLiteral("%1 was not uploaded; nothing of it was changed.").arg(name));
        std::fprintf(out, "Upload %s to %s\n", qPrintable(package->getFilename(name)), qPrintable(name));
        // Shows the line before a long upload starts, even when `out` is a buffered file or pipe.
        std::fflush(out);
        const int status = upload_one(*dev, state.facts, name, images[name], package->getCRC(name), &all_verified, out, err);
        if (status != Ok) return status;
    }
    try {
        // The unit is read afresh, so the versions printed are those it reports after the uploads.
        // Failed here means that this reading failed; every upload has already returned Ok.
        state = fwupd::read_device_state(*dev);
        for (const QString& name : state.parts)
            std::fprintf(out, "  %-6s now %s\n", qPrintable(name), qPrintable(fwupd::shown_version(state.versions.value(name))));
    } catch (const std::exception& e) {
        return fail(QStringLiteral("Failed to query unit after the update: %1").arg(error_text(e)));
    }
    // Unverified is reported only after all uploads have gone through.
    return all_verified ? Ok : Unverified;
}

}  // namespace fwupd_cli
