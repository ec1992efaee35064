/*
 * Builds the factory panel and turns its button clicks into work for the factory worker. The
 * constructor creates the boxes, sets them in scrolling columns beside the plot, then connects the
 * buttons. Requests to the worker go through to_factory, which queues them on the worker's thread,
 * so no click waits for a result. What the worker finds is shown by show_eagle_eye_data and
 * show_mode_progress, which only update widgets. The poller and the worker are held as plain
 * pointers that the panel never deletes, and either may be null.
 */
#include "kpx_app/kpx_factory_settings.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "core/factory/factory_worker.h"
#include "core/laser/kpx_worker.h"
#include "gui/controls/button.h"
#include "gui/controls/spinner.h"
#include "gui/toolkit/juvui_guard.h"
#include "gui/toolkit/juvui_msgbox.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    // Created on first use. That is safe from both threads that log here, since C++ guards the
    // initialisation of a local static.
    static const log4cplus::Logger l = juvlog::get("app.kpx_factory_settings");
    return l;
}

// An accepted empty box gives an empty string while Cancel gives nothing: start_series reports the
// first as an invalid list and drops the second silently.
std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt) {
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, QString(), &ok);
    if (!ok) return std::nullopt;
    return text;
}

// A column of settings boxes that scrolls on its own when the panel is lower than the column,
// so that the plots beside it keep the panel's visible height (and the wavelength stays in view).
QScrollArea* scrolling_column(std::initializer_list<QWidget*> boxes, QWidget* parent) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* box : boxes) layout->addWidget(box);
    // The stretch takes up spare height, so the boxes stay together at the top of a tall panel.
    layout->addStretch(1);
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    // The column was made without a parent; from here the scroll area owns and deletes it.
    scroll->setWidget(column);
    // As wide as the boxes and a scroll bar: they are never cut at the side.
    scroll->setMinimumWidth(column->minimumSizeHint().width() +
                            scroll->verticalScrollBar()->sizeHint().width());
    return scroll;
}

}  // namespace

// The comma only separates: "10, 20.5" gives 10 and 20.5, but "10,5" gives the two currents 10 and
// 5. A trailing or doubled comma leaves an empty part, which rejects the whole list. Order,
// duplicates, zero and negative values are kept as typed.
std::optional<QVector<double>> parse_start_currents(const QString& text) {
    if (text.trimmed().isEmpty()) return std::nullopt;
    QVector<double> currents;
    for (const QString& part : text.split(QLatin1Char(','))) {
        bool ok = false;
        const double value = part.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(value)) return std::nullopt;
        currents.append(value);
    }
    return currents;
}

KPXFactorySettings::KPXFactorySettings(KPXWorker* poller, FactoryWorker* factory,
                                       FactoryPanelHost host, bool got_qnt, QWidget* parent)
    : QWidget(parent), prompt_text(ask_text), poller_(poller), factory_(factory),
      host_(std::move(host)) {
    // The poller is asked for its device at every call, so the boxes do not hold on to one from
    // construction time. Without a poller they get null.
    const DeviceSource device = [poller] { return poller ? poller->dev() : nullptr; };
    gain_settings = new GainSettings(device, this);
    ramp_settings = new RampSettings(device, this);
    edge_position_settings = new EdgePositionSettings(device, this);
    eagle_eye_settings = new EagleEyeSettings(this);
    export_settings = new ExportSettings(this);
    eagle_eye_plot = new EagleEyePlot(this);

    members_ = new QHBoxLayout(this);
    // Below the graphs, whose own margins already set it apart: every pixel goes to the plots.
    members_->setContentsMargins(0, 0, 0, 0);
    members_->addWidget(scrolling_column({gain_settings, ramp_settings, edge_position_settings}, this));
    members_->addWidget(scrolling_column({eagle_eye_settings, export_settings}, this));
    // The plots share what the settings columns leave.
    members_->addWidget(eagle_eye_plot, 1);
    if (got_qnt) {
        qnt_box = new QNTLayoutBox(this);
        members_->addWidget(qnt_box, 1);
    }

    wire_eagle_eye();
    connect(export_settings->btn_export_span, &QPushButton::clicked, this,
            wrap_except(this, [this] {
                // The host may leave this function empty, and calling an empty std::function
                // throws.
                if (host_.export_span) host_.export_span();
            }, QStringLiteral("export_span")));
}

void KPXFactorySettings::wire_eagle_eye() {
    EagleEyeSettings* box = eagle_eye_settings;
    if (!factory_) {
        // Nothing to drive: the analyser controls stay visible but inert.
        for (QWidget* w : std::initializer_list<QWidget*>{box->ee_connected, box->btn_fit_data,
                                                          box->btn_measure_mode_width,
                                                          box->btn_measure_multiple_mode,
                                                          box->btn_abort_measurement})
            w->setEnabled(false);
        return;
    }
    // Uses clicked, not toggled: show_eagle_eye_data sets this box with setChecked, which emits
    // toggled but not clicked, so a state reported by the worker is not sent back to it as a new
    // request.
    connect(box->ee_connected, &QCheckBox::clicked, this, [this](bool checked) {
        to_factory([checked](FactoryWorker* f) { f->connect_eagle_eye(checked); });
    });
    connect(box->btn_fit_data, &QPushButton::clicked, this,
            [this] { to_factory([](FactoryWorker* f) { f->fit_eagle_eye_data(true); }); });
    connect(box->btn_measure_mode_width, &QPushButton::clicked, this,
            [this] { to_factory([](FactoryWorker* f) { f->queue_mode_measurement(); }); });
    connect(box->btn_measure_multiple_mode, &QPushButton::clicked, this,
            wrap_except(this, &KPXFactorySettings::start_series, QStringLiteral("start_series")));
    connect(box->btn_abort_measurement, &QPushButton::clicked, this,
            wrap_except(this, &KPXFactorySettings::abort_measurement,
                        QStringLiteral("abort_measurement")));
}

// Returns before the call has run, so the call must own what it uses and its errors cannot reach
// the caller.
void KPXFactorySettings::to_factory(std::function<void(FactoryWorker*)> call) {
    if (!factory_) return;
    // The worker may be destroyed while the call is waiting; the guarded pointer is then null.
    QPointer<FactoryWorker> worker(factory_);
    QMetaObject::invokeMethod(
        factory_,
        [worker, call = std::move(call)] {
            if (!worker) return;
            try {
                call(worker);
            } catch (const std::exception& e) {
                // The worker reports its own failures; anything else must not end its thread.
                juvlog::exception(logger(), QStringLiteral("Factory worker call failed"), e);
            }
        },
        Qt::QueuedConnection);
}

double KPXFactorySettings::default_ramp_amplitude() const {
    return ramp_settings->ramp_amp->value();
}

// Touches widgets, so it must run on the GUI thread.
void KPXFactorySettings::show_eagle_eye_data(const EagleEyeData& record) {
    eagle_eye_plot->show(record);
    eagle_eye_settings->ee_status->setChecked(record.ee_status);
    eagle_eye_settings->ee_connected->setChecked(record.ee_connected);
    eagle_eye_settings->show_lost(record.ee_lost);
}

void KPXFactorySettings::show_mode_progress(bool running, const QString& state) {
    eagle_eye_settings->show_progress(running, state);
}

void KPXFactorySettings::start_series() {
    const std::optional<QString> text =
        prompt_text(host_.window, QStringLiteral("Enter start currents"),
                    QStringLiteral("Enter a comma-separated list of currents (in mA) to measure the "
                                   "mode widths"));
    if (!text) return;
    const auto currents = parse_start_currents(*text);
    if (!currents) {
        juvlog::error(logger(), QStringLiteral("Invalid list of values: \"%1\"").arg(*text));
        msgbox_critical(QStringLiteral("Invalid list of values"), host_.window);
        return;
    }
    // Captured by value below, because the worker reads the list after this method has returned.
    const QVector<double> list = *currents;
    to_factory([list](FactoryWorker* f) { f->start_mode_series(list); });
}

// Queued like the other requests, so it takes its turn behind those sent earlier.
void KPXFactorySettings::abort_measurement() {
    to_factory([](FactoryWorker* f) { f->abort_mode_measurement(); });
}
