// KPXApp: the operator's actions on the driver. Each talks to the driver directly from the GUI
// thread, one exchange at a time, through the connection the poller also uses.
#include <QLabel>

#include "juvlog/log.h"
#include "juvui/controls/button.h"
#include "juvui/controls/spinner.h"
#include "juvui/juvdevice.h"
#include "juvui/juvui.h"
#include "kpx_app/button_looks.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_graphs.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("kpx_app.kpx_app_actions");
    return l;
}

// "%d": cut towards zero.
QString whole(double value) {
    return QString::number(static_cast<long long>(value));
}

// The poller's device: absent once the window has closed the link.
JUVDevice& driver_of(const KPXWorker& worker) {
    const auto device = worker.dev();
    if (!device) throw AssertionError(QStringLiteral("Not connected"));
    return *device;  // the window keeps the same object alive
}

QString text_of(const Reply& reply) {
    return reply.display();
}

}  // namespace

void KPXApp::toggle_tec() {
    wrap_except(
        this,
        [this] {
            JUVDevice& d = driver_of(*worker);
            if (text_of(d.ask(QStringLiteral("TEC,ONOFF"))) == QLatin1String("ON")) {
                d.cmd(QStringLiteral("TEC,OFF"));
                set_onoff_look(btn_tec_on_off, false);
            } else {
                d.cmd(QStringLiteral("TEC,ON"));
                set_onoff_look(btn_tec_on_off, true);
            }
        },
        QStringLiteral("toggle_tec"))();
}

void KPXApp::toggle_current() {
    wrap_except(
        this,
        [this] {
            JUVDevice& d = driver_of(*worker);
            if (text_of(d.ask(QStringLiteral("CURRENT,ONOFF"))) == QLatin1String("ON")) {
                d.cmd(QStringLiteral("CURRENT,OFF"));
                set_onoff_look(btn_current_on_off, false);
            } else {
                d.cmd(QStringLiteral("CURRENT,ON"));
                set_onoff_look(btn_current_on_off, true);
            }
        },
        QStringLiteral("toggle_current"))();
}

void KPXApp::toggle_ramp() {
    wrap_except(
        this,
        [this] {
            const double span = driver_of(*worker).ask_val(QStringLiteral("RAMP,SPAN"));
            if (span >= 0.1) {
                set_span(false);
            } else {
                set_ramp(true);
                set_span(true);
            }
        },
        QStringLiteral("toggle_ramp"))();
}

void KPXApp::set_span(bool on) {
    wrap_except(
        this, [this, on] { apply_span(on); }, QStringLiteral("set_span"))();
}

void KPXApp::apply_span(bool on) {
    if (worker->locked) {
        juvlog::info(logger(), QStringLiteral("Cannot adjust span while being locked!"));
        return;
    }
    try {
        JUVDevice& d = driver_of(*worker);
        if (on) {
            d.cmd(QStringLiteral("CURRENT,MOD,N"));
            d.cmd(QStringLiteral("RAMP,SPAN,1.0"));
        } else {
            d.cmd(QStringLiteral("RAMP,SPAN,0.0"));
        }
        set_onoff_look(btn_ramp_on_off, on);
    } catch (const std::exception& e) {
        juvlog::error(logger(), QStringLiteral("Setting span failed. Likely due to being locked."));
        juvlog::debug(logger(), error_text(e));
    }
}

void KPXApp::set_ramp(bool on) {
    wrap_except(
        this, [this, on] { apply_ramp(on); }, QStringLiteral("set_ramp"))();
}

bool KPXApp::apply_ramp(bool on) {
    if (worker->locked) {
        juvlog::info(logger(), QStringLiteral("Cannot adjust ramp while being locked!"));
        return false;
    }
    try {
        if (on) {
            restore_ramp_amplitude(default_ramp_amplitude);
        } else {
            driver_of(*worker).cmd(QStringLiteral("CURRENT,BIAS,0 mA"));
            ramp_amplitude->setText(QStringLiteral("0 mA"));
        }
        return true;
    } catch (const std::exception& e) {
        juvlog::error(logger(), QStringLiteral("Setting ramp failed. Likely due to being locked."));
        juvlog::debug(logger(), error_text(e));
        return false;
    }
}

void KPXApp::restore_ramp_amplitude(double amplitude) {
    juvlog::info(
        logger(),
        QStringLiteral("Warning: Ramp amplitude was 0. Reset to %1").arg(whole(amplitude)));
    driver_of(*worker).cmd(QStringLiteral("CURRENT,BIAS,%1 mA").arg(whole(amplitude)));
    ramp_amplitude->setText(whole(amplitude) + QStringLiteral(" mA"));
}

void KPXApp::set_current(double current_mA) {
    wrap_except(
        this,
        [this, current_mA] {
            if (worker->locked) {
                juvlog::info(logger(), QStringLiteral("Cannot adjust current while being locked!"));
                return;
            }
            try {
                driver_of(*worker).cmd(QString::asprintf("ISET,%f mA", current_mA));
            } catch (const std::exception&) {
                // Ignored: the next report shows the set point the driver holds.
            }
        },
        QStringLiteral("set_current"))();
}

void KPXApp::set_temperature(double temperature_C) {
    wrap_except(
        this,
        [this, temperature_C] {
            driver_of(*worker).cmd(QString::asprintf("TSET,%f", temperature_C));
        },
        QStringLiteral("set_temperature"))();
}

void KPXApp::set_lock() {
    wrap_except(
        this,
        [this] {
            if (worker->locked) {
                msgbox_info(this, QStringLiteral("Lock already engaged"),
                            QStringLiteral("Lock already engaged"));
                return;
            }
            JUVDevice& d = driver_of(*worker);
            if (text_of(d.ask(QStringLiteral("CURRENT"))) == QLatin1String("OFF"))
                throw std::runtime_error("Laser is off!");
            juvlog::info(logger(), QStringLiteral("Engaging lock"));
            // A zeroed ramp gives the lock nothing to find the edge with: restore it first.
            if (d.ask_val(QStringLiteral("CURRENT,BIAS"), QStringLiteral("mA")) == 0)
                restore_ramp_amplitude(lock_ramp_amplitude());
            clear_time_series();
            d.cmd(QStringLiteral("SLAVE,LOCK"));
        },
        QStringLiteral("set_lock"))();
}

void KPXApp::set_unlock() {
    wrap_except(
        this,
        [this] {
            driver_of(*worker).cmd(QStringLiteral("SLAVE,UNLOCK"));
            // Reports queued before the driver saw the unlock still carry a lock code: they
            // must not bring the last lock's samples back. What is pending goes to the file.
            flush_pending_samples(QStringLiteral("unlock"));
            log.reset();
            series_stopped_ = true;
            graphs->clear_time_series();
            graphs->hide_pd_marks();
            graphs->hide_current_start_line();
        },
        QStringLiteral("set_unlock"))();
}

void KPXApp::toggle_lock(bool lock) {
    if (lock) {
        set_lock();
    } else {
        set_unlock();
    }
}

void KPXApp::clear_time_series() {
    graphs->clear_time_series();
}

void KPXApp::initial_query() {
    JUVDevice& d = driver_of(*worker);
    const QString mA = QStringLiteral("mA");
    clear_time_series();
    current->setReading(d.ask_val(QStringLiteral("CURRENT,ISET"), mA));
    temperature->setReading(d.ask_val(QStringLiteral("TSET"), QStringLiteral("C")));
    tactual->setText(shortest_decimal(d.ask_val(QStringLiteral("TEC,TEMP"))) +
                     QStringLiteral(" °C"));
    setpoint->setText(QString::asprintf("%.2f a.u.", d.ask_val(QStringLiteral("SLAVE,THRESH"))));

    const double amplitude = d.ask_val(QStringLiteral("CURRENT,BIAS"), mA);
    double in_force = amplitude;
    if (amplitude > 1) {
        default_ramp_amplitude = amplitude;
    } else {
        default_ramp_amplitude = DEFAULT_RAMP_AMPLITUDE;
        const auto restored = wrap_except(
            this, [this] { return apply_ramp(true); }, QStringLiteral("set_ramp"))();
        if (restored.value_or(false)) in_force = default_ramp_amplitude;
    }
    ramp_amplitude->setText(whole(in_force) + QStringLiteral(" mA"));
    if (factory_settings) query_factory_panel(d);
}
