#pragma once
// Numeric entry boxes for device set points. Stepping is rate-limited so that a held arrow key
// or a turned wheel does not flood the device; readings from the device enter through
// setReading, which never emits, so a reading is never sent back as a new set point.
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QString>
#include <QTimer>
#include <optional>

// Reads a set point as typed: an optional sign, digits, and at most one decimal mark, "." or ","
// (so "12,5" is 12.5, never 125). Group separators, exponents and anything else give nothing.
std::optional<double> parse_set_point(const QString& text);

// Parameters of a spinner; each one not given leaves its property unchanged.
//   new DblSpinner(parent, SpinParams().min(0).max(150).decimals(2).step(0.1).units("mA"));
class SpinParams {
public:
    SpinParams& min(double v) {
        min_ = v;
        return *this;
    }
    SpinParams& max(double v) {
        max_ = v;
        return *this;
    }
    SpinParams& decimals(int v) {
        decimals_ = v;
        return *this;
    }  // ignored by IntSpinner
    SpinParams& step(double v) {
        step_ = v;
        return *this;
    }
    SpinParams& units(const QString& v) {
        units_ = v;
        return *this;
    }
    SpinParams& default_value(double v) {
        default_ = v;
        return *this;
    }
    SpinParams& readonly(bool v) {
        readonly_ = v;
        return *this;
    }

    std::optional<double> min_;
    std::optional<double> max_;
    std::optional<int> decimals_;
    std::optional<double> step_;
    std::optional<QString> units_;
    std::optional<double> default_;
    std::optional<bool> readonly_;
};

class DblSpinner : public QDoubleSpinBox {
    Q_OBJECT
public:
    static constexpr int LIMITER_MS = 250;

    explicit DblSpinner(QWidget* parent = nullptr, const SpinParams& params = SpinParams());

    // Applies min, max, decimals, step, units (suffix " " + units), default value and
    // read-only, in this order. read-only false never makes the box writable again.
    virtual void update_parameters(const SpinParams& params);

    // The unit used for conversions: the suffix without surrounding blanks.
    QString unit() const { return suffix().trimmed(); }

    // Rate-limited: the first request of a burst is applied at once, the rest are summed and
    // applied when the limiter expires.
    void stepBy(int steps) override;

    int pending_steps() const { return pending_steps_; }

    // With `on` a typed entry counts only when confirmed with Enter (or stepped): losing the
    // focus discards it and the box shows its value again.
    void set_enter_only(bool on) { enter_only_ = on; }

    // Entries beyond the range, or that are no number, may be typed (never cut to another
    // value) and are refused on Enter or focus loss: the box keeps its value, gets a red
    // border and says why.
    QValidator::State validate(QString& text, int& pos) const override;
    double valueFromText(const QString& text) const override;
    // Qt's fixup drops group separators, which would turn "12,5" into 125: nothing is fixed up.
    void fixup(QString& text) const override;

    // A refusal from elsewhere (the device): red border and `why` as the tool tip, until the
    // next change the operator makes.
    void mark_refused(const QString& why);
    bool refused() const { return refused_; }
    // Shows `value` even while the box has the focus (a refused entry is replaced by the value
    // in force); emits nothing.
    void restore_value(double value);

Q_SIGNALS:
    // An entry was refused; the text tells the operator why.
    void entry_refused(const QString& why);

public Q_SLOTS:
    // Shows a device reading; dropped while the box has the keyboard focus; emits nothing.
    void setReading(double value);
    // A reading as the device sends it ("1.5 A", "25.03 C,..."), converted into the box's unit.
    // Throws "Units mismatch" when the units do not fit.
    void setReading(const QString& value);
    void activateSteps();

protected:
    // The wheel steps the value only while the box has the keyboard focus; otherwise it
    // scrolls what is around it.
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    // The refusal's border is painted over the box, so that the arrows keep their style.
    void paintEvent(QPaintEvent* event) override;

    // Construction for subclasses that apply their own parameters first.
    struct NoParams {};
    DblSpinner(QWidget* parent, NoParams);
    void init_limiter();

private:
    // Why the typed text cannot be taken (no number, or out of range); empty when it can.
    QString entry_problem() const;
    // `text` without prefix, suffix (also without its blank) and surrounding blanks.
    QString number_part(const QString& text) const;
    void refuse_entry(const QString& why);
    void clear_refusal();

    QTimer limiter_;
    int pending_steps_ = 0;
    bool refused_ = false;
    bool enter_only_ = false;
};

// A DblSpinner with no decimals: values are doubles shown as whole numbers.
class IntSpinner : public DblSpinner {
    Q_OBJECT
public:
    explicit IntSpinner(QWidget* parent = nullptr, const SpinParams& params = SpinParams());
    // As DblSpinner's, with the decimals left at 0.
    void update_parameters(const SpinParams& params) override;
};

// An integer box shown and edited in hexadecimal ("0x1A2B") that steps the digit under the
// selection (the last digit when nothing is selected).
class HexSpinner : public QSpinBox {
    Q_OBJECT
public:
    explicit HexSpinner(std::optional<int> max = std::nullopt,
                        const QString& format = QStringLiteral("%X"), QWidget* parent = nullptr);

    QString textFromValue(int value) const override;
    // "0x" (any case) and hex digits in base 16, plain digits in base 10; a text of hex digits
    // without the prefix that is not a decimal number is read in base 16 as well.
    int valueFromText(const QString& text) const override;
    QValidator::State validate(QString& text, int& pos) const override;
    void stepBy(int steps) override;

private:
    QString format_;
    QValidator* validator_;
};
