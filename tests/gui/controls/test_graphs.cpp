// Plot look, view-range menu, inward-tick axes and the draggable band, on real widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <cmath>

#include "gui/controls/graphs.h"
#include "gui/controls/plot_export.h"

namespace {

// Builds a mouse event at a widget position and delivers it at once: sendEvent() returns only
// after the widget's handler has run, so a test can check the result on the next line, and the
// event may live on the stack. The argument button is the one that caused the event, buttons the
// set held down while it happens.
void sendMouse(QWidget* w, QEvent::Type type, const QPointF& pos, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
    QMouseEvent event(type, pos, w->mapToGlobal(pos.toPoint()), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// Plays a full left-button drag as four events. The moves name no causing button but report the
// left one as held, and the release reports nothing held, as Qt does for real input. The stop
// halfway (from 6 to 8 it passes 7) means that the target must also cope with a drag that arrives
// in steps.
void drag(QWidget* w, const QPointF& from, const QPointF& to) {
    sendMouse(w, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    sendMouse(w, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    sendMouse(w, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    sendMouse(w, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

// Gives each test a shown plot with both axes at 0 to 10, so that expected values are easy to work
// out. The replot comes last because it settles the layout, and the tests turn coordinates into
// pixels through that layout.
struct PlotFixture : ::testing::Test {
    PlotFixture() {
        plot.resize(500, 400);
        plot.xAxis->setRange(0, 10);
        plot.yAxis->setRange(0, 10);
        plot.show();
        plot.replot();
    }
    PlotWidget plot;
};

}  // namespace

using ViewMenuTest = PlotFixture;

TEST_F(ViewMenuTest, OffersTheViewRangeAndSaveEntries) {
    QApplication::setActiveWindow(&plot);
    // The signal is emitted directly in place of a right click. The connected slot runs within the
    // emit, so the menu has to exist on the next line.
    Q_EMIT plot.customContextMenuRequested(plot.axisRect()->center());
    ViewRangeMenu* menu = plot.viewMenu();
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) entries << action->text();
    }
    EXPECT_EQ(entries,
              (QStringList{"View All", "X axis", "Y axis", "Save image…", "Save data…"}));
    // The fields take their text from the current axis range, here the fixture's 0 to 10.
    EXPECT_EQ(menu->field(ViewRangeMenu::XMin)->text(), "0");
    EXPECT_EQ(menu->field(ViewRangeMenu::XMax)->text(), "10");
    // No child button anywhere on the canvas (no corner auto-range button).
    EXPECT_TRUE(plot.findChildren<QAbstractButton*>().isEmpty());
}

TEST_F(ViewMenuTest, TypedFieldIsNeverOverwritten) {
    ViewRangeMenu* menu = plot.showViewMenu(plot.axisRect()->center());
    ASSERT_NE(menu, nullptr);
    QMenu* xMenu = menu->axisMenu(Qt::Horizontal);
    // popup() returns at once, where exec() would block the test until the menu closes.
    xMenu->popup(menu->geometry().topRight());
    QLineEdit* xMin = menu->field(ViewRangeMenu::XMin);
    // A widget gets keyboard focus only in the active window. The submenu is therefore activated
    // first, and processEvents() lets the change take effect before the focus is checked.
    QApplication::setActiveWindow(xMenu);
    xMin->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(xMin->hasFocus());
    xMin->setText("3");

    // The view keeps moving while the user types.
    plot.xAxis->setRange(1.23456789, 7.000001234);
    // Shown numbers have six significant digits: 7.000001234 becomes "7" and 1e7 / 3 becomes
    // "3.33333e+06". Only the focused field keeps its own text; the other three follow the view.
    plot.yAxis->setRange(-0.5, 1e7 / 3);
    EXPECT_EQ(xMin->text(), "3");
    EXPECT_EQ(menu->field(ViewRangeMenu::XMax)->text(), "7");
    EXPECT_EQ(menu->field(ViewRangeMenu::YMin)->text(), "-0.5");
    EXPECT_EQ(menu->field(ViewRangeMenu::YMax)->text(), "3.33333e+06");

    // Finishing the edit sets the range from both fields; a bad number is ignored.
    Q_EMIT xMin->editingFinished();
    EXPECT_DOUBLE_EQ(plot.xAxis->range().lower, 3);
    // The upper bound is exactly 7 and no longer 7.000001234, because the range is read back from
    // the text of both fields and so takes on their rounding.
    EXPECT_DOUBLE_EQ(plot.xAxis->range().upper, 7);
    xMin->setText("abc");
    Q_EMIT xMin->editingFinished();
    EXPECT_DOUBLE_EQ(plot.xAxis->range().lower, 3);
    menu->close();
}

TEST(MyAxisItems, GridAndInwardTicksWithoutNumbers) {
    QCustomPlot plot;
    // The look is applied before the axes are fetched and before anything is drawn, so the pixel
    // checks below see its pens and ticks.
    applyPlotLook(&plot);
    plot.resize(400, 300);
    auto axes = myAxisItems(plot.axisRect());
    ASSERT_EQ(axes.keys(), (QStringList{"bottom", "left"}));
    MyAxisItem* bottom = axes["bottom"];
    // The returned item, the rect's bottom axis and plot.xAxis must be one object. Otherwise code
    // that still works through plot.xAxis would change an axis that is not on show.
    EXPECT_EQ(plot.axisRect()->axis(QCPAxis::atBottom), bottom);
    EXPECT_EQ(plot.xAxis, bottom);
    EXPECT_EQ(bottom->orientationName(), "bottom");
    bottom->setRange(0, 10);
    axes["left"]->setRange(0, 10);
    plot.replot();
    EXPECT_FALSE(bottom->tickVector().isEmpty());

    // Render and look at the bottom axis around the tick at x = 4 (no tick numbers drawn).
    const QImage image = plot.toPixmap(400, 300).toImage();
    const int x = int(std::lround(bottom->coordToPixel(4)));
    const int y = plot.axisRect()->bottom();
    // qGray() runs from 0 for black to 255 for white, so a low value means that something dark was
    // drawn there.
    auto grey = [&](int px, int py) { return qGray(image.pixel(px, py)); };
    EXPECT_LT(grey(x, y - 3), 100) << "a tick points into the plot area";
    EXPECT_GT(grey(x, y + 4), 240) << "nothing below the axis line";
    EXPECT_GT(grey(x, y + 15), 240) << "no tick number";
    // This point lies in the tick's column but near the top of the plot area, out of the tick's
    // reach, so only the grid line can darken it. The two limits keep it lighter than a tick and
    // darker than the background.
    const int gridGrey = grey(x, plot.axisRect()->top() + 20);
    EXPECT_GT(gridGrey, 180) << "faint grid line";
    EXPECT_LT(gridGrey, 245) << "a grid line is drawn";
}

TEST(MyAxisItem, OptionsAndTickFont) {
    QCustomPlot plot;
    MyAxisOptions options;
    options.tickSize = 9;
    options.labelSize = 14;
    options.dotted = true;
    options.tickLength = 4;
    auto* axis = new MyAxisItem(plot.axisRect(), QCPAxis::atLeft, options);
    // The rect takes ownership of the axis here, so the test doesn't delete it.
    plot.axisRect()->addAxis(QCPAxis::atLeft, axis);
    // A positive tickLength of 4 goes to the outer side and leaves the inner length at 0.
    EXPECT_EQ(axis->tickLengthIn(), 0);
    EXPECT_EQ(axis->tickLengthOut(), 4);
    EXPECT_EQ(axis->tickLabelFont().pointSize(), 9);
    EXPECT_EQ(axis->tickLabelPadding(), 9);
    // The expected height comes from the metrics of the same font, as a fixed number would depend
    // on the fonts of the machine.
    EXPECT_EQ(axis->tickTextHeight(), QFontMetrics(axis->tickLabelFont()).height());
    EXPECT_EQ(axis->labelFont().pointSize(), 14);
    EXPECT_EQ(axis->gridPen().style(), Qt::DotLine);
    EXPECT_TRUE(axis->grid()->visible());
}

using GraphRegionTest = PlotFixture;

TEST_F(GraphRegionTest, FixedLinesCannotBeDragged) {
    GraphRegionOptions options;
    // Two switches are needed to fix a region: lineMove covers the single lines and movable the
    // band between them. The first drag below starts on the line at 2, the second at 4, inside the
    // band.
    options.lineMove = false;
    options.movable = false;
    options.values = {2, 6};
    GraphRegion region(plot.axisRect(), options);
    plot.replot();
    const double y = plot.axisRect()->center().y();
    drag(&plot, {plot.xAxis->coordToPixel(2), y}, {plot.xAxis->coordToPixel(4), y});
    drag(&plot, {plot.xAxis->coordToPixel(4), y}, {plot.xAxis->coordToPixel(5), y});
    EXPECT_EQ(region.region(), qMakePair(2.0, 6.0));
}

TEST_F(GraphRegionTest, DraggingALineOrTheBand) {
    GraphRegionOptions options;
    // A horizontal region has its bounds on the y axis, so the drags below run up and down at a
    // fixed x.
    options.horizontal = true;
    options.values = {2, 6};
    options.pen = QPen(QColor("#fa0"));
    GraphRegion region(plot.axisRect(), options);
    QSignalSpy finished(&region, &GraphRegion::regionChangeFinished);
    plot.replot();
    const double x = plot.axisRect()->center().x();
    auto at = [&](double value) { return QPointF(x, plot.yAxis->coordToPixel(value)); };

    drag(&plot, at(6), at(8));  // upper line
    EXPECT_NEAR(region.region().first, 2, 1e-9);
    // The plot is 400 pixels high for 10 units, so 0.05 is at most two pixels of play. The line
    // that was not dragged has to stay put almost exactly.
    EXPECT_NEAR(region.region().second, 8, 0.05);
    // One drag brings two moves but a single finished signal.
    EXPECT_EQ(finished.count(), 1);

    // The second drag starts from where the first one ended, about 2 to 8. Moving from 4 to 3
    // shifts both bounds by -1, to about 1 and 7, so the width stays the same.
    const auto before = region.region();
    drag(&plot, at(4), at(3));  // the band as a whole
    EXPECT_NEAR(region.region().first, before.first - 1, 0.05);
    EXPECT_NEAR(region.region().second, before.second - 1, 0.05);
    // The view itself did not pan.
    EXPECT_DOUBLE_EQ(plot.yAxis->range().lower, 0);

    // The saved form of the bounds.
    region.setProperty("region", QPointF(1, 9));
    EXPECT_EQ(region.region(), qMakePair(1.0, 9.0));
    EXPECT_EQ(region.line(0)->pen().color(), QColor("#fa0"));
}

// A canvas without a data source of its own saves every visible curve: one key column when the
// curves share their keys, else a column pair each; non-finite points are not data.
TEST_F(PlotFixture, DefaultDataIsEveryCurvesPoints) {
    const double nan = std::nan("");
    QCPGraph* a = plot.addGraph();
    QCPGraph* b = plot.addGraph();
    plot.xAxis->setLabel("Time (s)");
    a->setName("signal");
    b->setName(QString());  // unnamed: its axis label, else "y"
    a->setData({0, 0.5, 1}, {0.1, 0.2, 0.3});
    b->setData({0, 0.5, 1}, {150, 150.25, 1e-7});
    CsvTable table = plotData(&plot);
    EXPECT_EQ(table.header, (QStringList{"Time (s)", "signal", "y"}));
    // Rows end in CR LF, and numbers are written in short form: 150 without decimals, 1e-7 as
    // "1e-07".
    EXPECT_EQ(csv_text(table), QByteArray("Time (s),signal,y\r\n0,0.1,150\r\n0.5,0.2,150.25\r\n"
                                          "1,0.3,1e-07\r\n"));

    // The keys now differ, so each curve gets its own pair of columns. The NaN at key 2 is dropped
    // and the later points move up: the rows pair points by position, so the last one holds key 1
    // of the first curve beside key 6 of the second.
    b->setData({0, 2, 4, 6}, {1, nan, 3, 4});
    table = plotData(&plot);
    EXPECT_EQ(csv_text(table), QByteArray("Time (s),signal,Time (s),y\r\n0,0.1,0,1\r\n"
                                          "0.5,0.2,4,3\r\n1,0.3,6,4\r\n"));
    b->setVisible(false);
    EXPECT_EQ(plotData(&plot).header, (QStringList{"Time (s)", "signal"}));

    setPlotDataSource(&plot, [] { return CsvTable{{"only"}, {{"1"}}}; });
    EXPECT_EQ(csv_text(plotData(&plot)), QByteArray("only\r\n1\r\n"));
    // An empty function removes the source again, and the table is once more built from the
    // visible curves.
    setPlotDataSource(&plot, {});
    EXPECT_EQ(plotData(&plot).header, (QStringList{"Time (s)", "signal"}));
}
