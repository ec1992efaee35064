// KPXApp: the widgets of the main window.
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QVBoxLayout>

#include "core/link/juvdevice.h"
#include "gui/controls/GRMtools.h"
#include "gui/controls/button.h"
#include "gui/controls/icons.h"
#include "gui/controls/spinner.h"
#include "gui/toolkit/juvui.h"
#include "gui/toolkit/juvui_files.h"
#include "gui/windows/logui.h"
#include "kpx_app/app_info.h"
#include "kpx_app/button_looks.h"
#include "core/program/qt_handover_tsan.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_graphs.h"
#include "kpx_app/notice_bar.h"
#include "kpx_app/reading_holder.h"

namespace {

constexpr int LEFT_COLUMN_WIDTH = 331;
constexpr int EVENT_POLL_MS = 1000;

// An on/off button: its look follows the driver's state.
PushButton* small_button(const QString& text, QWidget* parent) {
    auto* button = new LookButton(text, parent);
    button->setFont(font_1());
    button->setFixedHeight(31);
    return button;
}

// Button is PushButton unless the caller names another type, as the lock button does with
// LookButton.
template <typename Button = PushButton>
Button* big_button(const QString& text, const QString& style, QWidget* parent) {
    auto* button = new Button(text, parent);
    QFont font = button->font();
    font.setPointSize(24);
    button->setFont(font);
    button->setStyleSheet(style);
    button->setFixedHeight(61);
    return button;
}

// The colour the style paints inside a group box over the window's background.
QColor group_interior(const QGroupBox* box) {
    // The style is made to paint a frame on a small image, and the pixel at (31, 31) is read, well
    // away from the border. The image starts in the window's colour because the style may paint
    // translucently or leave the middle untouched.
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(box->palette().color(QPalette::Window));
    QPainter painter(&image);
    QStyleOptionFrame option;
    option.initFrom(box);
    option.rect = image.rect();
    box->style()->drawPrimitive(QStyle::PE_FrameGroupBox, &option, &painter, box);
    // Painting has to be finished before the image is read.
    painter.end();
    return image.pixelColor(image.rect().center());
}

QGroupBox* group_box(const QString& title, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    box->setFont(font_1());
    return box;
}

}  // namespace

// Builds the window from top to bottom, then wires the controls. In juv mode the factory workers
// must exist already, because the panel and the status bar ask them about their instruments. The
// device must be there too: its information supplies the title and the first status label.
void KPXApp::init_gui() {
    // last() needs a non-empty list, so info() must have at least one entry by now.
    setWindowTitle(APP_TITLE + QStringLiteral(": ") + dev->info().last() +
                   (juv ? QStringLiteral(" - Internal Juvitek version") : QString()));
    {
        const QtPoolWorkUnchecked icon_conversion;  // Qt converts the large icon on its pool
        setWindowIcon(JUVIcon());
    }
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    resize(1280, 720);
    // Comes after resize(), so that a restored geometry is not overwritten by the default 1280 by
    // 720. In juv mode the default is kept.
    if (!juv) load_geometry(nullptr, this, QStringLiteral("KPXApp"));
    init_menus();

    auto* central = new QWidget(this);
    auto* columns = new QHBoxLayout(central);
    setCentralWidget(central);

    auto* left = new QWidget(central);
    left->setFixedWidth(LEFT_COLUMN_WIDTH);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(10);
    restart_notice = new NoticeBar(left);
    connect(restart_notice, &NoticeBar::action_requested, this, &KPXApp::restore_set_points);
    // Acknowledging the notice gives up the stored set points, so they can no longer be restored
    // from it.
    connect(restart_notice, &NoticeBar::acknowledged, this, [this] { restorable_.reset(); });
    left_layout->addWidget(restart_notice);
    left_layout->addWidget(build_settings_group());
    left_layout->addWidget(build_locking_group());
    left_layout->addWidget(build_data_logging_group());
    // The event log's backlog is asked for by the driver's owner: once at once, while the
    // window is still being built, then every second. The widget itself has no device and
    // never waits on the driver.
    events = new EventLogWidget(left, nullptr);
    connect(events, &EventLogWidget::gotEvent, this, &KPXApp::check_log_event);
    left_layout->addWidget(events);
    // The first timeout comes only after a full EVENT_POLL_MS, which is why the backlog is also
    // requested directly below.
    event_timer = new QTimer(this);
    connect(event_timer, &QTimer::timeout, this, &KPXApp::request_backlog);
    event_timer->start(EVENT_POLL_MS);
    request_backlog();
    columns->addWidget(left);

    auto* right = new QWidget(central);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    graphs = new KPXGraphs(juv, right);
    right_layout->addWidget(graphs->scan_widget, 2);
    right_layout->addWidget(graphs->series_widget, 2);
    // The layout is passed on so that the panel lands below the two graphs, in the same column.
    if (juv) build_factory_panel(right_layout);
    columns->addWidget(right);

    build_status_bar();
    // Done last, so that values given to the widgets while they are built send no command to the
    // driver.
    connect_controls();
}

// The grid has a name, a value and, where something can be switched, a button in each row. The
// buttons start as "Off" and do nothing until connect_controls() has run.
QWidget* KPXApp::build_settings_group() {
    auto* box = group_box(QStringLiteral("Settings"), this);
    auto* grid = new QGridLayout(box);

    tactual = new QLabel(box);
    temperature = new DblSpinner(
        box, SpinParams().min(15).max(45).decimals(2).step(1.0).units(QStringLiteral("°C")));
    btn_tec_on_off = small_button(QStringLiteral("Off"), box);
    grid->addWidget(new bigDialogLabel(QStringLiteral("T<sub>actual</sub>"), box), 0, 0);
    grid->addWidget(new ReadingHolder(tactual, box), 0, 1);
    grid->addWidget(new bigDialogLabel(QStringLiteral("T<sub>set</sub>"), box), 1, 0);
    grid->addWidget(temperature, 1, 1);
    grid->addWidget(btn_tec_on_off, 1, 2);

    current = new DblSpinner(
        box, SpinParams().min(0).max(2000).decimals(2).step(0.1).units(QStringLiteral("mA")));
    current->setFixedHeight(31);
    btn_current_on_off = small_button(QStringLiteral("Off"), box);
    grid->addWidget(new QLabel(QStringLiteral("Current"), box), 2, 0);
    grid->addWidget(current, 2, 1);
    grid->addWidget(btn_current_on_off, 2, 2);

    // The starting text is not a reading from the driver; like the set point's text below, it
    // stands until a report replaces it.
    ramp_amplitude = new QLabel(QStringLiteral("30 mA"), box);
    btn_ramp_on_off = small_button(QStringLiteral("Off"), box);
    grid->addWidget(new QLabel(QStringLiteral("Ramp"), box), 3, 0);
    grid->addWidget(new ReadingHolder(ramp_amplitude, box), 3, 1);
    grid->addWidget(btn_ramp_on_off, 3, 2);

    setpoint = new QLabel(QStringLiteral("0.98 a.u."), box);
    setpoint->setFixedHeight(31);
    grid->addWidget(new QLabel(QStringLiteral("Setpoint"), box), 4, 0);
    grid->addWidget(new ReadingHolder(setpoint, box), 4, 1);
    grid->addWidget(new QLabel(box), 4, 2);
    // The readings change with every report. Painted opaque in the colour the group shows
    // behind them, a new reading repaints its own label only: a transparent label would have
    // the group box, its frame and the boxes between the labels painted again each time.
    const QColor behind = group_interior(box);
    for (QLabel* reading : {tactual, ramp_amplitude, setpoint}) {
        // The palette is copied, changed in one role and set again, so the label's text colour and
        // other roles stay as they were.
        QPalette palette = reading->palette();
        palette.setColor(QPalette::Window, behind);
        reading->setPalette(palette);
        // Without this a child label does not fill its background, and the colour set above would
        // have no effect.
        reading->setAutoFillBackground(true);
    }
    return box;
}

QWidget* KPXApp::build_locking_group() {
    auto* box = group_box(QStringLiteral("Locking"), this);
    auto* layout = new QVBoxLayout(box);
    lock_link_state = new QLabel(QStringLiteral("Driver not answering"), box);
    lock_link_state->setStyleSheet(QStringLiteral("color: ") + TEXT_BAD +
                                   QStringLiteral("; font-weight: bold;"));
    lock_link_state->setAlignment(Qt::AlignCenter);
    lock_link_state->setWordWrap(true);
    // A hidden widget takes no room in the layout, so the lock buttons move down only while the
    // warning is shown.
    lock_link_state->setVisible(false);
    layout->addWidget(lock_link_state);
    btn_lock = big_button<LookButton>(QStringLiteral("Lock"), LOCK_TEXT_STYLE, box);
    btn_unlock = big_button(QStringLiteral("Unlock"), UNLOCK_TEXT_STYLE, box);
    layout->addWidget(btn_lock);
    layout->addWidget(btn_unlock);
    lock_notice = new NoticeBar(box);
    // Acknowledging is passed to lock_watch_, which keeps the state behind this notice; the bar
    // itself only shows it.
    connect(lock_notice, &NoticeBar::acknowledged, this, [this] { lock_watch_.acknowledge(); });
    layout->addWidget(lock_notice);
    return box;
}

// Labels are added from left to right: the driver, the factory instruments if there are any, then
// the link and action messages. Only the identity labels go into status_labels. The driver is
// asked directly, so this call waits for its answer.
void KPXApp::build_status_bar() {
    auto* label = new QLabel(dev->ask(QStringLiteral("INFO")).display(), this);
    label->setContentsMargins(10, 5, 10, 5);
    statusBar()->addWidget(label);
    status_labels << label;
    // The factory threads must not be running yet, since this asks their instruments from the
    // calling thread.
    if (juv) add_factory_status_labels();
    link_state = new QLabel(this);
    link_state->setContentsMargins(10, 5, 10, 5);
    link_state->setStyleSheet(QStringLiteral("color: ") + TEXT_BAD +
                              QStringLiteral("; font-weight: bold;"));
    // Hidden until there is something to tell, as is the action message below; the status bar
    // gives a hidden label no space.
    link_state->setVisible(false);
    statusBar()->addWidget(link_state);
    action_state = new QLabel(this);
    action_state->setContentsMargins(10, 5, 10, 5);
    action_state->setStyleSheet(QStringLiteral("color: ") + TEXT_BAD + QStringLiteral(";"));
    action_state->setVisible(false);
    statusBar()->addWidget(action_state);
}

// The buttons use clicked, which Qt does not emit when code changes a button's state, so showing
// the driver's state on them sends nothing back.
void KPXApp::connect_controls() {
    connect(btn_current_on_off, &QPushButton::clicked, this, &KPXApp::toggle_current);
    connect(btn_tec_on_off, &QPushButton::clicked, this, &KPXApp::toggle_tec);
    connect(btn_ramp_on_off, &QPushButton::clicked, this, &KPXApp::toggle_ramp);
    connect(btn_lock, &QPushButton::clicked, this, &KPXApp::set_lock);
    connect(btn_unlock, &QPushButton::clicked, this, &KPXApp::set_unlock);
    // A set point is sent only when confirmed with Enter: what the operator leaves unconfirmed
    // is never sent, not even when the box loses the focus.
    for (DblSpinner* box : {current, temperature}) box->set_enter_only(true);
    // valueChanged is also emitted when code calls setValue(). Code that shows a driver's value in
    // these boxes must keep the signal from firing, or the value goes back to the driver as a
    // command.
    connect(current, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &KPXApp::set_current);
    connect(temperature, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
            &KPXApp::set_temperature);
    // An entry out of range is refused by the box; the operator reads why in the status bar.
    for (DblSpinner* box : {current, temperature})
        connect(box, &DblSpinner::entry_refused, this,
                [this](const QString& why) { show_refusal(why, nullptr); });
}
