// Logger plots: finite data, history limits, diff mode, multi-curve appends, legend, title,
// removable points and the date axis on a real canvas.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <limits>

#include "gui/controls/logger_plots.h"
#include "gui/toolkit/juvui_testing.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Points {
    QVector<double> keys, values;
};

// Copies the stored points in key order. NaN values are copied too, since they are the gap markers
// that the tests look for.
Points pointsOf(const QCPGraph* curve) {
    Points p;
    for (auto it = curve->data()->constBegin(); it != curve->data()->constEnd(); ++it) {
        p.keys << it->key;
        p.values << it->value;
    }
    return p;
}

// Starts with an empty layout: the default axis rect is removed so that each test can put in its
// own graph. The plot's own xAxis and yAxis go with it, so the tests reach the axes through the
// graph or rect they create.
struct CanvasFixture : ::testing::Test {
    CanvasFixture() {
        canvas.plotLayout()->clear();
        canvas.resize(600, 400);
    }
    PlotWidget canvas;
};

}  // namespace

TEST(SetFiniteData, GapsAtNonFiniteValues) {
    QCustomPlot plot;
    QCPGraph* curve = plot.addGraph();
    setFiniteData(curve, {0, 1, 2, 3}, {1, NaN, 3, 4});
    Points p = pointsOf(curve);
    // Three points; the one NaN marker breaks the line between the first two shown points.
    EXPECT_EQ(p.keys, (QVector<double>{0, 1, 2, 3}));
    EXPECT_EQ(p.values[0], 1);
    EXPECT_TRUE(std::isnan(p.values[1]));
    EXPECT_EQ(p.values[2], 3);
    EXPECT_EQ(p.values[3], 4);

    // Leading and trailing non-finite values leave nothing behind; runs collapse to one gap.
    const double inf = std::numeric_limits<double>::infinity();
    // Key 0 is dropped as leading. The infinity at 2 and the NaN at 3 are one run, of which only
    // the first key stays as a marker. Key 6 is dropped as trailing. That leaves 1, 2, 4 and 5.
    setFiniteData(curve, {0, 1, 2, 3, 4, 5, 6}, {NaN, 1, inf, NaN, 5, 6, NaN});
    p = pointsOf(curve);
    EXPECT_EQ(p.keys, (QVector<double>{1, 2, 4, 5}));
    EXPECT_TRUE(std::isnan(p.values[1]));

    // With no finite value the curve ends up empty, and the points of the call before are gone as
    // well.
    setFiniteData(curve, {0, 1}, {NaN, NaN});
    EXPECT_TRUE(curve->data()->isEmpty());
}

using LoggerPlotTest = CanvasFixture;

TEST_F(LoggerPlotTest, CountKeepsAtMostCountPlusOnePoints) {
    auto* graph = new LoggerGraph(&canvas, canvas.plotLayout());
    LoggerPlotOptions options;
    options.count = 3;
    LoggerPlot* curve = graph->addPlot(options);
    // append() takes the value first and the time second. With a count of 3 the last four of the
    // ten points remain: times 106 to 109 with the values 6 * 1.5 = 9 up to 9 * 1.5 = 13.5.
    for (int i = 0; i < 10; ++i) curve->append(i * 1.5, 100.0 + i);
    EXPECT_EQ(curve->xData(), (QVector<double>{106, 107, 108, 109}));
    EXPECT_EQ(curve->yData(), (QVector<double>{9, 10.5, 12, 13.5}));
    EXPECT_EQ(curve->dataCount(), 4);
}

TEST_F(LoggerPlotTest, BacklogAgesOutEvenWithoutAValue) {
    auto* graph = new LoggerGraph(&canvas, canvas.plotLayout());
    LoggerPlotOptions options;
    options.backlog = 60;
    LoggerPlot* curve = graph->addPlot(options);
    curve->append(std::nullopt, 0.0);  // no data yet, no value: nothing
    EXPECT_TRUE(curve->xData().isEmpty());
    for (double t : {0.0, 10.0, 40.0}) curve->append(1.0, t);
    // A call without a value still moves the time on. The limit is 70 - 60 = 10, and a point
    // exactly at the limit goes too, so only the one at 40 is left.
    curve->append(std::nullopt, 70.0);  // 10 is exactly 60 s old
    EXPECT_EQ(curve->xData(), QVector<double>{40});
    // Text may carry a unit, which is dropped. The limit is now 99 - 60 = 39, so the point at 40
    // just stays.
    curve->append(QStringLiteral("2.5 mA"), 99.0);
    EXPECT_EQ(curve->xData(), (QVector<double>{40, 99}));
    EXPECT_EQ(curve->yData(), (QVector<double>{1, 2.5}));
}

TEST_F(LoggerPlotTest, DiffModeAndClear) {
    auto* graph = new LoggerGraph(&canvas, canvas.plotLayout());
    LoggerPlotOptions options;
    options.diff = true;
    LoggerPlot* curve = graph->addPlot(options);
    QSignalSpy changed(curve, &LoggerPlot::plotChanged);
    // In diff mode the first value becomes the reference and is stored as 0. The next one is
    // stored as its distance from it: 7.5 - 5 = 2.5.
    curve->append(5.0, 1);
    curve->append(7.5, 2);
    EXPECT_EQ(curve->yData(), (QVector<double>{0, 2.5}));
    curve->clear();
    EXPECT_TRUE(curve->xData().isEmpty());
    // Clearing has to forget the reference as well. Otherwise the 10 appended next would show as 5
    // and not as 0.
    EXPECT_FALSE(curve->y0().has_value());
    curve->append(10.0, 3);
    EXPECT_EQ(curve->yData(), QVector<double>{0});
    // Three appends and one clear, each with one signal.
    EXPECT_EQ(changed.count(), 4);
}

TEST_F(LoggerPlotTest, BadValueTextChangesNothing) {
    auto* graph = new LoggerGraph(&canvas, canvas.plotLayout());
    LoggerPlot* curve = graph->addPlot();
    curve->append(1.0, 1);
    EXPECT_THROW(curve->append(QStringLiteral("abc"), 2), std::invalid_argument);
    // For a single curve an empty text is an error. To leave out a value on purpose, a caller
    // passes std::nullopt.
    EXPECT_THROW(curve->append(QString(), 2), std::invalid_argument);
    EXPECT_EQ(curve->xData(), QVector<double>{1});
}

using LoggerGraphTest = CanvasFixture;

TEST_F(LoggerGraphTest, AppendSpreadsValuesOverCurves) {
    auto* graph = new LoggerGraph(&canvas, canvas.plotLayout());
    LoggerPlot* a = graph->addPlot();
    LoggerPlot* b = graph->addPlot();
    // The text is split at commas, one field for each curve in the order they were added. Units
    // are dropped, and both values get the same time.
    graph->append(QStringLiteral("1.5, 2.5 V"), 10.0);
    EXPECT_EQ(a->yData(), QVector<double>{1.5});
    EXPECT_EQ(b->yData(), QVector<double>{2.5});
    EXPECT_EQ(a->xData(), b->xData());

    graph->append(QStringLiteral(",4,99,100"), 11.0);  // first missing, extras ignored
    EXPECT_EQ(a->xData(), QVector<double>{10});
    EXPECT_EQ(b->yData(), (QVector<double>{2.5, 4}));

    // The curves without a value of their own get no point at all, so their lengths may differ.
    graph->append(QVector<double>{7}, 12.0);  // fewer values than curves
    EXPECT_EQ(a->yData(), (QVector<double>{1.5, 7}));
    EXPECT_EQ(b->xData(), (QVector<double>{10, 11}));

    graph->append(QVector<double>{}, 13.0);  // empty sequence: nothing happens
    EXPECT_EQ(a->xData().size(), 2);

    // A bad field leaves every curve as it was.
    EXPECT_THROW(graph->append(QStringLiteral("8, volts"), 14.0), std::invalid_argument);
    EXPECT_EQ(a->xData().size(), 2);
    EXPECT_EQ(b->xData().size(), 2);

    // Without a time both get the same current time.
    const double before = nowSeconds();
    graph->append(QStringList{"1", "2"});
    EXPECT_EQ(a->xData().last(), b->xData().last());
    EXPECT_GE(a->xData().last(), before);
}

TEST_F(LoggerGraphTest, CurveColoursPenAndSymbol) {
    auto* graph = new LoggerGraph(&canvas, canvas.plotLayout());
    QVector<LoggerPlot*> curves;
    for (int i = 0; i < 6; ++i) curves << graph->addPlot();
    // There are five colours, so the sixth curve (i = 5) starts again with the first.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(curves[i]->pen().color(), QColor(DEFAULT_COLS[i % 5])) << i;
    }
    LoggerPlotOptions symbolOnly;
    symbolOnly.symbol = QCPScatterStyle::ssCircle;
    LoggerPlot* dots = graph->addPlot(symbolOnly);  // seventh curve: index 6 % 5 = 1
    // For a curve with symbols the automatic colour goes to the outline of the symbol, so that is
    // where it is checked.
    EXPECT_EQ(dots->scatterStyle().pen().color(), QColor(DEFAULT_COLS[1]));
    LoggerPlotOptions ownPen;
    // A pen given in the options wins over the automatic colour.
    ownPen.pen = QPen(Qt::black);
    EXPECT_EQ(graph->addPlot(ownPen)->pen().color(), QColor(Qt::black));
}

TEST_F(LoggerGraphTest, ClearRestoresAutomaticRanging) {
    LoggerGraphOptions options;
    options.ylabel = "Temp";
    auto* graph = new LoggerGraph(&canvas, canvas.plotLayout(), options);
    LoggerPlot* curve = graph->addPlot();
    const double t0 = 1.7e9;
    for (int i = 0; i < 10; ++i) curve->append(20.0 + i, t0 + i);
    // The ranges are brought up to date during a replot, not by append(), so they can be read only
    // after this call.
    canvas.replot();
    EXPECT_DOUBLE_EQ(graph->axis(QCPAxis::atBottom)->range().lower, t0);
    // The range ends exactly at the data, 20 + 9 = 29, with no margin added.
    EXPECT_DOUBLE_EQ(graph->axis(QCPAxis::atLeft)->range().upper, 29);
    EXPECT_EQ(graph->axis(QCPAxis::atLeft)->label(), "Temp");

    graph->disableAutoRange();
    graph->axis(QCPAxis::atLeft)->setRange(0, 1);
    curve->append(50.0, t0 + 20);
    canvas.replot();
    // The new value of 50 lies far outside 0 to 1, yet the range set by hand stays.
    EXPECT_DOUBLE_EQ(graph->axis(QCPAxis::atLeft)->range().upper, 1);

    graph->clear();
    // clear() removes the points and also turns automatic ranging back on for both axes.
    EXPECT_TRUE(graph->autoRangeX() && graph->autoRangeY());
    curve->append(-3.0, t0 + 30);
    curve->append(-1.0, t0 + 31);
    canvas.replot();
    // The range covers only the two new values. Points from before the clear, the range of 0 to 1
    // set by hand, or a forced zero would all widen it.
    EXPECT_DOUBLE_EQ(graph->axis(QCPAxis::atLeft)->range().lower, -3);
    EXPECT_DOUBLE_EQ(graph->axis(QCPAxis::atLeft)->range().upper, -1);
}

TEST_F(LoggerGraphTest, DateAxisLabelsOnTheCanvas) {
    auto* graph = new LoggerGraph(&canvas, canvas.plotLayout());
    LoggerPlot* curve = graph->addPlot();
    // A fixed time in UTC makes the data the same on every machine. The 61 points lie a minute
    // apart and so span one hour.
    const double t0 = QDateTime(QDate(2024, 3, 10), QTime(11, 0), Qt::UTC).toSecsSinceEpoch();
    for (int i = 0; i <= 60; ++i) curve->append(std::sin(i / 10.0), t0 + 60.0 * i);
    canvas.replot();
    canvas.replot();  // the second layout sees the axis's final length
    QCPAxis* bottom = graph->axis(QCPAxis::atBottom);
    const QVector<double> ticks = bottom->tickVector();
    const QVector<QString> labels = bottom->tickVectorLabels();
    ASSERT_FALSE(ticks.isEmpty());
    ASSERT_EQ(ticks.size(), labels.size());
    // The ticks must rise strictly: a repeated one would print two labels at the same place.
    for (int i = 1; i < ticks.size(); ++i) EXPECT_LT(ticks[i - 1], ticks[i]);
    for (const QString& label : labels) {
        // Only the form of the label is checked, two digits on each side of the colon, and not the
        // hour itself.
        EXPECT_TRUE(QRegExp("\\d\\d:\\d\\d").exactMatch(label)) << label.toStdString();
    }
}

TEST_F(LoggerGraphTest, LegendAtItsOffsetWithOneRowPerNamedCurve) {
    LoggerGraphOptions options;
    // A positive x counts from the left edge, a negative y from the bottom edge upwards.
    options.legend = QPointF(10, -10);
    auto* graph = new LoggerGraph(&canvas, canvas.plotLayout(), options);
    LoggerPlotOptions named;
    named.name = "TEC";
    graph->addPlot(named);
    graph->addPlot();  // unnamed: no row
    // The options are reused with another name, so a curve has to keep the name it was added with.
    named.name = "Current";
    graph->addPlot(named);
    canvas.replot();
    MyLegend* legend = graph->legend();
    ASSERT_NE(legend, nullptr);
    EXPECT_EQ(MyLegend::of(graph), legend);
    EXPECT_FALSE(legend->spacer());
    EXPECT_EQ(legend->itemCount(), 2);
    EXPECT_EQ(legend->outerRect().left(), graph->rect().left() + 10);
    // 10 px above the bottom edge (QRect's bottom() is one pixel inside the edge).
    EXPECT_NEAR(graph->rect().bottom() - legend->outerRect().bottom(), 10, 1);
}

TEST_F(LoggerGraphTest, ReplacedTitleKeepsOldTextAndHidesWhenEmpty) {
    LoggerGraphOptions options;
    options.title = "Laser";
    auto* graph = new LoggerGraph(&canvas, canvas.plotLayout(), options);
    // Called without a text, the function takes over the text of the title it replaces.
    MyLabelItem* title = replacePlotTitle(graph);
    EXPECT_EQ(title->text(), "Laser");
    EXPECT_EQ(title->padding(), QMargins(0, 5, 0, 15));
    EXPECT_EQ(canvas.plotLayout()->element(0, 0), title);
    // Still two rows, title and graph: the new title takes the old one's cell and doesn't push the
    // graph down.
    EXPECT_EQ(canvas.plotLayout()->rowCount(), 2);

    // An empty string passed on purpose is not the same as no argument: it blanks the title and
    // does not keep "Laser".
    MyLabelItem* empty = replacePlotTitle(graph, QString());
    EXPECT_EQ(canvas.plotLayout()->rowCount(), 2);
    EXPECT_FALSE(empty->visible());
    // A hidden title must also ask for no height, or its padding of 5 and 15 pixels would leave an
    // empty strip above the graph.
    EXPECT_EQ(empty->minimumOuterSizeHint().height(), 0);
}

TEST_F(LoggerGraphTest, CreateLoggingPlotPlacesAGraphWithLegend) {
    LoggerGraph* graph = createLoggingPlot(&canvas, canvas.plotLayout(), "mA", 0);
    // element() takes the row first, so the graph sits in row 0, column 1.
    EXPECT_EQ(canvas.plotLayout()->element(0, 1), graph);
    ASSERT_NE(graph->legend(), nullptr);
    EXPECT_EQ(graph->legend()->offset(), QPointF(10, -10));
    EXPECT_EQ(graph->axis(QCPAxis::atLeft)->label(), "mA");
}

using RemovableScatterTest = CanvasFixture;

TEST_F(RemovableScatterTest, EachHitPointIsAskedAbout) {
    auto* rect = new QCPAxisRect(&canvas);
    canvas.plotLayout()->addElement(0, 0, rect);
    rect->axis(QCPAxis::atBottom)->setRange(0, 10);
    rect->axis(QCPAxis::atLeft)->setRange(0, 10);
    auto* points = new RemovableScatterPlot(rect);
    // At 600 pixels for 10 units, 5 and 5.01 are less than one pixel apart, so a click on one hits
    // both. The point at 8 is out of reach.
    points->addData({5, 5.01, 8}, {5, 5, 2});  // two points under one click
    canvas.show();
    canvas.replot();

    QSignalSpy removed(points, &RemovableScatterPlot::pointRemoved);
    QSignalSpy changed(points, &RemovableScatterPlot::plotChanged);
    QVector<QString> questions;
    int asked = 0;
    // The responder answers the question boxes in place of a user. It refers to local variables of
    // this test, so the previous one is put back right after the click.
    auto previous =
        juvui::testing::set_msgbox_responder([&](const juvui::testing::MsgboxRecord& r) {
            EXPECT_EQ(r.title, "Remove datapoint");
            questions << r.text;
            // The counter is read before it is raised: the first question gets Yes, the second No.
            return asked++ == 0 ? QMessageBox::Yes : QMessageBox::No;
        });
    const QPointF at = points->coordsToPixels(5, 5);
    QTest::mouseClick(&canvas, Qt::LeftButton, {}, at.toPoint());
    juvui::testing::set_msgbox_responder(previous);

    ASSERT_EQ(questions.size(), 2);
    // A whole number keeps one decimal, "5.0", while 5.01 is shown as it is.
    EXPECT_EQ(questions[0], "Remove value at 5.0?");
    EXPECT_EQ(questions[1], "Remove value at 5.01?");
    // Only the confirmed point is removed and reported, which leaves two of the three.
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][0].toDouble(), 5.0);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(points->dataCount(), 2);

    // A click on empty space asks nothing.
    juvui::testing::MsgboxRecorder recorder(QMessageBox::Yes);
    // The spot (1, 9) is far from both remaining points. The recorder would note any box that
    // opened, so an empty list shows that none did.
    QTest::mouseClick(&canvas, Qt::LeftButton, {}, points->coordsToPixels(1, 9).toPoint());
    EXPECT_TRUE(recorder.records.isEmpty());
}
