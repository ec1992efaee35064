// KPXApp: the operator's actions on the driver. The actions themselves, with their guards and
// messages, are KPXController's; the window guards each one (an error box on failure) and
// shows its outcome on the buttons, the ramp label and the plots.
#include <QLabel>

#include "core/laser/kpx_controller.h"
#include "core/link/juvdevice.h"
#include "gui/controls/button.h"
#include "gui/controls/spinner.h"
#include "gui/toolkit/juvui.h"
#include "juvlog/log.h"
#include "kpx_app/button_looks.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_graphs.h"

namespace {

// "%d": cut towards zero.
QString whole(double value) {
    return QString::number(static_cast<long long>(value));
}

// The window's widgets as the controller's view.
class WindowControls : public KPXControlView {
public:
    explicit WindowControls(KPXApp& app) : app_(app) {}
    void show_tec(bool on) override { set_onoff_look(app_.btn_tec_on_off, on); }
    void show_current(bool on) override { set_onoff_look(app_.btn_current_on_off, on); }
    void show_span(bool on) override { set_onoff_look(app_.btn_ramp_on_off, on); }
    void show_ramp_amplitude(double mA) override {
        app_.ramp_amplitude->setText(whole(mA) + QStringLiteral(" mA"));
    }
    void lock_requested() override { app_.graphs->clear_time_series(); }

private:
    KPXApp& app_;
};

// One action's controller over the window's poller and widgets.
struct Acting {
    explicit Acting(KPXApp& app) : view(app), ctl(*app.worker, view) {}
    WindowControls view;
    KPXController ctl;
};

}  // namespace

void KPXApp::toggle_tec() {
    wrap_except(
        this, [this] { Acting(*this).ctl.toggle_tec(); }, QStringLiteral("toggle_tec"))();
}

void KPXApp::toggle_current() {
    wrap_except(
        this, [this] { Acting(*this).ctl.toggle_current(); }, QStringLiteral("toggle_current"))();
}

void KPXApp::toggle_ramp() {
    wrap_except(
        this, [this] { Acting(*this).ctl.toggle_ramp(default_ramp_amplitude); },
        QStringLiteral("toggle_ramp"))();
}

void KPXApp::set_span(bool on) {
    wrap_except(
        this, [this, on] { Acting(*this).ctl.set_span(on); }, QStringLiteral("set_span"))();
}

void KPXApp::set_ramp(bool on) {
    wrap_except(
        this, [this, on] { Acting(*this).ctl.set_ramp(on, default_ramp_amplitude); },
        QStringLiteral("set_ramp"))();
}

void KPXApp::set_current(double current_mA) {
    wrap_except(
        this, [this, current_mA] { Acting(*this).ctl.set_current(current_mA); },
        QStringLiteral("set_current"))();
}

void KPXApp::set_temperature(double temperature_C) {
    wrap_except(
        this, [this, temperature_C] { Acting(*this).ctl.set_temperature(temperature_C); },
        QStringLiteral("set_temperature"))();
}

void KPXApp::set_lock() {
    wrap_except(
        this,
        [this] {
            // Internal mode restores the factory panel's amplitude.
            const ActionOutcome outcome = Acting(*this).ctl.set_lock(lock_ramp_amplitude());
            if (outcome.kind == ActionOutcome::Refused)
                msgbox_info(this, outcome.message, outcome.message);
        },
        QStringLiteral("set_lock"))();
}

void KPXApp::set_unlock() {
    wrap_except(
        this,
        [this] {
            Acting(*this).ctl.set_unlock();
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
    WindowControls view(*this);
    KPXController ctl(*worker, view);
    JUVDevice& d = ctl.driver();
    const QString mA = QStringLiteral("mA");
    clear_time_series();
    current->setReading(d.ask_val(QStringLiteral("CURRENT,ISET"), mA));
    temperature->setReading(d.ask_val(QStringLiteral("TSET"), QStringLiteral("C")));
    tactual->setText(shortest_decimal(d.ask_val(QStringLiteral("TEC,TEMP"))) +
                     QStringLiteral(" °C"));
    setpoint->setText(QString::asprintf("%.2f a.u.", d.ask_val(QStringLiteral("SLAVE,THRESH"))));

    const double amplitude = d.ask_val(QStringLiteral("CURRENT,BIAS"), mA);
    const double in_force = ctl.adopt_ramp_amplitude(amplitude, default_ramp_amplitude);
    ramp_amplitude->setText(whole(in_force) + QStringLiteral(" mA"));
    if (factory_settings) query_factory_panel(d);
}
