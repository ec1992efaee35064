/*
 * Computes tick positions and labels for a time axis whose values are seconds since 1970.
 * generate() derives the seconds per pixel, picks a zoom level from it, and lets that level's tick
 * specs produce positions from coarse to fine. The steppers work on wall-clock time, so utcOffset
 * is subtracted before stepping and added back to the results. Labels are formatted with the same
 * offset and dropped where they would overlap one already kept. The zoom level has to be chosen by
 * tickValues() before tickStrings() can look up a format.
 */
#include "gui/controls/DateAxisItem.h"

#include <QFontMetricsF>
#include <optional>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>

namespace {

// Calendar arithmetic on the proleptic Gregorian calendar, limited like the usual date types to
// the years 1 to 9999.
constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;
constexpr double kSecondsPerDay = 86400.0;

struct Civil {
    long long year;
    int month;  // 1..12
    int day;    // 1..31
};

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
long long daysFromCivil(long long y, int m, int d) {
    // Years are counted from March, which puts the leap day at the end. January and February
    // therefore belong to the year before.
    y -= m <= 2;
    // Integer division rounds toward zero; the shift by 399 makes it round down for negative
    // years.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 -
    // 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil(), through the same March-based 400-year eras. Day 0 gives era 4,
// yoe 369, doy 306 and mp 10, hence day 1, month 1, and the year 1969 + 1 = 1970.
Civil civilFromDays(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    return {era * 400 + yoe + (m <= 2), m, d};
}

void checkYear(long long year) {
    if (year < kMinYear || year > kMaxYear) throw CalendarRangeError("year is out of range");
}

// The UTC calendar date of t; throws outside the calendar.
Civil utcDate(double t) {
    if (!std::isfinite(t)) throw CalendarRangeError("timestamp is not finite");
    // Beyond these bounds the day count itself would be meaningless.
    if (std::abs(t) > 1e15) throw CalendarRangeError("timestamp is out of range");
    // floor() matters before 1970: -1 s belongs to day -1, 1969-12-31, whereas truncation would
    // give day 0.
    const Civil c = civilFromDays((long long)std::floor(t / kSecondsPerDay));
    checkYear(c.year);
    return c;
}

double timestampOf(long long year, int month, int day) {
    checkYear(year);
    return double(daysFromCivil(year, month, day)) * kSecondsPerDay;
}

const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Steppers

Stepper makeSStepper(double s) {
    // Returns the first multiple of n * s strictly after t. With s = 3600 and n = 6, both 21600
    // and 30000 lead to 43200. Multiples count from 0 and not from the visible range, so ticks
    // stay in place while the axis is scrolled.
    return [s](double t, int n) {
        const double step = n * s;
        return (std::floor(t / step) + 1) * step;
    };
}

Stepper makeMSStepper(double s) {
    // Works in milliseconds, so that the step is a whole number rather than a small fraction. With
    // s = 0.001, n = 5 and t = 2.0031, the step is 5 and floor(2003.1 / 5) is 400, which gives 401
    // * 5 / 1000 = 2.005.
    return [s](double t, int n) {
        const double step = n * 1000 * s;
        return (std::floor(1000 * t / step) + 1) * step / 1000;
    };
}

Stepper makeMStepper(double s) {
    return [s](double t, int n) {
        const Civil d = utcDate(t);
        // A zero-based month count that may run past December: three months after November 2023 is
        // 11 + 3 - 1 = 13, so one year is carried and month 13 % 12 + 1 = 2 remains, giving
        // 2024-02-01.
        const long long base0m = d.month + (long long)(n * s) - 1;
        return timestampOf(d.year + base0m / 12, int(base0m % 12) + 1, 1);
    };
}

Stepper makeYStepper(double s) {
    return [s](double t, int n) {
        const Civil d = utcDate(t);
        // n * s has to be at least 1, since the truncated step is a divisor below. With a step of
        // 5, 2023 leads to 2025, and 2025 to 2030.
        const long long step = (long long)(n * s);
        return timestampOf((d.year / step + 1) * step, 1, 1);
    };
}

QString formatUtc(double t, const QString& format) {
    if (!std::isfinite(t)) throw CalendarRangeError("timestamp is not finite");
    double whole = std::floor(t);
    long long micro = std::llround((t - whole) * 1e6);
    // Rounding can reach a full second: 59.9999999 gives 1000000 microseconds, which is carried to
    // 60 before the date is worked out, so minute, hour and day roll over too.
    if (micro >= 1000000) {
        whole += 1;
        micro -= 1000000;
    }
    const Civil date = utcDate(whole);
    // Subtracting the floored day keeps the result within 0..86399 for negative times as well: -1
    // gives 86399, that is 23:59:59.
    const double secondsOfDay = whole - std::floor(whole / kSecondsPerDay) * kSecondsPerDay;
    const int sod = int(secondsOfDay);
    const int hour = sod / 3600, minute = sod / 60 % 60, second = sod % 60;

    QString out;
    for (int i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        // A "%" at the very end has no code after it and is copied as it stands.
        if (c != QLatin1Char('%') || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        const QChar code = format.at(++i);
        switch (code.toLatin1()) {
            case 'Y':
                out += QString::asprintf("%04lld", date.year);
                break;
            case 'b':
                out += QLatin1String(kMonthNames[date.month - 1]);
                break;
            case 'm':
                out += QString::asprintf("%02d", date.month);
                break;
            case 'd':
                out += QString::asprintf("%02d", date.day);
                break;
            case 'H':
                out += QString::asprintf("%02d", hour);
                break;
            case 'M':
                out += QString::asprintf("%02d", minute);
                break;
            case 'S':
                out += QString::asprintf("%02d", second);
                break;
            case 'f':
                out += QString::asprintf("%06lld", micro);
                break;
            case '%':
                out += QLatin1Char('%');
                break;
            default:
                // An unknown code is written out unchanged together with its "%".
                out += QLatin1Char('%');
                out += code;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// TickSpec and ZoomLevel

int TickSpec::skipFactor(double minSpc) const {
    // A factor of 1 means no skipping: either the spec does not allow it, or its own spacing is
    // already wider than the minimum.
    if (!autoSkip || autoSkip->isEmpty() || minSpc < spacing) return 1;
    // No product exceeds infinity, so the search below would not end.
    if (!std::isfinite(minSpc)) return INT_MAX;
    // Tries the multipliers, then ten times them, and so on, until the spacing exceeds minSpc.
    // With spacing 3600, multipliers 1 and 6 and minSpc 30000, the products 3600 and 21600 are too
    // small and 36000 fits, so the factor is 10. The multipliers must be in ascending order for
    // the smallest fit to be found first.
    for (double scale = 1;; scale *= 10) {
        for (int multiplier : *autoSkip) {
            const double f = multiplier * scale;
            if (spacing * f > minSpc) return f >= double(INT_MAX) ? INT_MAX : int(f);
        }
    }
}

QPair<QVector<double>, int> TickSpec::makeTicks(double minVal, double maxVal, double minSpc) const {
    QVector<double> ticks;
    const int n = skipFactor(minSpc);
    try {
        // The steppers return a value after their argument, so a tick lying exactly on minVal is
        // not produced.
        double x = step(minVal, n);
        while (x <= maxVal) {
            ticks.append(x);
            const double next = step(x, n);
            // Written as a negation so that NaN ends the loop too. At large values a small step
            // can vanish in rounding and would otherwise repeat forever.
            if (!(next > x)) break;  // no progress at this magnitude
            x = next;
        }
    } catch (const std::exception&) {
        // A date beyond the calendar ends the sequence with the ticks made so far.
    }
    return {ticks, n};
}

TickLevels ZoomLevel::tickValues(double minVal, double maxVal, double minSpc) const {
    // Shifts the range to wall-clock time so that day and month steps fall on local midnight.
    const double lo = minVal - utcOffset;
    const double hi = maxVal - utcOffset;
    TickLevels result;
    QVector<double> produced;
    for (const TickSpec& spec : tickSpecs) {
        const auto [ticks, skip] = spec.makeTicks(lo, hi, minSpc);
        QVector<double> fresh;
        for (double t : ticks) {
            const double tick = t + utcOffset;
            // A position already produced by a coarser spec stays with that spec and its format:
            // midnight is shown as a date, not also as 00:00. The tolerance absorbs rounding
            // differences between the steppers.
            const bool seen = std::any_of(produced.begin(), produced.end(),
                                          [&](double p) { return std::abs(p - tick) <= 1e-6; });
            if (!seen) fresh.append(tick);
        }
        produced += fresh;
        result.append({spec.spacing, fresh});
        if (skip > 1) break;  // finer levels would crowd the skipped ones
    }
    return result;
}

// In each zoom level the specs run from coarse to fine, an order tickValues() relies on when it
// drops repeated positions. These objects are shared by the axes, so the chosen one receives the
// axis's utcOffset before it is used.
ZoomLevel YEAR_MONTH_ZOOM_LEVEL{{{YEAR_SPACING, makeYStepper(1), "%Y", QVector<int>{1, 5, 10, 25}},
                                 {MONTH_SPACING, makeMStepper(1), "%b", std::nullopt}}};
ZoomLevel MONTH_DAY_ZOOM_LEVEL{
    {{MONTH_SPACING, makeMStepper(1), "%b", std::nullopt},
     {DAY_SPACING, makeSStepper(DAY_SPACING), "%d %b", QVector<int>{1, 5}}}};
ZoomLevel DAY_HOUR_ZOOM_LEVEL{
    {{DAY_SPACING, makeSStepper(DAY_SPACING), "%d %b", std::nullopt},
     {HOUR_SPACING, makeSStepper(HOUR_SPACING), "%H:%M", QVector<int>{1, 6}}}};
ZoomLevel HOUR_MINUTE_ZOOM_LEVEL{
    {{DAY_SPACING, makeSStepper(DAY_SPACING), "%d %b", std::nullopt},
     {MINUTE_SPACING, makeSStepper(MINUTE_SPACING), "%H:%M", QVector<int>{1, 5, 15}}}};
ZoomLevel HMS_ZOOM_LEVEL{
    {{SECOND_SPACING, makeSStepper(SECOND_SPACING), "%H:%M:%S", QVector<int>{1, 5, 15, 30}}}};
ZoomLevel MS_ZOOM_LEVEL{
    {{MINUTE_SPACING, makeSStepper(MINUTE_SPACING), "%H:%M:%S", std::nullopt},
     {MS_SPACING, makeMSStepper(MS_SPACING), "%S.%f", QVector<int>{1, 5, 10, 25}}}};

// Least room between two tick labels, in pixels.
constexpr double kLabelGap = 6;

double localUtcOffset() {
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Negated so that subtracting it gives wall-clock time: two hours east of UTC it is -7200, and
    // t - (-7200) is local time.
    return -double(local.tm_gmtoff);
}

// ---------------------------------------------------------------------------------------------
// DateAxisItem

DateAxisItem::DateAxisItem(QCPAxis* axis) : utcOffset(localUtcOffset()), axis_(axis) {}

QSharedPointer<DateAxisItem> DateAxisItem::install(QCPAxis* axis) {
    // The returned pointer and the axis share ownership, so the caller may drop its copy.
    QSharedPointer<DateAxisItem> ticker(new DateAxisItem(axis));
    axis->setTicker(ticker);
    return ticker;
}

const QVector<QPair<double, ZoomLevel*>>& DateAxisItem::zoomLevels() {
    // The keys are upper limits in seconds per pixel. Since minSpc is density / maxTicksPerPt,
    // each number is the minimum tick distance at which the level gives way to the next. From 30 s
    // up to 432000 s it equals the largest multiplier of the level's finest spec: 900 s is 15
    // minutes and 21600 s is 6 hours. A change to those multipliers needs a matching change here.
    static const QVector<QPair<double, ZoomLevel*>> levels{
        {1 * maxTicksPerPt, &MS_ZOOM_LEVEL},
        {30 * maxTicksPerPt, &HMS_ZOOM_LEVEL},
        {900 * maxTicksPerPt, &HOUR_MINUTE_ZOOM_LEVEL},
        {21600 * maxTicksPerPt, &DAY_HOUR_ZOOM_LEVEL},
        {432000 * maxTicksPerPt, &MONTH_DAY_ZOOM_LEVEL},
        {2592000 * maxTicksPerPt, &YEAR_MONTH_ZOOM_LEVEL},
    };
    return levels;
}

void DateAxisItem::setZoomLevelForDensity(double density) {
    auto levels = zoomLevels();
    std::sort(levels.begin(), levels.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Used when the density reaches or passes all the limits.
    ZoomLevel* chosen = levels.last().second;
    for (const auto& level : levels) {
        if (level.first > density) {
            chosen = level.second;
            break;
        }
    }
    zoomLevel = chosen;
    zoomLevel->utcOffset = utcOffset;
}

TickLevels DateAxisItem::tickValues(double minVal, double maxVal, double size) {
    // The negated test also rejects NaN. An empty result returns before a zoom level is chosen.
    if (!(size > 0)) return {};
    const double density = (maxVal - minVal) / size;
    if (!std::isfinite(density)) return {};
    setZoomLevelForDensity(density);
    const double minSpc = density / maxTicksPerPt;
    return zoomLevel->tickValues(minVal, maxVal, minSpc);
}

QStringList DateAxisItem::tickStrings(const QVector<double>& values, double spacing) const {
    const TickSpec* spec = nullptr;
    for (const TickSpec& s : zoomLevel->tickSpecs) {
        // Exact comparison works because the spacing handed in was copied unchanged from one of
        // these specs.
        if (s.spacing == spacing) {
            spec = &s;
            break;
        }
    }
    QStringList labels;
    for (double v : values) {
        QString text;
        if (spec) {
            try {
                text = formatUtc(v - utcOffset, spec->format);
                // Cuts microseconds to milliseconds: "05.123000" becomes "05.123".
                if (spec->format.contains(QLatin1String("%f"))) text.chop(3);
            } catch (const std::exception&) {
                text.clear();
            }
        }
        // Appended even when empty, so that labels and values keep the same indexes.
        labels.append(text);
    }
    return labels;
}

int DateAxisItem::axisLength() const {
    if (!axis_) return 0;
    QCPAxisRect* rect = axis_->axisRect();
    int length = axis_->orientation() == Qt::Horizontal ? rect->width() : rect->height();
    if (length <= 0 && axis_->parentPlot()) {
        // Before the first layout: the canvas size is the best estimate.
        const QRect viewport = axis_->parentPlot()->viewport();
        length = axis_->orientation() == Qt::Horizontal ? viewport.width() : viewport.height();
    }
    return length;
}

void DateAxisItem::generate(const QCPRange& range, const QLocale&, QChar, int,
                            QVector<double>& ticks, QVector<double>* subTicks,
                            QVector<QString>* tickLabels) {
    const int length = axisLength();
    const TickLevels levels = tickValues(range.lower, range.upper, length);
    // Labels that would run into one another are left empty (the tick stays): coarse levels
    // first, and each label only when it keeps clear of every label kept before it.
    std::optional<QFontMetricsF> metrics;
    if (axis_) metrics.emplace(axis_->tickLabelFont());
    const bool horizontal = !axis_ || axis_->orientation() == Qt::Horizontal;
    // Pixels per second of axis range. Zero turns the overlap test off, as positions cannot be
    // worked out.
    const double scale = range.size() > 0 ? length / range.size() : 0;
    QVector<QPair<double, double>> taken;  // pixel extents of the labels kept so far
    // Decides whether a label fits and, if it does, records its extent, so the order of calls sets
    // the priority.
    auto keep = [&](double value, const QString& label) {
        if (!metrics || label.isEmpty() || scale <= 0) return true;
        const double centre = (value - range.lower) * scale;
        // Labels lie side by side on a horizontal axis and stack on a vertical one, hence width or
        // height. Half the gap goes on either side: labels 40 wide reach 23 from their centres, so
        // centres at 100 and 140 collide, while 100 and 146 just touch and are both kept.
        const double half =
            (horizontal ? metrics->horizontalAdvance(label) : metrics->height()) / 2 + kLabelGap / 2;
        const QPair<double, double> extent{centre - half, centre + half};
        for (const auto& other : taken) {
            if (extent.first < other.second && other.first < extent.second) return false;
        }
        taken.append(extent);
        return true;
    };
    QVector<QPair<double, QString>> all;
    for (const auto& level : levels) {
        const QStringList labels = tickStrings(level.second, level.first);
        for (int i = 0; i < level.second.size(); ++i) {
            const double value = level.second[i];
            all.append({value, keep(value, labels[i]) ? labels[i] : QString()});
        }
    }
    // Sorting waits until the labels are chosen, because that choice needs the coarse levels
    // first. Value and label move together as a pair.
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ticks.clear();
    if (tickLabels) tickLabels->clear();
    for (const auto& tick : all) {
        ticks.append(tick.first);
        if (tickLabels) tickLabels->append(tick.second);
    }
    if (subTicks) subTicks->clear();
}
