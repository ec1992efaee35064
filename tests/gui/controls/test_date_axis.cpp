// Date axis: zoom levels by density, skip factors, ticks on local boundaries and their labels.
// The whole test process runs in a time zone five hours west of UTC without daylight saving.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFontMetricsF>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "gui/controls/DateAxisItem.h"

namespace {

// Seconds since the epoch for a UTC date and time. The seconds are added as a double because the
// Qt call returns whole seconds and the millisecond tests need fractions.
double utc(int y, int mo, int d, int h = 0, int mi = 0, double s = 0) {
    return double(QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC).toSecsSinceEpoch()) + s;
}

class DateAxisTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // In POSIX notation a positive number means west of Greenwich, so EST5 is UTC-5, and
        // without a second zone name there is no daylight saving. tzset() makes the C library take
        // over the new value.
        setenv("TZ", "EST5", 1);
        tzset();
    }
};

// Levels are told apart by address, as they are global objects; the names make a failed comparison
// readable.
const char* levelName(const ZoomLevel* level) {
    if (level == &YEAR_MONTH_ZOOM_LEVEL) return "YEAR_MONTH";
    if (level == &MONTH_DAY_ZOOM_LEVEL) return "MONTH_DAY";
    if (level == &DAY_HOUR_ZOOM_LEVEL) return "DAY_HOUR";
    if (level == &HOUR_MINUTE_ZOOM_LEVEL) return "HOUR_MINUTE";
    if (level == &HMS_ZOOM_LEVEL) return "HMS";
    if (level == &MS_ZOOM_LEVEL) return "MS";
    return "?";
}

}  // namespace

TEST_F(DateAxisTest, UtcOffsetIsFiveHoursWest) {
    DateAxisItem axis;
    // Positive to the west: 5 * 3600 = 18000, the amount to subtract from UTC to get local time.
    EXPECT_EQ(axis.utcOffset, 18000);
}

TEST_F(DateAxisTest, DensityChoosesZoomLevel) {
    // Density is seconds per pixel, so an hour on 600 pixels is 6. A density equal to a threshold
    // already belongs to the coarser level: 0.5 gives HOUR_MINUTE, and the next double below it
    // still gives HMS.
    const struct {
        double density;
        const char* level;
    } cases[] = {
        {0.001, "MS"},
        {1.0 / 60, "HMS"},  // the threshold itself is not greater than the density
        {std::nextafter(0.5, 0.0), "HMS"},
        {0.5, "HOUR_MINUTE"},
        {6, "HOUR_MINUTE"},
        {15, "DAY_HOUR"},
        {7199, "MONTH_DAY"},
        {43199, "YEAR_MONTH"},
        {50000, "YEAR_MONTH"},
    };
    DateAxisItem axis;
    for (const auto& c : cases) {
        axis.setZoomLevelForDensity(c.density);
        EXPECT_STREQ(levelName(axis.zoomLevel), c.level) << "density " << c.density;
        // The levels are shared globals, so the chosen one must be given the offset of this axis.
        EXPECT_EQ(axis.zoomLevel->utcOffset, axis.utcOffset);
    }
}

TEST_F(DateAxisTest, SkipFactors) {
    const TickSpec& minutes = HOUR_MINUTE_ZOOM_LEVEL.tickSpecs[1];  // 1, 5, 15
    const TickSpec& days = HOUR_MINUTE_ZOOM_LEVEL.tickSpecs[0];     // no skipping
    const TickSpec& years = YEAR_MONTH_ZOOM_LEVEL.tickSpecs[0];     // 1, 5, 10, 25
    // The factor is the first whose spacing is above minSpc; when a round runs out, the factors
    // are tried again times ten. For 360 s, 5 minutes are 300 s, too few, and 15 are 900 s. For
    // 9000 s, 150 minutes equal it and do not count, 100 from the third round are 6000 s, and 500
    // are enough.
    const struct {
        const TickSpec* spec;
        double minSpc;
        int factor;
    } cases[] = {
        {&minutes, 30, 1},      // below the spacing
        {&minutes, 60, 5},      // 60 * 1 is not above 60
        {&minutes, 360, 15},    //
        {&minutes, 900, 50},    // second round: 10, 50, 150
        {&minutes, 9000, 500},  // third round
        {&days, 1e9, 1},       {&years, 1e9, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.spec->skipFactor(c.minSpc), c.factor) << c.minSpc;
    }
}

TEST_F(DateAxisTest, Steppers) {
    // A stepper returns the next tick after t for the skip factor n. Seconds and years go to
    // multiples of the step: 130 with 15 * 60 gives 900, and 2023 with 25 gives 2025. Months
    // instead count n on from the start of the current month, so 15 November plus 3 is 1 February.
    const struct {
        const char* what;
        Stepper step;
        double t;
        int n;
        double next;
    } cases[] = {
        {"seconds: strictly after a multiple", makeSStepper(60), 120, 1, 180},
        {"seconds: factor", makeSStepper(60), 130, 15, 900},
        {"milliseconds", makeMSStepper(0.001), 10.0004, 1, 10.001},
        {"milliseconds: factor", makeMSStepper(0.001), 10.0004, 100, 10.1},
        {"months: carries the year", makeMStepper(1), utc(2023, 11, 15, 13), 3, utc(2024, 2, 1)},
        {"months: not aligned to n", makeMStepper(1), utc(2023, 3, 1), 5, utc(2023, 8, 1)},
        {"years", makeYStepper(1), utc(2023, 6, 1), 1, utc(2024, 1, 1)},
        {"years: multiple of n", makeYStepper(1), utc(2023, 6, 1), 25, utc(2025, 1, 1)},
    };
    for (const auto& c : cases) {
        // The tolerance serves the fractional rows. Doubles near 1.7e9 lie about 2.4e-7 apart, so
        // the date rows have to match exactly.
        EXPECT_NEAR(c.step(c.t, c.n), c.next, 1e-9) << c.what;
    }
}

// One hour on 600 pixels around local midnight: quarter-hour minute ticks and a single day tick
// at local midnight, 05:00 UTC, produced only at the day level.
TEST_F(DateAxisTest, HourSpanAroundLocalMidnight) {
    DateAxisItem axis;
    const double lo = utc(2024, 3, 10, 4, 30);  // 23:30 local
    const double hi = utc(2024, 3, 10, 5, 30);  // 00:30 local
    const TickLevels levels = axis.tickValues(lo, hi, 600);
    EXPECT_EQ(axis.zoomLevel, &HOUR_MINUTE_ZOOM_LEVEL);
    // At 6 seconds per pixel, 360 s correspond to 60 pixels, the least distance between ticks.
    EXPECT_EQ(HOUR_MINUTE_ZOOM_LEVEL.tickSpecs[1].skipFactor(360), 15);

    ASSERT_EQ(levels.size(), 2);
    EXPECT_EQ(levels[0].first, DAY_SPACING);
    EXPECT_EQ(levels[0].second, QVector<double>{utc(2024, 3, 10, 5, 0)});
    EXPECT_EQ(axis.tickStrings(levels[0].second, DAY_SPACING), QStringList{"10 Mar"});

    EXPECT_EQ(levels[1].first, MINUTE_SPACING);
    // 05:00 is missing because the day level already has it. The range starts on a quarter hour
    // too, but 04:30 gets no tick, while the end at 05:30 does.
    const QVector<double> minutes{utc(2024, 3, 10, 4, 45), utc(2024, 3, 10, 5, 15),
                                  utc(2024, 3, 10, 5, 30)};
    EXPECT_EQ(levels[1].second, minutes);
    EXPECT_EQ(axis.tickStrings(levels[1].second, MINUTE_SPACING),
              (QStringList{"23:45", "00:15", "00:30"}));
}

TEST_F(DateAxisTest, NoDayTickWithoutLocalMidnight) {
    DateAxisItem axis;
    const TickLevels levels =
        axis.tickValues(utc(2024, 3, 10, 15, 0), utc(2024, 3, 10, 16, 0), 600);
    ASSERT_EQ(levels.size(), 2);
    // The day level stays in the list with no ticks, so the minutes keep index 1.
    EXPECT_TRUE(levels[0].second.isEmpty());
    EXPECT_EQ(axis.tickStrings(levels[1].second, MINUTE_SPACING),
              (QStringList{"10:15", "10:30", "10:45", "11:00"}));
}

TEST_F(DateAxisTest, MillisecondTicksAndLabels) {
    DateAxisItem axis;
    const double minute = utc(2024, 3, 10, 12, 34);
    // Half a second on 600 pixels: 0.05 s minimum spacing, so every 100 ms.
    const TickLevels levels = axis.tickValues(minute + 12.0, minute + 12.5, 600);
    EXPECT_EQ(axis.zoomLevel, &MS_ZOOM_LEVEL);
    ASSERT_EQ(levels.size(), 2);
    EXPECT_TRUE(levels[0].second.isEmpty());
    EXPECT_EQ(axis.tickStrings(levels[1].second, MS_SPACING),
              (QStringList{"12.100", "12.200", "12.300", "12.400", "12.500"}));

    // A time of this size cannot hold .345 exactly and may lie just below it, so the label has to
    // round; cutting off could show 12.344.
    EXPECT_EQ(axis.tickStrings({minute + 12.345}, MS_SPACING), QStringList{"12.345"});
}

TEST_F(DateAxisTest, SkippedYearsHideMonths) {
    DateAxisItem axis;
    // Thirty years on 300 pixels: years every 10 (local new year, 05:00 UTC), no month ticks.
    const TickLevels levels = axis.tickValues(utc(2000, 1, 1), utc(2030, 1, 1), 300);
    EXPECT_EQ(axis.zoomLevel, &YEAR_MONTH_ZOOM_LEVEL);
    // Thirty years on 300 pixels make 60 pixels about 6 years: a step of 5 is too small, so 10 is
    // used. Once years are skipped, the finer month level is dropped altogether.
    ASSERT_EQ(levels.size(), 1);
    // Local new year 2000 comes five hours after the start of the range and is included; that of
    // 2030 comes five hours after its end and is not.
    EXPECT_EQ(axis.tickStrings(levels[0].second, YEAR_SPACING),
              (QStringList{"2000", "2010", "2020"}));
}

TEST_F(DateAxisTest, YearStepPastCalendarEndEndsQuietly) {
    const TickSpec& years = YEAR_MONTH_ZOOM_LEVEL.tickSpecs[0];
    const auto [ticks, skip] =
        years.makeTicks(utc(9995, 6, 1), utc(9999, 6, 1) + 10 * YEAR_SPACING, 0);
    EXPECT_EQ(skip, 1);
    const QVector<double> expected{utc(9996, 1, 1), utc(9997, 1, 1), utc(9998, 1, 1),
                                   utc(9999, 1, 1)};
    EXPECT_EQ(ticks, expected);

    // A date beyond the calendar has no label.
    DateAxisItem axis;
    // No tickValues() call has chosen a level on this axis, so it is set by hand.
    axis.setZoomLevelForDensity(50000);
    // Two days are needed: one day later is 10000-01-01 00:00 UTC, which is still 31 December 9999
    // in local time.
    EXPECT_EQ(axis.tickStrings({utc(9999, 12, 31) + 2 * DAY_SPACING}, YEAR_SPACING),
              QStringList{""});
}

TEST_F(DateAxisTest, DegenerateAxisGivesNoTicks) {
    DateAxisItem axis;
    // A length of zero would leave no density to compute, and an infinite range would have no last
    // tick.
    EXPECT_TRUE(axis.tickValues(0, 100, 0).isEmpty());
    EXPECT_TRUE(axis.tickValues(0, INFINITY, 600).isEmpty());
}

// Tick labels on a 600-pixel axis never run into one another, at spans from seconds to years:
// where a finer level's label would overlap a coarser one (or its neighbour), it is left out.
TEST_F(DateAxisTest, LabelsNeverOverlapFromSecondsToYears) {
    QCustomPlot plot;
    plot.resize(600, 200);
    // With fixed margins the axis stays 600 pixels wide, whatever room the labels would ask for.
    plot.axisRect()->setAutoMargins(QCP::msNone);
    plot.axisRect()->setMargins(QMargins(0, 0, 0, 40));
    DateAxisItem::install(plot.xAxis);
    const double start = utc(2021, 12, 15, 10, 0);
    const double day = 86400, year = 365 * day;
    for (double span : {10.0, 600.0, 6 * 3600.0, 3 * day, 60 * day, year, 3 * year, 10 * year, 40 * year}) {
        SCOPED_TRACE(span);
        plot.xAxis->setRange(start, start + span);
        // The tick and label vectors read below are brought up to date by the replot.
        plot.replot();
        const QVector<double> ticks = plot.xAxis->tickVector();
        const QVector<QString> labels = plot.xAxis->tickVectorLabels();
        ASSERT_EQ(ticks.size(), labels.size());
        const QFontMetricsF metrics(plot.xAxis->tickLabelFont());
        QVector<QPair<double, double>> extents;
        for (int i = 0; i < ticks.size(); ++i) {
            // A label that was left out is an empty string whose tick remains, so it takes up no
            // room.
            if (labels[i].isEmpty()) continue;
            const double x = plot.xAxis->coordToPixel(ticks[i]);
            const double half = metrics.boundingRect(labels[i]).width() / 2;
            extents.append({x - half, x + half});
        }
        // Guards against passing by leaving out nearly every label.
        EXPECT_GE(extents.size(), 2);
        // Ticks of coarser and finer levels need not come in order of position. Once sorted by
        // left edge, it is enough to compare neighbours to rule out every overlap.
        std::sort(extents.begin(), extents.end());
        for (int i = 1; i < extents.size(); ++i)
            EXPECT_LE(extents[i - 1].second, extents[i].first) << "labels " << i - 1 << " and " << i;
    }
}
