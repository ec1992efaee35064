/*
 * Builds the groups of controls on the factory panel and turns each change of a driver setting
 * into a text command. A spinner or checkbox signal formats its command, and FactoryBox::send then
 * runs it, either on the thread of the link's owner through the runner or directly on the device.
 * Exchanges carry copies of the values they need, because with a runner they execute later and on
 * another thread. Whatever has to reach a widget afterwards is queued back to the application
 * object behind a guarded pointer. Reads made in the constructors use the device directly, since a
 * runner can be set only once the box exists.
 */
#include "kpx_app/kpx_factory_settings_boxes.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <array>

#include "core/laser/kpx_common.h"
#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "gui/controls/button.h"
#include "gui/controls/spinner.h"
#include "gui/toolkit/juvui.h"
#include "gui/toolkit/juvui_guard.h"
#include "gui/toolkit/juvui_msgbox.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("app.kpx_factory_settings");
    return l;
}

constexpr int kSpinnerHeight = 31;
// Wide enough for "99.99" and its arrows; narrower boxes leave the plots their room.
constexpr int kSpinnerWidth = 80;
constexpr int kButtonHeight = 41;

// The parent owns the spinner through Qt, so the returned pointer is not for the caller to delete.
DblSpinner* spinner(QWidget* parent, const SpinParams& params) {
    auto* box = new DblSpinner(parent, params);
    box->setFixedSize(kSpinnerWidth, kSpinnerHeight);
    return box;
}

// The lock gains: two decimals, the double spin box's own range and step (0 to 99.99, 1).
DblSpinner* gain_spinner(QWidget* parent) {
    return spinner(parent, SpinParams().decimals(2));
}

// Fractions of the photodiode scan.
DblSpinner* fraction_spinner(QWidget* parent, double initial) {
    return spinner(parent,
                   SpinParams().decimals(2).step(0.01).min(0.5).max(0.999).default_value(initial));
}

// The driver takes edge positions anywhere in 0 to 1: the boxes show whatever it holds.
DblSpinner* edge_spinner(QWidget* parent) {
    return spinner(parent, SpinParams().decimals(2).step(0.01).min(0).max(1).default_value(0.5));
}

// Returns the same pointer with its concrete type, so a control can be created, sized and stored
// in its member in one expression.
template <class Button>
Button* tall(Button* button) {
    button->setFixedHeight(kButtonHeight);
    return button;
}

}  // namespace

// ---- FactoryBox -----------------------------------------------------------------------------

FactoryBox::FactoryBox(const QString& title, DeviceSource device, QWidget* parent)
    : QGroupBox(title, parent), device_(std::move(device)) {
    setFont(font_1());
}

// Asks the source at every call instead of keeping the device, so a reconnected or closed driver
// is noticed at the next command. An unset source counts as not connected, just like one that
// returns null. The shared pointer keeps the device alive for as long as the caller holds it.
std::shared_ptr<JUVDevice> FactoryBox::device() const {
    auto d = device_ ? device_() : nullptr;
    if (!d) throw AssertionError(QStringLiteral("Not connected"));
    return d;
}

// The two paths report failures differently. Without a runner the exchange has finished when this
// returns, and a shown failure is rethrown for the caller to handle, so slots that pass true are
// connected through wrap_except. With a runner this may return before the exchange has run, so
// nothing can be thrown to the caller and the error text travels back to the GUI thread instead.
void FactoryBox::send(const QString& what, bool shown,
                      const std::function<void(JUVDevice&)>& exchange) {
    if (!runner_) {
        try {
            // The temporary shared pointer lives until the end of this statement, so the device
            // cannot be destroyed during the exchange. A missing device throws inside the try and
            // is treated like a failed command.
            exchange(*device());
        } catch (const std::exception& e) {
            juvlog::exception(logger(), what, e);
            if (shown) throw;
        }
        return;
    }
    // The box may be deleted while the exchange is still waiting. The guarded pointer then becomes
    // null, where a plain `this` would dangle.
    QPointer<FactoryBox> self(this);
    // Everything is captured by value, because the references passed to send may be gone by the
    // time the runner calls this.
    runner_([self, what, shown, exchange](JUVDevice& d) {
        try {
            exchange(d);
        } catch (const std::exception& e) {
            juvlog::exception(logger(), what, e);
            if (!shown) return;
            const QString text = error_text(e);
            // Widgets may be used on the GUI thread only, so the message box is posted to the
            // application's event loop. The context is qApp, not the box, because the box may
            // already be gone; the pointer is tested once back on the GUI thread.
            QMetaObject::invokeMethod(
                qApp,
                [self, text] {
                    if (self) msgbox_critical(text, self, QStringLiteral("Error"));
                },
                Qt::QueuedConnection);
        }
    });
}

// Created at the first call, and constructing it with `this` installs it as the box's layout.
// Later calls must return the same one, as a widget accepts a single layout.
QFormLayout* FactoryBox::form() {
    if (!form_) {
        form_ = new QFormLayout(this);
        form_->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    return form_;
}

// ---- Gain settings ----------------------------------------------------------------------------

GainSettings::GainSettings(DeviceSource source, QWidget* parent)
    : FactoryBox(QStringLiteral("Gain settings"), std::move(source), parent) {
    Kp = gain_spinner(this);
    Ki = gain_spinner(this);
    step = gain_spinner(this);
    invert = new QCheckBox(QStringLiteral("Invert photodiode"), this);
    form()->addRow(QStringLiteral("Kp"), Kp);
    form()->addRow(QStringLiteral("Ki"), Ki);
    form()->addRow(QStringLiteral("Step"), step);
    form()->addRow(QString(), invert);

    // Each format serves twice: it produces the command, and its second comma-separated field
    // names the slot for wrap_except, "KP" for "SLAVE,KP,%.2f".
    const std::pair<DblSpinner*, const char*> gains[] = {
        {Kp, "SLAVE,KP,%.2f"}, {Ki, "SLAVE,KI,%.2f"}, {step, "SLAVE,STEP,%.2f"}};
    for (const auto& [box, format] : gains) {
        // A copy with a name of its own, since C++17 lambdas cannot capture a structured binding
        // and the slot outlives this loop.
        const QByteArray fmt(format);
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
                wrap_except(this, [this, fmt](double value) {
                    // Formatted before sending, so the exchange holds just the finished text: 1.5
                    // in the Kp box becomes "SLAVE,KP,1.50".
                    const QString command = QString::asprintf(fmt.constData(), value);
                    send(QStringLiteral("Setting a gain failed"), true,
                         [command](JUVDevice& d) { d.cmd(command); });
                }, QString::fromLatin1(fmt).section(QLatin1Char(','), 1, 1)));
    }

    try {
        // Only the exact replies "1" and "ON" tick the box; any other text leaves it clear. Being
        // unable to ask is logged and does not stop the box from being built.
        const QString reply = device()->ask(QStringLiteral("SLAVE,INVERT")).display().trimmed();
        // The state just read must not go back to the driver as a command. The signals are blocked
        // here, and the slot is connected after the read.
        const QSignalBlocker quiet(invert);
        invert->setChecked(reply == QLatin1String("1") || reply == QLatin1String("ON"));
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Reading the photodiode inversion failed"), e);
    }
    connect(invert, &QCheckBox::toggled, this,
            wrap_except(this, &GainSettings::send_invert, QStringLiteral("invert")));
}

void GainSettings::send_invert(bool checked) {
    const QString command = QStringLiteral("SLAVE,INVERT,%1").arg(checked ? 1 : 0);
    send(QStringLiteral("Setting the inversion failed"), true,
         [command](JUVDevice& d) { d.cmd(command); });
}

// ---- Ramp settings ----------------------------------------------------------------------------

RampSettings::RampSettings(DeviceSource source, QWidget* parent)
    : FactoryBox(QStringLiteral("Ramp settings"), std::move(source), parent) {
    // An integer spinner, yet its change is taken from the double signal of QDoubleSpinBox below,
    // which is why send_ramp receives a double.
    ramp_amp = new IntSpinner(this, SpinParams().min(0).max(99).default_value(DEFAULT_RAMP_AMPLITUDE));
    ramp_amp->setFixedSize(kSpinnerWidth, kSpinnerHeight);
    setpoint = fraction_spinner(this, 0.97);
    modulation = new QLabel(QStringLiteral("None"), this);
    form()->addRow(QStringLiteral("Ramp"), ramp_amp);
    form()->addRow(QStringLiteral("Setpoint"), setpoint);
    form()->addRow(QStringLiteral("Modulation"), modulation);

    // These slots need no wrap_except: they send with `shown` false, so a failed exchange is
    // logged inside send and not rethrown.
    connect(ramp_amp, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &RampSettings::send_ramp);
    connect(setpoint, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
            &RampSettings::send_setpoint);
}

// Sends two commands in one exchange, the amplitude first and then the span. If the amplitude is
// refused the span is not sent. A value of 20 gives "CURRENT,BIAS,20.000000 mA".
void RampSettings::send_ramp(double mA) {
    const QString command = QString::asprintf("CURRENT,BIAS,%f mA", mA);
    send(QStringLiteral("Setting the ramp amplitude failed"), false, [command](JUVDevice& d) {
        d.cmd(command);
        // Caught separately so that a refused span is logged under its own message and not as a
        // failed amplitude, which the driver has accepted by then.
        try {
            d.cmd(QStringLiteral("RAMP,SPAN,1.0"));
        } catch (const std::exception& e) {
            juvlog::exception(logger(), QStringLiteral("Restoring the span failed"), e);
        }
    });
}

void RampSettings::send_setpoint(double value) {
    const QString command = QString::asprintf("SLAVE,TH,%.2f", value);
    send(QStringLiteral("Setting the lock setpoint failed"), false,
         [command](JUVDevice& d) { d.cmd(command); });
}

// ---- Edge position settings -------------------------------------------------------------------

EdgePositionSettings::EdgePositionSettings(DeviceSource source, QWidget* parent)
    : FactoryBox(QStringLiteral("Edge position settings"), std::move(source), parent) {
    edge_pos_lb = edge_spinner(this);
    edge_pos_lock = edge_spinner(this);
    edge_pos_ub = edge_spinner(this);
    form()->addRow(QStringLiteral("Edge pos LB"), edge_pos_lb);
    form()->addRow(QStringLiteral("Edge pos lock"), edge_pos_lock);
    form()->addRow(QStringLiteral("Edge pos UB"), edge_pos_ub);

    try {
        const QString uc = this->device()->versions().value(QStringLiteral("UC"));
        // A driver that reports no UC version is treated as too old. If reading the versions
        // throws, supported_ keeps its initial false, so the box ends up disabled either way.
        supported_ = !uc.isEmpty() && check_version(MIN_FIRMWARE_VERSION, uc);
        if (!supported_)
            juvlog::info(logger(), QStringLiteral("Edge positions need firmware %1; the driver has %2")
                                       .arg(MIN_FIRMWARE_VERSION, uc.isEmpty() ? QStringLiteral("none") : uc));
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Reading the driver's firmware version failed"), e);
    }
    setEnabled(supported_);

    // Ties each spinner to its position in the driver's command. That order, lock first, differs
    // from the order of the rows on screen.
    const std::pair<DblSpinner*, EdgeField> boxes[] = {
        {edge_pos_lock, EdgeField::Lock}, {edge_pos_lb, EdgeField::Lower}, {edge_pos_ub, EdgeField::Upper}};
    for (const auto& [box, field] : boxes) {
        const EdgeField which = field;
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
                wrap_except(this, [this, which](double value) { send_edge_position(which, value); },
                            QStringLiteral("edge_position")));
    }
}

std::array<double, 3> EdgePositionSettings::parse_edges(const QString& reply) {
    const QStringList values = reply.simplified().split(QLatin1Char(' '));
    std::array<double, 3> edges{};
    bool ok = values.size() >= 3;
    // The loop condition tests ok, so the first field that is not a number ends the loop and a
    // later good field cannot hide it.
    for (int i = 0; ok && i < 3; ++i) edges[static_cast<size_t>(i)] = values[i].toDouble(&ok);
    if (!ok) throw ValueError(QStringLiteral("Invalid edge positions: ") + reply);
    return edges;
}

void EdgePositionSettings::setReading(const QString& reply) {
    // Parsed completely before any box is touched, so a malformed reply throws and leaves the
    // three readings as they were.
    const std::array<double, 3> edges = parse_edges(reply);
    edge_pos_lock->setReading(edges[0]);
    edge_pos_lb->setReading(edges[1]);
    edge_pos_ub->setReading(edges[2]);
}

void EdgePositionSettings::send_edge_position(EdgeField which, double value) {
    // Disabling the widget stops the operator but not a value set by code, which still emits
    // valueChanged; this keeps an unsupported driver from receiving the command.
    if (!supported_) return;
    // Only the edge the operator changed is new: the other two are what the driver holds
    // now, asked in the same turn on the link, never the boxes' possibly older readings.
    QPointer<EdgePositionSettings> self(this);
    send(QStringLiteral("Setting the edge positions failed"), false, [self, which, value](JUVDevice& d) {
        std::array<double, 3> edges = parse_edges(d.ask(QStringLiteral("SLAVE,EDGEPOS")).display());
        // The enum value is the index into the reply. If the driver holds 0.50 0.40 0.60 and Lower
        // changes to 0.35, the command is "SLAVE,EDGEPOS,0.50,0.35,0.60".
        edges[static_cast<size_t>(which)] = value;
        // The text shown afterwards is what was sent, in the reply's own layout so that setReading
        // can parse it; the driver is not asked again. If the question, the parsing or the command
        // throws, this update is never queued and the boxes stay as they are.
        const QString held = QString::asprintf("%.2f %.2f %.2f", edges[0], edges[1], edges[2]);
        d.cmd(QString::asprintf("SLAVE,EDGEPOS,%.2f,%.2f,%.2f", edges[0], edges[1], edges[2]));
        QMetaObject::invokeMethod(
            qApp,
            [self, held] {
                if (self) self->setReading(held);
            },
            Qt::QueuedConnection);
    });
}

// ---- EagleEye and export ----------------------------------------------------------------------

EagleEyeSettings::EagleEyeSettings(QWidget* parent)
    : QGroupBox(QStringLiteral("Eagle Eye Settings"), parent) {
    setFont(font_1());
    auto* layout = new QVBoxLayout(this);
    ee_status = new LEDIndicator(this);
    // Lit by the window only, never by a click (the lamp draws the same when disabled).
    ee_status->setEnabled(false);
    ee_connected = tall(new QCheckBox(QStringLiteral("EagleEye"), this));
    btn_fit_data = tall(new PushButton(QStringLiteral("Fit data"), this));
    btn_measure_mode_width = tall(new PushButton(QStringLiteral("Measure mode width"), this));
    btn_measure_multiple_mode = tall(new PushButton(QStringLiteral("Measure multiple mode"), this));
    btn_abort_measurement = tall(new PushButton(QStringLiteral("Abort EE measurement"), this));
    measurement_state = new QLabel(QStringLiteral("Idle"), this);
    measurement_state->setWordWrap(true);
    // Plain text keeps a state message containing angle brackets from being interpreted as markup.
    measurement_state->setTextFormat(Qt::PlainText);
    ee_state = new QLabel(QStringLiteral("Not answering, reconnecting"), this);
    ee_state->setWordWrap(true);
    ee_state->setStyleSheet(QStringLiteral("color: %1").arg(COLOR_BAD));
    // Hidden until show_lost reports a loss; its text is fixed, so only the visibility changes.
    ee_state->setVisible(false);
    layout->addWidget(ee_status);
    // The order of this list is the order on screen, from top to bottom below the lamp.
    for (QWidget* w : std::initializer_list<QWidget*>{ee_connected, ee_state, btn_fit_data,
                                                      btn_measure_mode_width, btn_measure_multiple_mode,
                                                      btn_abort_measurement, measurement_state})
        layout->addWidget(w);
}

// Both Measure buttons are locked together, so neither can start a second measurement during the
// first. The Fit button is left alone.
void EagleEyeSettings::show_progress(bool running, const QString& state) {
    measurement_state->setText(state);
    btn_measure_mode_width->setEnabled(!running);
    btn_measure_multiple_mode->setEnabled(!running);
    btn_abort_measurement->setEnabled(true);
}

void EagleEyeSettings::show_lost(bool lost) { ee_state->setVisible(lost); }

ExportSettings::ExportSettings(QWidget* parent) : QGroupBox(QStringLiteral("Export"), parent) {
    setFont(font_1());
    auto* layout = new QVBoxLayout(this);
    btn_export_span = tall(new PushButton(QStringLiteral("Export span"), this));
    btn_long_term_logger = tall(new PushButton(QStringLiteral("Long-term logger"), this));
    btn_long_term_logger->setEnabled(false);
    layout->addWidget(btn_export_span);
    layout->addWidget(btn_long_term_logger);
}
