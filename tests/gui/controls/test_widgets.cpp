// Buttons, lamp, dialog, edit box and the busy animation, on real widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QColorDialog>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "core/program/resources.h"
#include "gui/controls/button.h"
#include "gui/controls/dialog.h"
#include "gui/controls/editbox.h"
#include "gui/controls/icons.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

namespace {

// Paints the widget into an image of its own size. The empty flags leave out the window background
// and the children, so magenta remains wherever the widget itself draws nothing.
QImage render(QWidget& w) {
    QImage image(w.size(), QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    w.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// ---- LEDIndicator ----

TEST(LEDIndicator, DrawsACentredLampInItsColours) {
    LEDIndicator lamp(nullptr, QStringLiteral("G"));
    lamp.resize(64, 32);
    // 64 x 32: the lamp is 32 across in the middle; the lamp disc has radius 0.4 x 32 = 12.8.
    const QPoint centre(32, 16);
    // 7 pixels each way is about 9.9 from the centre, inside the disc's radius of 12.8, so both
    // samples lie on the lamp and not on its bezel.
    const QPoint bottom_right = centre + QPoint(7, 7);
    const QPoint top_left = centre - QPoint(7, 7);

    QImage off = render(lamp);
    // The lamp's square runs from x = 16 to x = 48, so 4 and 60 lie to the left and right of it.
    EXPECT_EQ(off.pixelColor(4, 16), QColor(Qt::magenta));  // outside the lamp's square
    EXPECT_EQ(off.pixelColor(60, 16), QColor(Qt::magenta));
    for (const QPoint& p : {bottom_right, top_left, centre}) {
        const QColor c = off.pixelColor(p);
        EXPECT_EQ(c.red(), 0);
        EXPECT_EQ(c.blue(), 0);
    }
    // Dark near the bottom right (towards #001c00), brighter towards the top left (#00c000).
    EXPECT_LT(off.pixelColor(bottom_right).green(), 80);
    EXPECT_GT(off.pixelColor(top_left).green(), off.pixelColor(bottom_right).green() + 40);
    EXPECT_LT(off.pixelColor(top_left).green(), 192);
    // The bezel around the lamp is grey.
    const QColor bezel = off.pixelColor(centre.x(), centre.y() - 14);
    EXPECT_EQ(bezel.red(), bezel.green());
    EXPECT_EQ(bezel.green(), bezel.blue());

    lamp.setChecked(true);
    QImage on = render(lamp);
    EXPECT_GT(on.pixelColor(top_left).green(), 230);  // lit from the top left: near #00ff00
    EXPECT_GT(on.pixelColor(top_left).green(), on.pixelColor(bottom_right).green());
    EXPECT_EQ(on.pixelColor(top_left).red(), 0);
}

TEST(LEDIndicator, ColourSetsAndUnknownLetters) {
    LEDIndicator lamp(nullptr, QStringLiteral("R"), false);
    EXPECT_FALSE(lamp.isEnabled());
    EXPECT_TRUE(lamp.isCheckable());
    EXPECT_EQ(lamp.minimumSize(), QSize(32, 32));
    EXPECT_EQ(lamp.off_color_2(), QColor(QStringLiteral("#9c0002")));
    try {
        // An unknown letter must throw and leave the colours as they were; the check after the
        // catch still finds the red set.
        lamp.setBase(QStringLiteral("Q"));
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(error_text(e), QStringLiteral("Unknown color"));
    }
    EXPECT_EQ(lamp.on_color_1(), QColor(QStringLiteral("#ff0000")));
    lamp.setBase(QStringLiteral("B"));
    EXPECT_EQ(lamp.on_color_1(), QColor(QStringLiteral("#2080ff")));
    // The letters are case-sensitive, and the constructor fails in the same way as setBase.
    EXPECT_ANY_THROW(LEDIndicator(nullptr, QStringLiteral("g")));
}

// ---- ColorButton ----

TEST(ColorButton, EmitsOnChangesOnlyAndRightClickRestoresTheDefault) {
    ColorButton button(QStringLiteral("Trace"), nullptr, QStringLiteral("#ff0000"));
    EXPECT_EQ(button.color(), QStringLiteral("#ff0000"));
    EXPECT_EQ(button.styleSheet(), QStringLiteral("background-color: #ff0000"));
    QSignalSpy spy(&button, &ColorButton::color_changed);

    // The colour dialog opens on press; answer it with green.
    QTimer::singleShot(0, &button, [&button] {
        auto* dialog = button.findChild<QColorDialog*>();
        ASSERT_NE(dialog, nullptr);
        dialog->setCurrentColor(QColor(0, 255, 0));
        dialog->accept();
    });
    QTest::mousePress(&button, Qt::LeftButton);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_EQ(button.color(), QStringLiteral("#00ff00"));
    // The colour is already green, so this emits nothing, and the single emission counted below is
    // the dialog's.
    button.setColor(QStringLiteral("#00ff00"));
    ASSERT_EQ(spy.count(), 1);

    QTest::mouseClick(&button, Qt::RightButton);  // no dialog opens: nothing answers one
    EXPECT_EQ(button.color(), QStringLiteral("#ff0000"));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1).at(0).toString(), QStringLiteral("#ff0000"));

    button.setColor(QString());
    EXPECT_EQ(button.styleSheet(), QString());
    EXPECT_EQ(spy.count(), 3);
}

// ---- AddDeviceButton and JUVDialog ----

TEST(AddDeviceButton, EmitsTheDiscoverersDeviceOrNull) {
    QWidget parent;
    JUVDialog discoverer(QStringLiteral("Discoverer"));
    AddDeviceButton button(&parent, &discoverer);
    EXPECT_EQ(button.iconSize(), QSize(32, 32));
    QSignalSpy spy(&button, &AddDeviceButton::added_device);

    // Queued before the press for the same reason as in the colour dialog: the discoverer runs
    // inside the press and nothing else would close it.
    QTimer::singleShot(0, &discoverer, &QDialog::reject);
    QTest::mousePress(&button, Qt::LeftButton);
    QTest::mouseRelease(&button, Qt::LeftButton);
    // A cancelled search still emits, with a null pointer, so receivers of this signal must check
    // for one.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<std::shared_ptr<JUVDevice>>(), nullptr);
}

TEST(JUVDialog, StaysOnTopWithoutParentAndIgnoresEscape) {
    QWidget owner;
    JUVDialog dialog(QStringLiteral("Commander"), &owner);
    // The widget passed in does not become the parent, so it does not own the dialog and will not
    // delete it.
    EXPECT_EQ(dialog.parent(), nullptr);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Commander"));
    const Qt::WindowFlags flags = dialog.windowFlags();
    for (Qt::WindowType hint : {Qt::WindowCloseButtonHint, Qt::WindowTitleHint,
                                Qt::WindowMinimizeButtonHint, Qt::WindowStaysOnTopHint})
        EXPECT_TRUE(flags.testFlag(hint)) << hint;
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowContextHelpButtonHint));
    EXPECT_EQ(dialog.windowModality(), Qt::NonModal);
    EXPECT_FALSE(dialog.isModal());
    EXPECT_TRUE(JUVDialog(QStringLiteral("x"), nullptr, true).isModal());

    dialog.show();
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    // A plain QDialog answers Escape with reject, which hides it and emits rejected; neither may
    // happen here.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(rejected.count(), 0);
}

TEST(JUVDialog, TitleNamesTheDevice) {
    auto driver = std::make_shared<sim::SimDriver>();
    driver->set_info("KPX", "KPX-1-3", "Bench", "KP0042");
    // Port 0 lets the system pick a free port, so the real one is asked from the server after
    // start.
    sim::SimServer server(driver, "127.0.0.1", 0);
    server.start();

    class Updater : public JUVDialog {
    public:
        explicit Updater(std::shared_ptr<JUVDevice> device) : JUVDialog(QStringLiteral("Updater")) {
            // The base constructor ran before dev was set. The title is therefore set again
            // afterwards, and only then can it name the device.
            dev = std::move(device);
            setWindowTitle(QStringLiteral("Updater"));
        }
    };
    auto device = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    const QStringList info = device->info();
    Updater updater(device);
    // The last field of the device information is the serial number, and the title ends with it.
    EXPECT_EQ(updater.windowTitle(), QStringLiteral("Updater - KPX ") + info.last());
    EXPECT_TRUE(info.last().contains(QStringLiteral("KP0042"))) << info.join('|').toStdString();
}

// ---- EditBox ----

TEST(EditBox, CopyLeavesNoSelectionAndDoubleClickSelectsAll) {
    EditBox box(QStringLiteral("KPX-1-3 Bench"), nullptr, Qt::AlignCenter, 14, true);
    EXPECT_TRUE(box.isReadOnly());
    EXPECT_EQ(box.font().pointSize(), 14);
    EXPECT_EQ(box.textMargins(), QMargins(4, 4, 4, 4));
    box.show();

    // Text left on the clipboard by something else could otherwise pass for the copied one.
    QApplication::clipboard()->clear();
    // The first seven characters are "KPX-1-3", so the copy must take the selection and not the
    // whole text.
    box.setSelection(0, 7);
    QTest::keySequence(&box, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("KPX-1-3"));
    EXPECT_FALSE(box.hasSelectedText());

    QTest::mouseDClick(&box, Qt::LeftButton);
    EXPECT_EQ(box.selectedText(), QStringLiteral("KPX-1-3 Bench"));

    box.setReadOnly(true, true);
    EXPECT_EQ(box.palette().color(QPalette::Base), QColor(QStringLiteral("#d0d0d0")));
}

// ---- PixmapRoller ----

TEST(PixmapRoller, CyclesThroughTheStripAndStopsEmpty) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("strip.png"));
    QImage strip(320, 32, QImage::Format_RGB32);
    {
        QPainter p(&strip);
        // Ten frames of 32 pixels fill the 320. Frame f has the red value f x 20, from 0 to 180,
        // so one pixel tells which frame is shown. The painter's block ends before the image is
        // saved.
        for (int f = 0; f < 10; ++f) p.fillRect(f * 32, 0, 32, 32, QColor(f * 20, 0, 0));
    }
    ASSERT_TRUE(strip.save(path));

    PixmapRoller roller(path, 32, 32, 20);
    EXPECT_EQ(roller.size(), QSize(32, 32));
    ASSERT_EQ(roller.frame_count(), 10);
    roller.start();
    EXPECT_TRUE(roller.running());
    EXPECT_EQ(roller.frame_index(), 0);
    EXPECT_EQ(roller.pixmap(Qt::ReturnByValue).toImage().pixelColor(5, 5), QColor(0, 0, 0));

    auto shown_red = [&roller] {
        return roller.pixmap(Qt::ReturnByValue).toImage().pixelColor(5, 5).red();
    };
    // The timer animates on its own.
    QTRY_VERIFY_WITH_TIMEOUT(roller.frame_index() != 0, 5000);
    // Frames come in order and wrap after the last one.
    roller.stop();
    // Stopping and starting goes back to frame 0. No events are processed in the loop below, so
    // the timer cannot slip in a frame between the calls.
    roller.start();
    for (int f = 1; f < 10; ++f) {
        roller.nextFrame();
        EXPECT_EQ(roller.frame_index(), f);
        EXPECT_EQ(shown_red(), f * 20);
    }
    // One step after frame 9 wraps to frame 0.
    roller.nextFrame();
    EXPECT_EQ(roller.frame_index(), 0);
    EXPECT_EQ(shown_red(), 0);

    roller.stop();
    EXPECT_FALSE(roller.running());
    // Stopping also takes the picture away, so no frozen frame stays on screen.
    EXPECT_TRUE(roller.pixmap(Qt::ReturnByValue).isNull());
    roller.start();
    EXPECT_EQ(roller.frame_index(), 0);
    roller.stop();

    // A strip that cannot be loaded gives no frames, and start then leaves the animation off
    // instead of failing.
    PixmapRoller missing(dir.filePath(QStringLiteral("none.png")), 32, 32, 20);
    EXPECT_EQ(missing.frame_count(), 0);
    missing.start();
    EXPECT_FALSE(missing.running());
}

TEST(Resources, ShippedArtworkLoads) {
    JUVSpinner spinner;
    const QImage strip(LOADING_STILLS);
    ASSERT_FALSE(strip.isNull());
    EXPECT_EQ(strip.height(), 32);
    // The roller cuts the strip into squares of 32, so a width that is no multiple of it would
    // lose part of a frame.
    EXPECT_EQ(strip.width() % 32, 0);
    EXPECT_EQ(spinner.frame_count(), strip.width() / 32);
    EXPECT_FALSE(JUVIcon().isNull());
    EXPECT_FALSE(QImage(LOGO_LARGE).isNull());
}

}  // namespace
