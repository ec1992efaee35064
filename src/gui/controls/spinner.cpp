#include "gui/controls/spinner.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QWheelEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStringList>
#include <algorithm>
#include <cstdlib>

#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "gui/toolkit/juvui_events.h"

// ---- DblSpinner ----

DblSpinner::DblSpinner(QWidget* parent, const SpinParams& params) : QDoubleSpinBox(parent) {
    DblSpinner::update_parameters(params);
    init_limiter();
}

DblSpinner::DblSpinner(QWidget* parent, NoParams) : QDoubleSpinBox(parent) {}

void DblSpinner::init_limiter() {
    setKeyboardTracking(false);
    setFocusPolicy(Qt::StrongFocus);  // no focus from the wheel
    limiter_.setSingleShot(true);
    limiter_.setInterval(LIMITER_MS);
    connect(&limiter_, &QTimer::timeout, this, &DblSpinner::activateSteps);
    // A change the operator made (typed, stepped) ends an earlier refusal; readings emit nothing.
    connect(this, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
            &DblSpinner::clear_refusal);
}

void DblSpinner::update_parameters(const SpinParams& p) {
    if (p.min_) setMinimum(*p.min_);
    if (p.max_) setMaximum(*p.max_);
    if (p.decimals_) setDecimals(*p.decimals_);
    if (p.step_) setSingleStep(*p.step_);
    if (p.units_) setSuffix(QStringLiteral(" ") + *p.units_);
    if (p.default_) setValue(*p.default_);
    if (p.readonly_ && *p.readonly_) setReadOnly(true);
}

void DblSpinner::stepBy(int steps) {
    if (limiter_.isActive()) {
        pending_steps_ += steps;
        return;
    }
    limiter_.start();
    QDoubleSpinBox::stepBy(steps);
}

void DblSpinner::activateSteps() {
    const int steps = pending_steps_;
    pending_steps_ = 0;
    if (steps != 0) QDoubleSpinBox::stepBy(steps);
}

std::optional<double> parse_set_point(const QString& text) {
    static const QRegularExpression form(QStringLiteral(R"(^[+-]?(\d+([.,]\d*)?|[.,]\d+)$)"));
    const QString t = text.trimmed();
    if (!form.match(t).hasMatch()) return std::nullopt;
    QString c_form = t;
    c_form.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double value = QLocale::c().toDouble(c_form, &ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

QString DblSpinner::number_part(const QString& text) const {
    QString number = text;
    if (!prefix().isEmpty() && number.startsWith(prefix())) number.remove(0, prefix().size());
    // The box keeps its suffix while the number is typed: a unit the operator types as well
    // stands before it ("12,5 mA mA").
    const QString unit_text = suffix().trimmed();
    number = number.trimmed();
    while (!unit_text.isEmpty() && number.endsWith(unit_text))
        number = number.chopped(unit_text.size()).trimmed();
    return number;
}

QValidator::State DblSpinner::validate(QString& text, int& pos) const {
    (void)pos;
    const auto value = parse_set_point(number_part(text));
    if (value && *value >= minimum() && *value <= maximum()) return QValidator::Acceptable;
    // Anything else stays as typed, so that Enter refuses it visibly rather than the box
    // swallowing keys or cutting the text into another value ("2500" is not "250").
    return QValidator::Intermediate;
}

double DblSpinner::valueFromText(const QString& text) const {
    return parse_set_point(number_part(text)).value_or(value());
}

void DblSpinner::fixup(QString& text) const {
    (void)text;
}

QString DblSpinner::entry_problem() const {
    const QString typed = number_part(lineEdit()->text());
    const QString units = suffix().trimmed();
    const auto entry = parse_set_point(typed);
    if (!entry)
        return QStringLiteral("\"%1\" refused: not a number; type digits with \".\" or \",\" as "
                              "the decimal mark")
            .arg(typed);
    if (*entry >= minimum() && *entry <= maximum()) return QString();
    return QStringLiteral("%1 %2 refused: out of range %3 to %4 %2")
        .arg(textFromValue(*entry), units, textFromValue(minimum()), textFromValue(maximum()))
        .simplified();
}

void DblSpinner::refuse_entry(const QString& why) {
    mark_refused(why);
    restore_value(value());  // the box shows its value again; no valueChanged
    Q_EMIT entry_refused(why);
}

void DblSpinner::mark_refused(const QString& why) {
    refused_ = true;
    setToolTip(why);
    update();
}

void DblSpinner::clear_refusal() {
    if (!refused_) return;
    refused_ = false;
    setToolTip(QString());
    update();
}

void DblSpinner::restore_value(double v) {
    const auto guard = blocked(this);
    setValue(v);
    lineEdit()->setText(textFromValue(value()) + suffix());
    if (hasFocus()) selectAll();
}

void DblSpinner::paintEvent(QPaintEvent* event) {
    QDoubleSpinBox::paintEvent(event);
    if (!refused_) return;
    QPainter painter(this);
    painter.setPen(QPen(QColor(0xff, 0x10, 0x00), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

void DblSpinner::wheelEvent(QWheelEvent* event) {
    if (!hasFocus()) {
        event->ignore();  // the surrounding widget scrolls instead
        return;
    }
    QDoubleSpinBox::wheelEvent(event);
}

void DblSpinner::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        const QString problem = entry_problem();
        if (!problem.isEmpty()) {
            refuse_entry(problem);
            event->accept();
            return;
        }
    }
    QDoubleSpinBox::keyPressEvent(event);
}

void DblSpinner::focusOutEvent(QFocusEvent* event) {
    if (enter_only_) {
        // Unconfirmed: the box shows its value again, and nothing is emitted.
        restore_value(value());
    } else if (const QString problem = entry_problem(); !problem.isEmpty()) {
        refuse_entry(problem);
    }
    QDoubleSpinBox::focusOutEvent(event);
}

void DblSpinner::setReading(double value) {
    if (hasFocus()) return;
    // Readings come with every report and seldom change: one that the box shows already is
    // not set again, as setting it repaints the box and whatever lies behind it.
    if (text() == prefix() + textFromValue(value) + suffix()) return;
    const auto guard = blocked(this);
    setValue(value);
}

void DblSpinner::setReading(const QString& value) {
    if (hasFocus()) return;
    const QString box_unit = unit();
    const double number = convert_measurement(value, box_unit);
    if (box_unit.isEmpty()) {
        // The conversion reads an empty unit as "no conversion"; a box without units must
        // still refuse a reading that carries one.
        const QStringList pieces = value.section(QLatin1Char(','), 0, 0).split(QLatin1Char(' '));
        if (pieces.size() > 1 && !pieces.at(1).isEmpty())
            throw AssertionError(QStringLiteral("Units mismatch"));
    }
    setReading(number);
}

// ---- IntSpinner ----

IntSpinner::IntSpinner(QWidget* parent, const SpinParams& params) : DblSpinner(parent, NoParams{}) {
    IntSpinner::update_parameters(params);
    // Set after the default value, so a default with a fraction is rounded to a whole number.
    setDecimals(0);
    init_limiter();
}

void IntSpinner::update_parameters(const SpinParams& params) {
    SpinParams without_decimals = params;
    without_decimals.decimals_.reset();
    DblSpinner::update_parameters(without_decimals);
}

// ---- HexSpinner ----

namespace {
const QString HEX_PREFIX = QStringLiteral("0x");
}

HexSpinner::HexSpinner(std::optional<int> max, const QString& format, QWidget* parent)
    : QSpinBox(parent), format_(format) {
    if (max) setRange(0, *max);
    validator_ = new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^(0x)?[0-9A-F]+$"),
                           QRegularExpression::CaseInsensitiveOption),
        this);
    lineEdit()->setValidator(validator_);
    setPrefix(HEX_PREFIX);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setKeyboardTracking(false);
}

QString HexSpinner::textFromValue(int value) const {
    return QString::asprintf(format_.toLatin1().constData(), value);
}

int HexSpinner::valueFromText(const QString& text) const {
    const QString t = text.trimmed();
    bool ok = false;
    int value = 0;
    if (t.startsWith(HEX_PREFIX, Qt::CaseInsensitive)) {
        value = t.mid(HEX_PREFIX.size()).toInt(&ok, 16);
    } else {
        value = t.toInt(&ok, 10);
        // Hex letters typed after the prefix was deleted: the box edits hexadecimal, so read
        // them as such rather than dropping the operator's entry.
        if (!ok) value = t.toInt(&ok, 16);
    }
    return ok ? value : this->value();
}

QValidator::State HexSpinner::validate(QString& text, int& pos) const {
    return validator_->validate(text, pos);
}

void HexSpinner::stepBy(int steps) {
    QLineEdit* edit = lineEdit();
    const QString text = edit->text();
    int start = edit->selectionStart();
    int length = edit->selectedText().size();
    int after = text.size() - length - start;  // characters right of the selection
    const int digits = text.size() - prefix().size();
    if (start == -1 || after > digits) {
        // Nothing selected, or the selection lies in the prefix: step the last digit.
        start = text.size() - 1;
        length = 1;
        after = 0;
    }
    qint64 delta = steps;
    for (int i = 0; i < after && std::llabs(delta) <= (qint64(1) << 40); ++i) delta *= 16;
    const qint64 target =
        std::clamp<qint64>(qint64(value()) + delta, qint64(minimum()), qint64(maximum()));
    setValue(static_cast<int>(target));
    edit->setSelection(start, length);
}
