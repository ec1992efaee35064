// What the operator types and what the driver refuses: set points read with either decimal
// mark, every refusal said in the status bar with the box back at the driver's value, refusals
// while locked explained, a stale lock state greyed, failures worded for the operator (a box
// about a lost link closes by itself), and colours that can be read.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTimer>
#include <cmath>
#include <optional>

#include "app_fixture.h"
#include "gui/toolkit/juvui_msgbox.h"
#include "kpx_app/button_looks.h"
#include "kpx_app/notice_bar.h"

using juvui::testing::MsgboxKind;

namespace {

// Types `text` into the box as the operator does and confirms it with Enter.
void type_entry(DblSpinner* box, const QString& text) {
    box->setFocus();
    box->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Return);
}

// WCAG contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A colour named in a style sheet ("background-color: #007a00; color: #ffffff").
QColor style_colour(const QString& style, const QString& property) {
    const auto match =
        QRegularExpression(QStringLiteral("(^|[; ])") + property + QStringLiteral(":\\s*(#[0-9a-fA-F]{6})"))
            .match(style);
    return match.hasMatch() ? QColor(match.captured(2)) : QColor();
}

class Operator : public AppFixture {
protected:
    void open_focused() {
        open();
        QApplication::setActiveWindow(app.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    }
};

}  // namespace

// "12,5" in Current set 125 mA on the driver: "," was read as a group separator.
TEST_F(Operator, TypedCurrentReachesTheDriverWithEitherDecimalMarkOrIsRefused) {
    struct Case {
        const char* typed;
        const char* sent;  // null: refused, nothing sent
    };
    const Case cases[] = {
        {"12,5", "ISET,12.500000 mA"},   {"123,5", "ISET,123.500000 mA"},
        {"99.25", "ISET,99.250000 mA"},  {"1,234.5", nullptr},
        {"12a", nullptr},                {"1.234,5", nullptr},
    };
    open_focused();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        driver->clear_received();
        type_entry(app->current, QString::fromLatin1(c.typed));
        settle();
        if (c.sent) {
            ASSERT_TRUE(wait_for([&] { return count_received(c.sent) == 1; }));
            EXPECT_FALSE(app->current->refused());
        } else {
            EXPECT_TRUE(app->current->refused());
            EXPECT_TRUE(app->statusBar()->currentMessage().contains("refused"))
                << app->statusBar()->currentMessage().toStdString();
            ASSERT_TRUE(wait_reports(1));
            EXPECT_FALSE(received_prefix("ISET,")) << "nothing sent";
        }
    }
}

// 300 mA got "Value out of range" from the driver; nothing was shown and the box kept 300.
TEST_F(Operator, DriversRefusalIsShownAndTheBoxShowsTheDriversValueAgain) {
    open_focused();
    const double in_force = app->worker->status_values().value("ISET").toDouble();
    type_entry(app->current, "300");
    settle();
    EXPECT_EQ(app->statusBar()->currentMessage(),
              "Could not set the current to 300.00 mA: the driver answered \"Value out of range\"");
    EXPECT_DOUBLE_EQ(app->current->value(), in_force);
    EXPECT_TRUE(app->current->refused());
    EXPECT_TRUE(app->current->styleSheet().isEmpty()) << "the arrows keep their look";
    EXPECT_TRUE(boxes.records.isEmpty());

    // The next accepted change ends the mark and the message.
    type_entry(app->current, "125");
    settle();
    EXPECT_FALSE(app->current->refused());
    EXPECT_TRUE(app->statusBar()->currentMessage().isEmpty());
    ASSERT_TRUE(wait_for([&] { return count_received("ISET,125.000000 mA") == 1; }));
}

TEST_F(Operator, RefusalsWhileLockedSayWhy) {
    open_focused();
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->worker->locked.load(); }));
    driver->clear_received();

    type_entry(app->current, "130");
    settle();
    EXPECT_EQ(app->last_refusal(), "Unlock first: the current cannot change while locked");
    EXPECT_EQ(app->statusBar()->currentMessage(), app->last_refusal());
    EXPECT_TRUE(app->current->refused());

    app->setFocus();
    QTest::mouseClick(app->btn_ramp_on_off, Qt::LeftButton);
    settle();
    EXPECT_EQ(app->last_refusal(), "Unlock first: the ramp cannot change while locked");
    EXPECT_FALSE(received_prefix("ISET,"));
    EXPECT_FALSE(received_prefix("RAMP,SPAN,"));
    EXPECT_TRUE(boxes.records.isEmpty());
}

// "Locked" stayed bright green through a 15 s outage.
TEST_F(Operator, LostLinkGreysTheLockStateWithTheTimeItWasLastSeen) {
    open();
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->btn_lock->text() == "Locked"; }));

    driver->set_fault(sim::Fault::Stall);
    ASSERT_TRUE(wait_for([&] { return !app->link_ok(); }));
    EXPECT_EQ(app->btn_lock->styleSheet(), STALE_LOCK_STYLE);
    EXPECT_EQ(app->link_state->text(), "Driver not answering: no reply");
    EXPECT_TRUE(QRegularExpression("^Driver not answering, last seen \\d\\d:\\d\\d:\\d\\d$")
                    .match(app->lock_link_state->text())
                    .hasMatch())
        << app->lock_link_state->text().toStdString();

    driver->clear_faults();
    ASSERT_TRUE(wait_for([&] { return app->link_ok(); }));
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(app->btn_lock->styleSheet(), lock_look(0x0A).style_sheet);
}

TEST_F(Operator, FailureOnALostLinkNamesTheActionAndSaysWhatToDo) {
    open();
    driver->set_fault_for("TSET,", sim::Fault::Stall);  // the poll's "TSET" still answers
    app->set_temperature(26);
    settle();
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_EQ(boxes.records[0].text,
              "Could not set the temperature to 26.00 °C: the driver is not answering. Check "
              "the cable; the window reconnects by itself.");
    EXPECT_TRUE(boxes.records[0].closes_with_link);
    EXPECT_FALSE(boxes.records[0].text.contains("Failed to execute"));
}

TEST_F(Operator, BoxAboutALostLinkClosesWhenTheLinkIsBack) {
    open();
    driver->set_fault(sim::Fault::ErrorReply);
    ASSERT_TRUE(wait_for([&] { return !app->link_ok(); }));

    const auto recorder = juvui::testing::set_msgbox_responder({});  // real boxes
    bool shown = false;
    bool closed = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (!shown && qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = true;
            driver->clear_faults();  // the link comes back while the box is open
        }
    });
    watcher.start(20);
    QTimer::singleShot(0, app.get(), [&] {
        msgbox_link_lost(QStringLiteral("Could not lock: the driver is not answering."),
                         app.get());
        closed = true;
    });
    ASSERT_TRUE(wait_for([&] { return closed; }, 2 * kWaitMs));
    juvui::testing::set_msgbox_responder(recorder);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(app->link_ok());
}

// White on bright green read at 1.9:1.
TEST_F(Operator, TextAndBackgroundReachFourAndAHalfToOne) {
    open();
    const QColor button = app->btn_unlock->palette().color(QPalette::Button);
    const QColor window = app->palette().color(QPalette::Window);
    struct Case {
        const char* what;
        QColor text, background;
    };
    const auto pair = [](const QString& style) {
        return std::make_pair(style_colour(style, "color"),
                              style_colour(style, "background-color"));
    };
    std::vector<Case> cases;
    for (const int code : {0x00, 0x04, 0x0A}) {
        const auto [text, background] = pair(lock_look(code).style_sheet);
        cases.push_back({"lock look", text, background});
    }
    for (const bool on : {true, false}) {
        const auto [text, background] = pair(onoff_style(on));
        cases.push_back({"on/off look", text, background});
    }
    const auto [stale_text, stale_background] = pair(STALE_LOCK_STYLE);
    cases.push_back({"stale lock", stale_text, stale_background});
    cases.push_back({"Lock button", style_colour(LOCK_TEXT_STYLE, "color"), button});
    cases.push_back({"Unlock button", style_colour(UNLOCK_TEXT_STYLE, "color"), button});
    cases.push_back({"warnings", QColor(TEXT_BAD), window});
    cases.push_back({"notice", QColor("#000000"), QColor("#ffd966")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.text.isValid() && c.background.isValid());
        EXPECT_GE(contrast(c.text, c.background), 4.5)
            << c.text.name().toStdString() << " on " << c.background.name().toStdString();
    }
}
