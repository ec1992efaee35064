// Value spinners: rate-limited stepping from real key and wheel events, readings that never
// emit and yield to the operator's editing, unit conversion, and hexadecimal digit stepping.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include "core/link/errors.h"
#include "gui/controls/spinner.h"
#include "paint_counter.h"

namespace {

// Posts nothing: sendEvent delivers the event on the spot, so the widget has handled it when this
// returns. One notch is 120 units of angle delta, Qt's measure for one wheel click, so -1 gives
// -120, a turn downwards.
void wheel(QWidget* w, int notches) {
    const QPointF pos(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent event(pos, w->mapToGlobal(pos.toPoint()), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &event);
}

// Waits until the spy has `n` emissions (the limiter is a real 250 ms timer).
bool wait_for(QSignalSpy& spy, int n) {
    // The count is tested before each wait, so an emission that has already come costs no time.
    // Each wait runs the event loop, which the limiter's timer needs, and 20 rounds of 200 ms give
    // up after about 4 s.
    for (int i = 0; i < 20 && spy.count() < n; ++i) spy.wait(200);
    return spy.count() >= n;
}

// The first step is applied at once, 0 to 0.1, and starts the limiter. The other nine only raise
// the pending count, and the expiry applies them as one change: 0.1 + 9 x 0.1 = 1.0.
TEST(DblSpinner, BurstOfKeyStepsGivesTwoValues) {
    DblSpinner box(nullptr, SpinParams().max(100).decimals(2).step(0.1));
    QSignalSpy spy(&box, qOverload<double>(&QDoubleSpinBox::valueChanged));
    // Events are not processed between the clicks, so all ten fall inside one limiter window.
    for (int i = 0; i < 10; ++i) QTest::keyClick(&box, Qt::Key_Up);
    // An assertion, because at(0) below would index past the end of an empty spy.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_DOUBLE_EQ(spy.at(0).at(0).toDouble(), 0.1);
    EXPECT_EQ(box.pending_steps(), 9);

    ASSERT_TRUE(wait_for(spy, 2));
    EXPECT_DOUBLE_EQ(spy.at(1).at(0).toDouble(), 1.0);
    EXPECT_EQ(box.pending_steps(), 0);
    // The limiter is not restarted by its own expiry: the next step is applied at once.
    QTest::keyClick(&box, Qt::Key_Down);
    ASSERT_EQ(spy.count(), 3);
    EXPECT_DOUBLE_EQ(spy.at(2).at(0).toDouble(), 0.9);
    // 400 ms outlasts the 250 ms window, so a second emission at its expiry would be caught.
    ASSERT_FALSE(spy.wait(400));  // a lone step leaves nothing pending
}

// Shows `box` in an active window and gives it the keyboard focus.
void focus(QWidget* box) {
    // The order matters: a widget gets the keyboard focus only in the active window, so the window
    // is shown and activated before setFocus. A failed assertion returns from this helper only,
    // and the calling test runs on.
    box->window()->show();
    QApplication::setActiveWindow(box->window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(box->window()));
    box->setFocus();
    ASSERT_TRUE(box->hasFocus());
}

// The first notch goes through at once, 1 to 1.5. The later ones are summed with their signs, 1 +
// 3 - 1 = 3 steps, and clamping is done on the result, so the four events give two emissions.
TEST(DblSpinner, WheelStepsAreLimitedAndClampedToTheRange) {
    DblSpinner box(nullptr, SpinParams().min(0).max(2).step(0.5).default_value(1));
    box.resize(100, 30);
    focus(&box);
    QSignalSpy spy(&box, qOverload<double>(&QDoubleSpinBox::valueChanged));
    wheel(&box, 1);
    wheel(&box, 1);
    wheel(&box, 3);
    wheel(&box, -1);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_DOUBLE_EQ(box.value(), 1.5);
    ASSERT_TRUE(wait_for(spy, 2));
    EXPECT_DOUBLE_EQ(box.value(), 2.0);  // 1.5 + 3 x 0.5 clamped to the maximum
    EXPECT_EQ(spy.count(), 2);
}

// A wheel turned over an unfocused current box changed the laser current.
TEST(DblSpinner, WheelWithoutFocusChangesNothing) {
    // The window is never shown, so the box in it cannot hold the focus.
    QWidget window;
    auto* box = new DblSpinner(&window, SpinParams().max(100).step(1).default_value(5));
    box->resize(100, 30);
    // StrongFocus takes the focus by Tab and by click but not by wheel. With WheelFocus, turning
    // the wheel over the box would itself give it the focus.
    EXPECT_EQ(box->focusPolicy(), Qt::StrongFocus);
    QSignalSpy spy(box, qOverload<double>(&QDoubleSpinBox::valueChanged));
    wheel(box, 2);
    // Longer than the limiter's window, so a step that was held back rather than ignored would
    // show up too.
    QTest::qWait(300);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_DOUBLE_EQ(box->value(), 5);
}

// "2500" in a box up to 2000 was cut to "250" as it was typed, and Enter took 250.
TEST(DblSpinner, OutOfRangeEntryIsRefusedNotTruncated) {
    // Both ways of finishing an entry, Return and loss of focus, must refuse 2500 as a whole:
    // nothing is emitted, the old value 0 is shown again, and the refusal is reported once.
    QWidget window;
    auto* box = new DblSpinner(&window, SpinParams().max(2000).decimals(2).units("mA"));
    auto* other = new QLineEdit(&window);
    other->move(0, 40);
    other->setObjectName("other");
    focus(box);
    QSignalSpy changed(box, qOverload<double>(&QDoubleSpinBox::valueChanged));
    QSignalSpy refused(box, &DblSpinner::entry_refused);

    // The unary plus turns each captureless lambda into a plain function pointer. Two lambdas have
    // two different types, so without it the braced list would have no common element type.
    for (const auto leave : {+[](QWidget* b) { QTest::keyClick(b, Qt::Key_Return); },
                             +[](QWidget* b) { b->window()->findChild<QLineEdit*>("other")->setFocus(); }}) {
        box->setFocus();
        // The line edit inside the spin box is reached as its child. Selecting all makes the typed
        // keys replace the old text, its unit included.
        box->findChild<QLineEdit*>()->selectAll();
        QTest::keyClicks(box, QStringLiteral("2500"));
        // The entry stays as typed until it is finished; the check against the range comes only
        // with leaving.
        EXPECT_TRUE(box->findChild<QLineEdit*>()->text().startsWith("2500"));
        leave(box);
        EXPECT_EQ(changed.count(), 0);
        EXPECT_DOUBLE_EQ(box->value(), 0);
        EXPECT_EQ(box->findChild<QLineEdit*>()->text(), QStringLiteral("0.00 mA"));
    }
    // One refusal for each way of leaving. The message gives the entry and both bounds with the
    // box's own two decimals and its unit.
    ASSERT_EQ(refused.count(), 2);
    EXPECT_EQ(refused[0][0].toString(), "2500.00 mA refused: out of range 0.00 to 2000.00 mA");
    // The mark outlasts the return to the old value, so the operator can still see that the entry
    // was not taken.
    EXPECT_TRUE(box->refused());
    EXPECT_TRUE(box->styleSheet().isEmpty()) << "a style sheet would restyle the arrows";
    EXPECT_FALSE(box->toolTip().isEmpty());

    // A valid entry goes through and clears the mark.
    box->setFocus();
    // The last refusal left the focus in the other field, which is why the box was given it back
    // before this typing.
    box->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(box, QStringLiteral("1500"));
    QTest::keyClick(box, Qt::Key_Return);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_DOUBLE_EQ(box->value(), 1500);
    EXPECT_FALSE(box->refused());
    EXPECT_TRUE(box->toolTip().isEmpty());
}

// "12,5" was read with "," as a group separator: 125 mA reached the driver.
TEST(DblSpinner, TypedEntriesTakeEitherDecimalMarkAndNoGroupSeparator) {
    struct Case {
        const char* typed;
        std::optional<double> taken;  // none: refused, nothing emitted
    };
    // A single comma or point is the decimal mark, wherever it stands: ",5" is 0.5 and "100." is
    // 100. Both marks in one entry, an exponent, letters other than the unit, an inner blank or a
    // sign without digits refuse the entry. The last case is well formed but above the maximum of
    // 2000.
    const Case cases[] = {
        {"12,5", 12.5},   {"12.5", 12.5},    {"123,5", 123.5}, {"7", 7.0},
        {",5", 0.5},      {"12,5 mA", 12.5}, {"100.", 100.0},  {"1,234.5", std::nullopt},
        {"1.234,5", std::nullopt}, {"12a", std::nullopt}, {"1e2", std::nullopt},
        {"12 5", std::nullopt},    {"-", std::nullopt},   {"2500", std::nullopt},
    };
    QWidget window;
    auto* box = new DblSpinner(&window, SpinParams().max(2000).decimals(2).units("mA"));
    focus(box);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Every case starts from 50. No accepted entry equals it, so a taken value is always a
        // change, and a refused one is recognised by 50 coming back. The spies are made afterwards
        // and count nothing from this call.
        box->restore_value(50);
        QSignalSpy changed(box, qOverload<double>(&QDoubleSpinBox::valueChanged));
        QSignalSpy refused(box, &DblSpinner::entry_refused);
        box->findChild<QLineEdit*>()->selectAll();
        QTest::keyClicks(box, QString::fromUtf8(c.typed));
        QTest::keyClick(box, Qt::Key_Return);
        if (c.taken) {
            // Exactly one emission after several keystrokes also shows that the partial numbers,
            // such as 1 and 12, were not sent.
            ASSERT_EQ(changed.count(), 1);
            EXPECT_DOUBLE_EQ(changed[0][0].toDouble(), *c.taken);
            EXPECT_EQ(refused.count(), 0);
        } else {
            EXPECT_EQ(changed.count(), 0);
            ASSERT_EQ(refused.count(), 1);
            EXPECT_TRUE(box->refused());
            EXPECT_DOUBLE_EQ(box->value(), 50);
            EXPECT_EQ(box->findChild<QLineEdit*>()->text(), QStringLiteral("50.00 mA"));
        }
    }
}

TEST(DblSpinner, ReadingsConvertUnitsAndNeverEmit) {
    DblSpinner box(nullptr, SpinParams().max(5000).decimals(2).units(QStringLiteral("mA")));
    QSignalSpy spy(&box, qOverload<double>(&QDoubleSpinBox::valueChanged));
    // The reading's unit is converted to that of the box: 1.5 A x 1000 = 1500 mA.
    box.setReading(QStringLiteral("1.5 A"));
    EXPECT_EQ(box.text(), QStringLiteral("1500.00 mA"));
    // Only the part before the first comma is read, so the rest of a longer answer does no harm.
    box.setReading(QStringLiteral("123 mA,more"));
    EXPECT_DOUBLE_EQ(box.value(), 123);
    // A number outside the range is no error for a reading, unlike for a typed entry: the box
    // shows the bound nearest to it.
    box.setReading(9000.0);
    EXPECT_DOUBLE_EQ(box.value(), 5000);  // nearest bound
    box.setReading(-1.0);
    EXPECT_DOUBLE_EQ(box.value(), 0);
    EXPECT_EQ(spy.count(), 0);
    // Readings must leave the box able to emit, or the operator's next change would go unnoticed.
    EXPECT_FALSE(box.signalsBlocked());
}

TEST(DblSpinner, ReadingsThatDoNotFitFailAndKeepTheValue) {
    DblSpinner with_unit(nullptr,
                         SpinParams().max(100).units(QStringLiteral("mA")).default_value(7));
    DblSpinner without_unit(nullptr, SpinParams().max(100).default_value(7));
    // The unit must fit in both directions: a box with a unit refuses another quantity and a bare
    // number, and a box without one refuses a reading that has a unit. Text without a number fails
    // in either.
    const struct {
        DblSpinner* box;
        const char* reading;
    } cases[] = {
        {&with_unit, "5 V"},    {&with_unit, "5"},   {&without_unit, "5 mA"},
        {&with_unit, "abc mA"}, {&without_unit, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reading);
        EXPECT_ANY_THROW(c.box->setReading(QString::fromLatin1(c.reading)));
        EXPECT_DOUBLE_EQ(c.box->value(), 7);
    }
    try {
        with_unit.setReading(QStringLiteral("5 V"));
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(error_text(e), QStringLiteral("Units mismatch"));
    }
    // In a reading the comma separates fields, so this is 25.03 followed by 23.1, whereas in a
    // typed entry a comma may be the decimal mark.
    without_unit.setReading(QStringLiteral("25.03,23.1"));
    EXPECT_DOUBLE_EQ(without_unit.value(), 25.03);
}

TEST(DblSpinner, ReadingIsDroppedWhileTheOperatorEdits) {
    QWidget window;
    auto* box = new DblSpinner(&window, SpinParams().max(100).default_value(1));
    auto* other = new QLineEdit(&window);
    other->move(0, 40);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    box->setFocus();
    ASSERT_TRUE(box->hasFocus());

    box->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(box, QStringLiteral("42"));
    // Both overloads, number and text, must give way: replacing the text here would destroy the
    // half-typed 42.
    box->setReading(7.0);
    box->setReading(QStringLiteral("8"));
    EXPECT_EQ(box->findChild<QLineEdit*>()->text(), QStringLiteral("42"));

    QSignalSpy spy(box, qOverload<double>(&QDoubleSpinBox::valueChanged));
    other->setFocus();  // leaving the box finishes the edit: the operator's value counts
    ASSERT_FALSE(box->hasFocus());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_DOUBLE_EQ(box->value(), 42);  // no dropped reading comes back
    // With the focus gone, readings are taken again, and the emission count below stays at the one
    // from the operator's edit.
    box->setReading(9.0);
    EXPECT_DOUBLE_EQ(box->value(), 9);
    EXPECT_EQ(spy.count(), 1);
}

// A reading the box shows already repaints nothing; a new one is shown.
TEST(DblSpinner, SameReadingRepaintsNothing) {
    PaintCounter counter;
    QWidget window;
    auto* box =
        new DblSpinner(&window, SpinParams().max(100).decimals(2).units(QStringLiteral("mA")));
    auto* other = new QLineEdit(&window);  // takes the focus: a box with it takes no readings
    other->move(0, 40);
    box->setReading(25.0);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    other->setFocus();
    ASSERT_FALSE(box->hasFocus());
    // Lets the paints caused by showing the window and moving the focus happen before the counter
    // is installed.
    QApplication::processEvents();
    box->installEventFilter(&counter);
    box->setReading(25.0);
    box->setReading(25.001);  // shown as the same 25.00
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
    // This also proves the counter: if it missed paints altogether, the zero above would mean
    // nothing.
    box->setReading(26.0);
    QApplication::processEvents();
    EXPECT_GT(counter.paints, 0);
    EXPECT_EQ(box->text(), QStringLiteral("26.00 mA"));
}

TEST(DblSpinner, ParametersFollowQtsRulesAndReadOnlyIsOneWay) {
    // The initial value 0 lies below the minimum, so it is pulled up to 15.
    DblSpinner min_only(nullptr, SpinParams().min(15));
    EXPECT_DOUBLE_EQ(min_only.value(), 15);
    DblSpinner box(nullptr, SpinParams().min(0).max(10).readonly(true).units(QStringLiteral("C")));
    // The suffix carries the blank that separates number and unit; unit() returns the unit without
    // it.
    EXPECT_EQ(box.suffix(), QStringLiteral(" C"));
    EXPECT_EQ(box.unit(), QStringLiteral("C"));
    box.update_parameters(SpinParams().readonly(false).min(20));
    EXPECT_TRUE(box.isReadOnly());
    EXPECT_DOUBLE_EQ(box.maximum(), 20);  // a minimum above the maximum moves it up
    EXPECT_FALSE(box.keyboardTracking());
}

// The value is rounded, not cut: 29.6 becomes 30 and 12.4 becomes 12. A request for decimals is
// ignored both at construction and in a later update.
TEST(IntSpinner, HoldsWholeNumbers) {
    IntSpinner box(nullptr, SpinParams().max(100).default_value(29.6).decimals(3));
    EXPECT_EQ(box.decimals(), 0);
    EXPECT_DOUBLE_EQ(box.value(), 30);
    box.setReading(QStringLiteral("12.4"));
    EXPECT_DOUBLE_EQ(box.value(), 12);
    box.update_parameters(SpinParams().decimals(2));
    EXPECT_EQ(box.decimals(), 0);
}

// ---- HexSpinner ----

TEST(HexSpinner, StepsTheSelectedDigit) {
    HexSpinner box(0xFFFF);
    QLineEdit* edit = box.findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    box.setValue(0x1A2B);
    ASSERT_EQ(edit->text(), QStringLiteral("0x1A2B"));

    // Without a selection the last digit is stepped. In "0x1A2B" the digits have the indices 2 to
    // 5, so it is the one at 5, and it is left selected for the next step.
    edit->deselect();
    box.stepBy(1);
    EXPECT_EQ(edit->text(), QStringLiteral("0x1A2C"));
    EXPECT_EQ(edit->selectionStart(), 5);
    EXPECT_EQ(edit->selectedText(), QStringLiteral("C"));

    // Index 3 has two digits after it, so a step is 0x100: 0x1A2C becomes 0x1B2C. The digit stays
    // selected, so the two steps down act on the same place and give 0x192C.
    edit->setSelection(3, 1);  // the letter A
    QTest::keyClick(&box, Qt::Key_Up);
    EXPECT_EQ(edit->text(), QStringLiteral("0x1B2C"));
    EXPECT_EQ(edit->selectedText(), QStringLiteral("B"));
    QTest::keyClick(&box, Qt::Key_Down);
    QTest::keyClick(&box, Qt::Key_Down);
    EXPECT_EQ(edit->text(), QStringLiteral("0x192C"));

    // A selection in the prefix steps the last digit.
    edit->setSelection(0, 1);
    box.stepBy(1);
    EXPECT_EQ(edit->text(), QStringLiteral("0x192D"));
    EXPECT_EQ(edit->selectedText(), QStringLiteral("D"));

    box.setValue(0xF000);
    // The leading digit of four weighs 0x1000, and 0xF000 + 0x1000 = 0x10000 lies above the
    // maximum, so the value stops at 0xFFFF.
    edit->setSelection(2, 1);
    box.stepBy(1);
    EXPECT_EQ(box.value(), 0xFFFF);  // kept in the range
    box.setValue(0x10);
    // The weight follows the length of the text: in "0x10" the same index is worth 0x10, which
    // brings the value to exactly 0.
    edit->setSelection(2, 1);
    box.stepBy(-1);
    EXPECT_EQ(box.value(), 0);
}

TEST(HexSpinner, ReadsAndValidatesHexText) {
    HexSpinner box(0xFFFF);
    const struct {
        const char* text;
        int value;
    } reads[] = {{"0x1A", 0x1A}, {"0X1a", 0x1A}, {"26", 26}, {"1A", 0x1A}};
    // All four texts mean 26. Without a prefix, digits alone are read as decimal, and "1A" is
    // taken as hexadecimal because of its letter.
    for (const auto& r : reads)
        EXPECT_EQ(box.valueFromText(QString::fromLatin1(r.text)), r.value) << r.text;
    EXPECT_EQ(box.textFromValue(0xABC), QStringLiteral("ABC"));

    const struct {
        const char* text;
        QValidator::State state;
    } checks[] = {{"0x1f", QValidator::Acceptable}, {"1F", QValidator::Acceptable},
                  {"0x", QValidator::Intermediate}, {"", QValidator::Intermediate},
                  {"0xG1", QValidator::Invalid},    {"12 ", QValidator::Invalid}};
    // An empty text or a bare prefix is Intermediate, as more typing can complete it; a wrong
    // character or a blank is Invalid, as no further typing can mend it.
    for (const auto& c : checks) {
        // validate takes text and position by reference, so both must be variables.
        QString text = QString::fromLatin1(c.text);
        int pos = text.size();
        EXPECT_EQ(box.validate(text, pos), c.state) << c.text;
    }

    // Typed and confirmed with Return.
    QLineEdit* edit = box.findChild<QLineEdit*>();
    QSignalSpy spy(&box, qOverload<int>(&QSpinBox::valueChanged));
    edit->selectAll();
    QTest::keyClicks(&box, QStringLiteral("0xbeef"));
    EXPECT_EQ(spy.count(), 0);  // no keyboard tracking
    QTest::keyClick(&box, Qt::Key_Return);
    EXPECT_EQ(box.value(), 0xBEEF);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(edit->text(), QStringLiteral("0xBEEF"));
}

// The format applies to the digits after the prefix: "%04X" shows 0x2B as 002B. Without arguments
// the maximum is 99, the default of QSpinBox.
TEST(HexSpinner, FormatAndDefaultRange) {
    HexSpinner plain;
    EXPECT_EQ(plain.maximum(), 99);
    HexSpinner padded(0xFFFF, QStringLiteral("%04X"));
    padded.setValue(0x2B);
    EXPECT_EQ(padded.findChild<QLineEdit*>()->text(), QStringLiteral("0x002B"));
}

}  // namespace
