// Opens the main window on a driver, switches TEC and current on and locks through the
// window's own actions, waits until the lock is stable and a few samples are plotted, and saves
// a picture of the window.
//   kpx_app_screenshot [--size WxH] [--juv [--qnt ADDRESS] [--visa-aliases FILE]]
//                      [--annotated FILE.png] ADDRESS OUTPUT.png [SAMPLES]
// With --juv the window opens in internal mode and the picture also waits for the analyser's
// scan and the wavemeter's wavelength in the factory panel. The window is 1280 x 720 unless
// --size says otherwise. With --annotated (normal mode) a second picture marks the window's
// parts with numbers explained below it, for the README.
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QSize>
#include <QStatusBar>
#include <QTextStream>
#include <algorithm>
#include <optional>

#include "core/link/juvdevice.h"
#include "core/program/option_values.h"
#include "core/visa/resource_manager.h"
#include "gui/controls/button.h"
#include "gui/toolkit/juvui.h"
#include "kpx_app/app_info.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_factory_settings.h"
#include "kpx_app/kpx_graphs.h"
#include "kpx_app/qnt_connect.h"

namespace {

// Processes events until `done` or the deadline; false on timeout.
template <class Pred>
bool wait_for(Pred done, int timeout_ms) {
    // `done` is tested before the deadline on each pass, so it runs at least once, and a condition
    // that comes true during the last 50 ms sleep still counts as met.
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        ui_sleep(0.05);
    }
    return true;
}

// "1280x720"; nothing when malformed or smaller than a window can usefully be.
std::optional<QSize> parse_size(const QString& text) {
    // The "x" is case-sensitive and must occur once: "1280x720" gives two parts, while "1280X720"
    // gives one and "1x2x3" three, and both are refused. A part that is no number fails through
    // its ok flag.
    const QStringList parts = text.split(QLatin1Char('x'));
    if (parts.size() != 2) return std::nullopt;
    bool w_ok = false, h_ok = false;
    const int w = parts[0].toInt(&w_ok), h = parts[1].toInt(&h_ok);
    if (!w_ok || !h_ok || w < 320 || h < 240) return std::nullopt;
    return QSize(w, h);
}

// The widget is borrowed from the window, which must outlive the callout.
struct Callout {
    QWidget* widget;
    QString note;
};

// The window's picture with each callout's widget framed and numbered, and the numbered notes
// in a band below.
QImage annotate(KPXApp& window, const QImage& shot, const QVector<Callout>& callouts) {
    constexpr int kMargin = 12;
    constexpr int kBadge = 24;
    const QColor mark(0xc0, 0x00, 0x00);
    QFont note_font = window.font();
    // A size in pixels does not depend on the resolution of screen or image, so the heights
    // measured with this font hold for the text painted later.
    note_font.setPixelSize(14);
    QFont badge_font = note_font;
    badge_font.setBold(true);
    const QFontMetrics metrics(note_font);
    // What is left beside the margins, the badge and a gap of 8: a picture 1280 wide leaves 1280 -
    // 24 - 24 - 8 = 1224 for the text.
    const int text_width = shot.width() - 2 * kMargin - kBadge - 8;
    QVector<QRect> note_rects;
    int band = kMargin;
    // The notes are measured first, because the height of the output image depends on how they
    // wrap. The flags and width must match those of the drawing below, or the text would outgrow
    // its rectangle.
    for (const Callout& c : callouts) {
        const QRect r = metrics.boundingRect(QRect(0, 0, text_width, 1000), Qt::TextWordWrap,
                                             c.note);
        // A note is at least as high as its badge, so badges in the band cannot overlap. Six notes
        // of one line each take 24 + 6 = 30, so `band` grows from 12 to 192, and a picture 720
        // high becomes 720 + 192 + 12 = 924.
        note_rects.append(QRect(kMargin + kBadge + 8, shot.height() + band, text_width,
                                std::max(r.height(), kBadge)));
        band += note_rects.last().height() + 6;
    }
    QImage out(shot.width(), shot.height() + band + kMargin, QImage::Format_RGB32);
    out.fill(Qt::white);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(0, 0, shot);
    const auto badge = [&](const QRectF& where, int number) {
        painter.setPen(QPen(mark, 2));
        painter.setBrush(mark);
        painter.drawEllipse(where);
        painter.setPen(Qt::white);
        painter.setFont(badge_font);
        painter.drawText(where, Qt::AlignCenter, QString::number(number));
    };
    const qreal scale = shot.width() / qreal(window.width());
    for (int i = 0; i < callouts.size(); ++i) {
        QWidget* w = callouts[i].widget;
        // mapTo adds up the offsets through all parents, so nested widgets land correctly; it
        // requires the widget to be a descendant of the window.
        const QRectF box(QPointF(w->mapTo(&window, QPoint(0, 0))) * scale,
                         QSizeF(w->size()) * scale);
        painter.setPen(QPen(mark, 3));
        // The badge lambda leaves its red brush set. Without this reset the second frame would be
        // filled and hide its widget.
        painter.setBrush(Qt::NoBrush);
        // The pen is 3 wide and centred on the outline; drawn 1 further in, it stays almost wholly
        // on the widget.
        painter.drawRect(box.adjusted(1, 1, -1, -1));
        // The badge sits on the frame's top left corner, kept inside the picture.
        const qreal x = std::max<qreal>(0, box.left() - kBadge / 2);
        const qreal y = std::max<qreal>(0, box.top() - kBadge / 2);
        badge(QRectF(x, y, kBadge, kBadge), i + 1);
        // The same number again beside the note, which ties the frame to its text.
        badge(QRectF(kMargin, note_rects[i].top(), kBadge, kBadge), i + 1);
        painter.setPen(Qt::black);
        painter.setFont(note_font);
        painter.drawText(note_rects[i], Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter,
                         callouts[i].note);
    }
    return out;
}

// The order sets the numbers in the picture: the Lock button is 1, the status bar 6.
QVector<Callout> window_callouts(KPXApp& w) {
    return {
        {w.btn_lock,
         QStringLiteral("Lock state: \"Lock\" (grey) idle, \"Locking\" (yellow) searching, "
                        "\"Locked\" (green) stable. A lock the driver loses is raised below it "
                        "until acknowledged.")},
        {w.btn_ramp_on_off,
         QStringLiteral("Ramp: ON sweeps the current so the scan shows the dip; OFF holds it. "
                        "Ramp and Current do not change while locked: unlock first.")},
        {w.setpoint,
         QStringLiteral("Setpoint: the lock threshold the driver holds (fraction of the dip "
                        "depth).")},
        {w.graphs->scan_widget,
         QStringLiteral("Scan: photodiode signal over one ramp; the green band is where the "
                        "lock engages.")},
        {w.graphs->series_widget,
         QStringLiteral("Signal and current since the lock began.")},
        {w.statusBar(),
         QStringLiteral("\"Driver not answering\" shows here and over the Lock button when the "
                        "driver stops replying: values turn grey, the controls wait, and the "
                        "window reconnects and reads the set points again by itself.")},
    };
}

}  // namespace

// Returns 0 when the pictures are saved and for --help and --version, 1 when the run or a save
// fails, and 2 for wrong arguments.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    // Each option is removed from `args` as it is read, wherever it stands. What remains is
    // positional: the address, the output file and the optional sample count. So the count of
    // arguments may be checked only after the last option is taken.
    QStringList args = app.arguments().mid(1);
    const bool juv = args.removeAll(QStringLiteral("--juv")) > 0;
    const std::optional<QString> wavemeter = take_wavemeter_option(args);
    if (const auto aliases = juvui::take_option_value(args, QStringLiteral("--visa-aliases")))
        visa::ResourceManager::set_run_alias_file(*aliases);
    const QString usage = QStringLiteral(
        "usage: kpx_app_screenshot [--size WxH] [--juv [--qnt ADDRESS] [--visa-aliases FILE]] "
        "[--annotated FILE.png] ADDRESS OUTPUT.png [SAMPLES]");
    if (args.contains(QStringLiteral("--help"))) {
        out << usage << Qt::endl;
        return 0;
    }
    if (args.contains(QStringLiteral("--version"))) {
        out << "kpx_app_screenshot " << APP_VER << Qt::endl;
        return 0;
    }
    const std::optional<QString> annotated =
        juvui::take_option_value(args, QStringLiteral("--annotated"));
    QSize size(1280, 720);
    if (const auto text = juvui::take_option_value(args, QStringLiteral("--size"))) {
        const auto parsed = parse_size(*text);
        if (!parsed) {
            err << "kpx_app_screenshot: --size wants WIDTHxHEIGHT, e.g. 1280x720" << Qt::endl;
            return 2;
        }
        size = *parsed;
    }
    if (args.size() < 2) {
        err << usage << Qt::endl;
        return 2;
    }
    // Text that is no number reads as 0, and the picture then waits for the lock alone.
    const int samples = args.size() > 2 ? args[2].toInt() : 40;
    // Discards log events; with no appender at all, log4cplus would print a complaint of its own
    // to stderr.
    log4cplus::Logger::getRoot().addAppender(
        log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    // Set before the window is built, because a default-constructed QSettings finds its store by
    // these two names.
    QCoreApplication::setOrganizationName(QStringLiteral("Juvitek"));
    QCoreApplication::setApplicationName(QStringLiteral("KPXApp"));

    try {
        auto device = std::make_shared<JUVDevice>(args[0], std::nullopt, 3.0);
        // Without --qnt the chooser gets "-", not an empty optional: choose_wavemeter then returns
        // at once, where it would otherwise read the setting and perhaps wait in a modal
        // discoverer. Without --juv the chooser is empty and a --qnt address has no effect.
        KPXApp window(device, juv, nullptr, false,
                      juv ? wavemeter_chooser(wavemeter.value_or(QStringLiteral("-")))
                          : WavemeterChooser());
        // Internal mode opens maximised; the picture shows the size asked for.
        window.setWindowState(Qt::WindowNoState);
        window.resize(size);
        // Any text other than exactly "Off" is taken as the sign that the driver has reported.
        if (!wait_for([&] { return window.btn_tec_on_off->text() != QLatin1String("Off"); },
                      5000)) {
            err << "no report from the driver" << Qt::endl;
            return 1;
        }
        // Clicked only when it does not read "ON", so an output that is already on is left as it
        // is.
        if (window.btn_tec_on_off->text() != QLatin1String("ON")) window.btn_tec_on_off->click();
        if (window.btn_current_on_off->text() != QLatin1String("ON"))
            window.btn_current_on_off->click();
        window.btn_lock->click();
        // Both conditions must hold in the same pass, and the 60 s cover locking and sampling
        // together. On a timeout the button's text tells the cases apart: "Locked" means that the
        // samples were still too few.
        const bool locked = wait_for(
            [&] {
                return window.btn_lock->text() == QLatin1String("Locked") &&
                       window.log.size() >= samples;
            },
            60000);
        if (!locked) {
            err << "the driver did not lock (button: " << window.btn_lock->text() << ")"
                << Qt::endl;
            return 1;
        }
        if (juv) {
            KPXFactorySettings* panel = window.factory_settings;
            const bool filled = wait_for(
                [&] {
                    const bool scan = !panel->eagle_eye_plot->raw_data->data()->isEmpty();
                    // A panel without a wavemeter box has no wavelength to wait for; otherwise the
                    // "(vac)" ending marks a reading as present.
                    const bool wavelength =
                        !panel->qnt_box ||
                        panel->qnt_box->frequency_THz->text().endsWith(QLatin1String("(vac)"));
                    return scan && wavelength;
                },
                20000);
            // Unlike a missing lock, this is only reported: the picture is still saved and the
            // exit code stays 0.
            if (!filled) err << "the factory panel is not filled; saving it as it is" << Qt::endl;
        }
        ui_sleep(0.3);  // let the queued replots draw
        const QPixmap shot = window.grab();
        // The format follows from the file name's suffix, so an unknown suffix fails here just as
        // an unwritable path does.
        if (!shot.save(args[1])) {
            err << "cannot write " << args[1] << Qt::endl;
            return 1;
        }
        // Drawn from the same grab, so both pictures show the same moment. With --juv the option
        // is accepted but no second picture is made.
        if (annotated && !juv) {
            if (!annotate(window, shot.toImage(), window_callouts(window)).save(*annotated)) {
                err << "cannot write " << *annotated << Qt::endl;
                return 1;
            }
            out << "Saved " << *annotated << Qt::endl;
        }
        out << "Saved " << args[1] << " (" << window.log.size() << " samples since the lock)"
            << Qt::endl;
        window.close();
    } catch (const std::exception& e) {
        // Reached, for instance, when the driver cannot be opened. The window, if it was built, is
        // already destroyed by then.
        err << "failed: " << e.what() << Qt::endl;
        return 1;
    }
    return 0;
}
