#pragma once
// A time axis for Unix timestamps in seconds: ticks on whole local-time boundaries (years,
// months, days, hours, minutes, seconds, milliseconds) chosen by how many seconds one pixel of
// the axis spans, labelled with date or time texts. It is a QCustomPlot ticker; install it on an
// axis with DateAxisItem::install.
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <optional>
#include <stdexcept>

#include "gui/controls/qcp.h"

inline constexpr double MS_SPACING = 0.001;
inline constexpr double SECOND_SPACING = 1;
inline constexpr double MINUTE_SPACING = 60;
inline constexpr double HOUR_SPACING = 3600;
inline constexpr double DAY_SPACING = 24 * HOUR_SPACING;
inline constexpr double WEEK_SPACING = 7 * DAY_SPACING;
inline constexpr double MONTH_SPACING = 30 * DAY_SPACING;
inline constexpr double YEAR_SPACING = 365 * DAY_SPACING;

// Thrown by a stepper or a formatter for a date outside the calendar (years 1 to 9999).
class CalendarRangeError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// The next tick position after t (seconds) for a whole factor n >= 1.
using Stepper = std::function<double(double t, int n)>;

// Next multiple of n*s strictly after t.
Stepper makeSStepper(double s);
// The same computed in milliseconds.
Stepper makeMSStepper(double s);
// 00:00 UTC on the first day of the month n*s months after t's month (UTC).
Stepper makeMStepper(double s);
// 00:00 UTC on 1 January of the next multiple of n*s years after t's year (UTC).
Stepper makeYStepper(double s);

// Formats a UTC calendar time with "%Y", "%b", "%d", "%H", "%M", "%S", "%f" (and "%%"); throws
// CalendarRangeError outside years 1 to 9999.
QString formatUtc(double t, const QString& format);

struct TickSpec {
    double spacing;
    Stepper step;
    QString format;
    std::optional<QVector<int>> autoSkip;

    // The ticks between minVal and maxVal and the skip factor used for them.
    QPair<QVector<double>, int> makeTicks(double minVal, double maxVal, double minSpc) const;
    int skipFactor(double minSpc) const;
};

// Ticks of every shown level: (spacing, timestamps), coarse level first.
using TickLevels = QVector<QPair<double, QVector<double>>>;

struct ZoomLevel {
    QVector<TickSpec> tickSpecs;  // coarse to fine
    double utcOffset = 0;

    TickLevels tickValues(double minVal, double maxVal, double minSpc) const;
};

// The six levels, shared by all date axes.
extern ZoomLevel YEAR_MONTH_ZOOM_LEVEL;
extern ZoomLevel MONTH_DAY_ZOOM_LEVEL;
extern ZoomLevel DAY_HOUR_ZOOM_LEVEL;
extern ZoomLevel HOUR_MINUTE_ZOOM_LEVEL;
extern ZoomLevel HMS_ZOOM_LEVEL;
extern ZoomLevel MS_ZOOM_LEVEL;

// Seconds west of UTC of the local time zone now (the daylight-saving offset while it is in
// force).
double localUtcOffset();

class DateAxisItem : public QCPAxisTicker {
public:
    // At most one tick per 60 pixels.
    static constexpr double maxTicksPerPt = 1.0 / 60;

    // `axis` is the axis whose pixel length sets the density; it may be given later.
    explicit DateAxisItem(QCPAxis* axis = nullptr);
    // Creates a date axis ticker for `axis` and sets it there.
    static QSharedPointer<DateAxisItem> install(QCPAxis* axis);

    void setAxis(QCPAxis* axis) { axis_ = axis; }
    QCPAxis* axis() const { return axis_; }

    double utcOffset = 0;
    ZoomLevel* zoomLevel = &YEAR_MONTH_ZOOM_LEVEL;

    // Density thresholds (seconds per pixel) and their levels, as given.
    static const QVector<QPair<double, ZoomLevel*>>& zoomLevels();

    void setZoomLevelForDensity(double density);
    // Tick positions for the visible range and the axis length in pixels.
    TickLevels tickValues(double minVal, double maxVal, double size);
    // Labels of one level's ticks.
    QStringList tickStrings(const QVector<double>& values, double spacing) const;

    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
                  QVector<double>& ticks, QVector<double>* subTicks,
                  QVector<QString>* tickLabels) override;

private:
    int axisLength() const;
    QPointer<QCPAxis> axis_;
};
