// KPXApp: the operator's actions on the driver. The actions themselves, with their guards and
// messages, are KPXController's; the window shows their outcome on the buttons, the ramp label
// and the plots, and words what failed for the operator (the status bar for a refusal, else a
// box).
#include <QLabel>
#include <QStatusBar>
#include <vector>

#include "core/laser/kpx_controller.h"
#include "core/link/juvdevice.h"
#include "gui/controls/button.h"
#include "gui/controls/spinner.h"
#include "gui/toolkit/juvui.h"
#include "juvlog/log.h"
#include "kpx_app/action_messages.h"
#include "kpx_app/button_looks.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_graphs.h"

namespace {

// The logger is created on the first call rather than at program start, and the language
// guarantees that this happens once even if two threads call together.
const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("kpx_app.kpx_app_actions");
    return l;
}

// "%d": cut towards zero.
QString whole(double value) {
    // The cast drops the fraction instead of rounding: 12.9 gives "12" and -0.5 gives "0". The
    // value must be finite and fit a long long, otherwise the cast is undefined.
    return QString::number(static_cast<long long>(value));
}

// The window's widgets as the controller's view.
class WindowControls : public KPXControlView {
public:
    // Holds only a reference and writes straight to widgets, so it must be used on the window's
    // thread and not outlive the window. Both users build it on the stack for a single replay or
    // controller call.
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

// What an action shows, recorded on the owner's thread and replayed on the window's.
class RecordedView : public KPXControlView {
public:
    using Shown = std::function<void(KPXControlView&)>;
    // Each override stores a closure holding a copy of its argument, so a controller running on
    // the owner's thread touches no widget.
    void show_tec(bool on) override { add([on](KPXControlView& v) { v.show_tec(on); }); }
    void show_current(bool on) override {
        add([on](KPXControlView& v) { v.show_current(on); });
    }
    void show_span(bool on) override { add([on](KPXControlView& v) { v.show_span(on); }); }
    void show_ramp_amplitude(double mA) override {
        add([mA](KPXControlView& v) { v.show_ramp_amplitude(mA); });
    }
    void lock_requested() override { add([](KPXControlView& v) { v.lock_requested(); }); }
    // Replays in the order recorded, so the last call for a widget decides what it shows. The list
    // is not emptied: a second replay would show everything again.
    void replay(KPXControlView& view) const {
        for (const Shown& shown : shown_) shown(view);
    }

private:
    void add(Shown shown) { shown_.push_back(std::move(shown)); }
    std::vector<Shown> shown_;
};

// One action's result, handed from the owner's thread to the window's.
struct ActionResult {
    // The owner's job fills this in before it posts the result, and the window reads it only
    // afterwards, so no lock is needed. When the body threw, `error` is set and `outcome` keeps
    // its initial value.
    RecordedView view;
    ActionOutcome outcome;
    std::exception_ptr error;
};

}  // namespace

// The common path of the operator's actions: mark the control pending, run `body` on the owner's
// thread against a recording view, then return by a queued call that replays the view, reports an
// error or runs `after`. Call it on the window's thread, since it changes the pending set and the
// controls without a lock.
void KPXApp::act(QWidget* control, const QString& label, const QString& name, const QString& what,
                 ActionBody body, ActionAfter after) {
    if (shutting_down_ || !owner) return;
    if (link_lost_ || !polling_) {
        // Null and false because nothing has been counted yet. Passing the control would erase the
        // pending mark of an earlier action on it that is still waiting.
        action_dropped(nullptr, label, DeviceOwner::kNotAnswering, false);
        return;
    }
    if (control) pending_.insert(control);
    // Counts actions, whereas the pending set holds controls: an action without a control is
    // counted here but marks nothing.
    ++in_flight_;
    update_controls();
    // Shared because the job and the returning call both use the result after this function has
    // returned.
    auto result = std::make_shared<ActionResult>();
    KPXWorker* w = worker.get();
    // Carried out on the owner's thread; the result comes back queued.
    auto done = [this, control, name, what, result, after] {
        // The bookkeeping comes before the shutdown check, so the count still goes down while the
        // window closes; past that check widgets are touched.
        pending_.remove(control);
        --in_flight_;
        if (shutting_down_) return;
        WindowControls view(*this);
        // Done even when the body threw: what the controller had already shown before the failure
        // is still reflected on the buttons.
        result->view.replay(view);
        update_controls();
        if (result->error) {
            // A thrown error skips `after`, so code there may rely on the body having returned,
            // though its outcome can still be a refusal or a failure.
            show_action_failure(what, result->error, control);
            Q_EMIT action_finished(name);
            return;
        }
        // A refusal still shown is history once the driver has taken an action.
        if (result->outcome && statusBar()->currentMessage() == last_refusal_)
            statusBar()->clearMessage();
        if (after) {
            wrap_except(this, [&] { after(result->outcome); }, name)();
        }
        Q_EMIT action_finished(name);
    };
    // Exactly two ways back are handed over: the job itself, and a callback with the reason when
    // the job is dropped. The job uses a plain pointer to the worker, so the worker must outlive
    // queued jobs.
    owner->submit_action(
        [this, w, body, result, done](JUVDevice&) {
            KPXController ctl(*w, result->view);
            try {
                result->outcome = body(ctl);
            } catch (...) {
                // An exception cannot cross threads by itself; it is kept here and rethrown by
                // show_action_failure on the window's thread.
                result->error = std::current_exception();
            }
            // With the window as context object, the call runs in its thread's event loop, and Qt
            // discards it if the window is destroyed first.
            QMetaObject::invokeMethod(this, done, Qt::QueuedConnection);
        },
        [this, control, label](const QString& reason) {
            QMetaObject::invokeMethod(
                this, [this, control, label, reason] { action_dropped(control, label, reason, true); },
                Qt::QueuedConnection);
        });
}

void KPXApp::show_action_failure(const QString& what, std::exception_ptr error,
                                 QWidget* control) {
    // This default text stands when the exception is not a std::exception, since then there is
    // nothing for describe_failure to work on.
    ActionFailure failure{FailureKind::Other, QStringLiteral("Could not ") + what};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Could not ") + what, e);
        failure = describe_failure(what, e);
    } catch (...) {
        juvlog::error(logger(), QStringLiteral("Could not %1: unknown failure").arg(what));
    }
    switch (failure.kind) {
        case FailureKind::LinkLost:
            msgbox_link_lost(failure.text, this);
            break;
        case FailureKind::Refused:
            show_refusal(failure.text, control);
            break;
        case FailureKind::Other:
            // Escaped so that characters such as "<" in the failure's words are not taken for
            // markup.
            msgbox_critical(failure.text.toHtmlEscaped(), this);
            break;
    }
    update_controls();
}

// An outcome that is neither refused nor failed shows nothing. A failure carrying an exception is
// classified like a thrown one; one with only a message goes to the status bar, as in "Could not
// switch the ramp on: ...".
void KPXApp::show_outcome(const ActionOutcome& outcome, const QString& what,
                          const QString& locked_text, QWidget* control) {
    if (outcome.kind == ActionOutcome::Refused) {
        show_refusal(locked_text, control);
    } else if (outcome.kind == ActionOutcome::Failed) {
        if (outcome.error)
            show_action_failure(what, outcome.error, control);
        else
            show_refusal(QStringLiteral("Could not %1: %2").arg(what, outcome.message), control);
    }
}

void KPXApp::show_refusal(const QString& text, QWidget* control) {
    juvlog::warning(logger(), text);
    // Kept so that act can tell whether the status bar still shows this refusal, and clear only
    // that message after a later success.
    last_refusal_ = text;
    statusBar()->showMessage(text, REFUSAL_SHOWN_MS);
    // A set point box shows the value the driver holds again, marked until the next change.
    const auto restore = [&](DblSpinner* box, const char* key) {
        // Only the set point box that issued the action is restored; a button matches neither box
        // and gets just the status bar text.
        if (control != box) return;
        box->mark_refused(text);
        // The value comes from the worker's status values, without a new exchange. If the key is
        // absent the box is still marked but keeps its number.
        const QVariant in_force = worker->status_values().value(QLatin1String(key));
        if (in_force.isValid()) box->restore_value(in_force.toDouble());
    };
    restore(current, "ISET");
    restore(temperature, "TSET");
}

// Runs on the window's thread, either directly from act or queued from the owner. Only a submitted
// action was counted, so only then is the count lowered; otherwise it would drift below the real
// number.
void KPXApp::action_dropped(QWidget* control, const QString& label, const QString& reason,
                            bool submitted) {
    if (control) pending_.remove(control);
    if (submitted) --in_flight_;
    if (shutting_down_) return;
    last_not_sent_ = label + QStringLiteral(" not sent: ") + reason;
    juvlog::warning(logger(), last_not_sent_);
    action_state->setText(last_not_sent_);
    action_state->setVisible(true);
    update_controls();
    Q_EMIT action_not_sent(last_not_sent_);
}

namespace {

// "switch TEC on" while the button shows off, "... off" while it shows on.
QString switch_text(const QString& thing, const QPushButton* button) {
    // Goes by the button's text at the moment of the click: "ON" yields "switch TEC off". This
    // only words the messages; the toggle itself is left to the controller.
    const bool on = button->text() == QLatin1String("ON");
    return QStringLiteral("switch %1 %2").arg(thing, on ? QStringLiteral("off") : QStringLiteral("on"));
}

}  // namespace

void KPXApp::toggle_tec() {
    act(btn_tec_on_off, QStringLiteral("TEC"), QStringLiteral("toggle_tec"),
        switch_text(QStringLiteral("TEC"), btn_tec_on_off), [](KPXController& ctl) {
            ctl.toggle_tec();
            return ActionOutcome::done();
        });
}

void KPXApp::toggle_current() {
    act(btn_current_on_off, QStringLiteral("Current"), QStringLiteral("toggle_current"),
        switch_text(QStringLiteral("the current"), btn_current_on_off), [](KPXController& ctl) {
            ctl.toggle_current();
            return ActionOutcome::done();
        });
}

void KPXApp::toggle_ramp() {
    // Copied here, on the window's thread, so that the job does not read a member the window may
    // be changing.
    const double amplitude = default_ramp_amplitude;
    const QString what = switch_text(QStringLiteral("the ramp"), btn_ramp_on_off);
    act(btn_ramp_on_off, QStringLiteral("Ramp"), QStringLiteral("toggle_ramp"), what,
        [amplitude](KPXController& ctl) { return ctl.toggle_ramp(amplitude); },
        [this, what](const ActionOutcome& outcome) {
            show_outcome(outcome, what, kUnlockFirstRamp, btn_ramp_on_off);
        });
}

// Unlike toggle_ramp the target state is given, so the wording follows `on` and not the button's
// text.
void KPXApp::set_span(bool on) {
    const QString what = on ? QStringLiteral("switch the ramp on") : QStringLiteral("switch the ramp off");
    act(btn_ramp_on_off, QStringLiteral("Ramp"), QStringLiteral("set_span"), what,
        [on](KPXController& ctl) { return ctl.set_span(on); },
        [this, what](const ActionOutcome& outcome) {
            show_outcome(outcome, what, kUnlockFirstRamp, btn_ramp_on_off);
        });
}

// Works on the ramp's amplitude, while set_span works on its switch; both show as pending on the
// same button.
void KPXApp::set_ramp(bool on) {
    const double amplitude = default_ramp_amplitude;
    const QString what = on ? QStringLiteral("restore the ramp amplitude")
                            : QStringLiteral("zero the ramp amplitude");
    act(btn_ramp_on_off, QStringLiteral("Ramp"), QStringLiteral("set_ramp"), what,
        [on, amplitude](KPXController& ctl) { return ctl.set_ramp(on, amplitude); },
        [this, what](const ActionOutcome& outcome) {
            show_outcome(outcome, what, kUnlockFirstRamp, btn_ramp_on_off);
        });
}

void KPXApp::set_current(double current_mA) {
    // Rounding affects the message only: 120.456 reads "120.46 mA", but the controller gets the
    // full value.
    const QString what = QString::asprintf("set the current to %.2f mA", current_mA);
    act(current, QStringLiteral("Current set point"), QStringLiteral("set_current"), what,
        [current_mA](KPXController& ctl) { return ctl.set_current(current_mA); },
        [this, what](const ActionOutcome& outcome) {
            // Refused or failed: the box shows the set point in force again.
            show_outcome(outcome, what, kUnlockFirstCurrent, current);
        });
}

void KPXApp::set_temperature(double temperature_C) {
    // There is no `after` here because the body reports no refusal; a failure can only arrive as
    // an exception, which act handles with this control, so a refused value is restored in the
    // box.
    act(temperature, QStringLiteral("Temperature set point"), QStringLiteral("set_temperature"),
        QString::asprintf("set the temperature to %.2f °C", temperature_C), [temperature_C](KPXController& ctl) {
            ctl.set_temperature(temperature_C);
            return ActionOutcome::done();
        });
}

void KPXApp::set_lock() {
    // Internal mode restores the factory panel's amplitude.
    const double amplitude = lock_ramp_amplitude();
    act(btn_lock, QStringLiteral("Lock"), QStringLiteral("set_lock"), QStringLiteral("lock"),
        [amplitude](KPXController& ctl) { return ctl.set_lock(amplitude); },
        [this](const ActionOutcome& outcome) {
            if (outcome.kind == ActionOutcome::Refused)
                msgbox_info(this, outcome.message, outcome.message);
            else
                lock_watch_.operator_locked();
        });
}

void KPXApp::set_unlock() {
    act(btn_unlock, QStringLiteral("Unlock"), QStringLiteral("set_unlock"), QStringLiteral("unlock"),
        [](KPXController& ctl) {
            ctl.set_unlock();
            return ActionOutcome::done();
        },
        [this](const ActionOutcome&) {
            // Reached only when the unlock did not throw, so a failed unlock leaves the lock watch
            // and the plotted samples as they were.
            lock_watch_.operator_unlocked();
            // Reports queued before the driver saw the unlock still carry a lock code: they
            // must not bring the last lock's samples back.
            clear_old_lock(QStringLiteral("unlock"));
        });
}

void KPXApp::toggle_lock(bool lock) {
    if (lock) {
        set_lock();
    } else {
        set_unlock();
    }
}

void KPXApp::discard_unconfirmed_entries() {
    // A box with the focus keeps what was typed; unfocused, it shows the last reading again.
    for (DblSpinner* box : {current, temperature}) {
        if (!box) continue;
        // Held over both calls below, so that resetting the box is not taken for a new set point
        // from the operator.
        const auto guard = blocked(box);
        // The focus must go first: setting the value of a box that still has it would leave the
        // typed text in place.
        box->clearFocus();
        box->setValue(box->value());
    }
}

void KPXApp::clear_time_series() {
    graphs->clear_time_series();
}

// Static and given the device, so it touches no window state and can run on the owner's thread.
// The panel's readings stay absent; a caller that wants them adds them.
KPXApp::SetPoints KPXApp::read_set_points(JUVDevice& d) {
    const QString mA = QStringLiteral("mA");
    SetPoints p;
    p.iset = d.ask_val(QStringLiteral("CURRENT,ISET"), mA);
    p.tset = d.ask_val(QStringLiteral("TSET"), QStringLiteral("C"));
    p.temp = d.ask_val(QStringLiteral("TEC,TEMP"));
    p.thresh = d.ask_val(QStringLiteral("SLAVE,THRESH"));
    p.bias = d.ask_val(QStringLiteral("CURRENT,BIAS"), mA);
    return p;
}

// For use while the owner runs: it makes no exchange itself, and a ramp that needs restoring is
// submitted as an action.
void KPXApp::show_set_points(const SetPoints& p) {
    clear_time_series();
    current->setReading(p.iset);
    temperature->setReading(p.tset);
    tactual->setText(shortest_decimal(p.temp) + QStringLiteral(" °C"));
    setpoint->setText(QString::asprintf("%.2f a.u.", p.thresh));
    // The start's ramp rule; restoring a zeroed ramp is an exchange, so it is an action.
    if (p.bias > 1) {
        // A reading of 35 mA becomes the amplitude to restore later; 0.4, or exactly 1, counts as
        // zeroed and takes the other branch.
        default_ramp_amplitude = p.bias;
    } else {
        // Must precede set_ramp, which copies this member at once for its job.
        default_ramp_amplitude = DEFAULT_RAMP_AMPLITUDE;
        set_ramp(true);
    }
    // Shows the reading as it was, so 0.4 appears as "0 mA"; an amplitude shown by the restoring
    // action replaces it when that action comes back.
    ramp_amplitude->setText(whole(p.bias) + QStringLiteral(" mA"));
    if (p.panel) show_factory_panel(*p.panel);
}

// All readings are taken before the first widget changes, so an exchange that throws leaves the
// display untouched. Calling this once the owner runs would put two threads on the link.
void KPXApp::initial_query() {
    // Called before the owner starts: nobody else uses the link yet.
    SetPoints points = read_set_points(*dev);
    if (factory_settings) points.panel = read_factory_panel(*dev);
    clear_time_series();
    current->setReading(points.iset);
    temperature->setReading(points.tset);
    tactual->setText(shortest_decimal(points.temp) + QStringLiteral(" °C"));
    setpoint->setText(QString::asprintf("%.2f a.u.", points.thresh));
    // The controller runs on the window's thread here, so it can drive the widgets directly
    // without a recorded view.
    WindowControls view(*this);
    KPXController ctl(*worker, view);
    // The label below takes the amplitude the controller returns, not the raw reading.
    const double in_force = ctl.adopt_ramp_amplitude(points.bias, default_ramp_amplitude);
    ramp_amplitude->setText(whole(in_force) + QStringLiteral(" mA"));
    if (points.panel) show_factory_panel(*points.panel);
}
