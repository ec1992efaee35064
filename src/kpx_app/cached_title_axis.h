#pragma once
// An axis of the window's canvases that keeps its title as a finished picture. QCustomPlot lays
// out, shapes and draws an axis title as text with every redraw (and measures it again for the
// margins), which is a large part of a redraw at the report rate; the title seldom changes.
// Its ticks and tick labels are drawn and written as cheaply (`WindowAxisPainter`,
// `TickLabelMemo`).
#include <QImage>

#include "gui/controls/qcp.h"

class WindowAxisPainter;

class CachedTitleAxis : public QCPAxis {
    Q_OBJECT
public:
    // `background`: the opaque colour beneath the title (the canvas's backdrop). The title is
    // drawn onto it once, exactly as the axis would draw it there, and copied from then on.
    CachedTitleAxis(QCPAxisRect* rect, AxisType type, const QColor& background);

    // Whether the stored picture is used (on by default); off, the axis draws its title itself.
    void setTitleCached(bool cached) {
        cached_ = cached;
        mCachedMarginValid = false;  // the toolkit's stored margin counts the title or not
    }
    // Off, the whole axis is drawn by the toolkit's own painter (the title as text).
    void setDrawnByToolkit(bool toolkit);

protected:
    int calculateMargin() override;
    void draw(QCPPainter* painter) override;

private:
    // The title's line in the label font on the painter's device: its height as drawn, and
    // whether its length fits the axis (a longer title reaches past the picture's area).
    struct Measure {
        QString text;
        QFont font;
        int height = 0;
        int length = 0;
    };
    const Measure& measure(QCPPainter* painter);
    // The title's height as the toolkit reserves it in the margin.
    int reserved_height();
    // Where the axis would draw the title, in the painter's coordinates, given what it drew.
    QRect title_area(int height) const;
    // Draws the title as the toolkit does, with `area`'s corner at the painter's origin.
    void paint_title(QPainter& painter, const QRect& area, int height) const;
    const QImage& picture(QCPPainter* painter, const QRect& area, int height);

    QColor background_;
    WindowAxisPainter* painter_;
    bool cached_ = true;
    Measure measure_;
    Measure reserved_;
    struct Picture {
        QString text;
        QFont font;
        QColor color;
        QSize size;
        qreal pixel_ratio = 0;
        QImage image;
    } picture_;
};

// Puts cached-title axes in place of the rect's left and bottom axes, keeping their range,
// visibility and grid, and the rect's drag and zoom axes; every axis of the rect remembers its
// tick labels.
void use_cached_title_axes(QCPAxisRect* rect, const QColor& background);
