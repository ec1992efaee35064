#pragma once
// A plot area that can range itself automatically: while automatic ranging is on for an axis,
// the axis follows the data of the area's visible curves at every replot. Dragging or zooming
// with the mouse switches it off for the axes that moved.
#include "gui/controls/qcp.h"

class ViewBox : public QCPAxisRect {
    Q_OBJECT
public:
    explicit ViewBox(QCustomPlot* plot, bool setupDefaultAxes = true);

    void enableAutoRange(bool x = true, bool y = true);
    void disableAutoRange(bool x = true, bool y = true);
    bool autoRangeX() const { return autoX_; }
    bool autoRangeY() const { return autoY_; }
    // Sets the axes to the data now, for the axes with automatic ranging on.
    void updateAutoRange();

protected:
    void mouseMoveEvent(QMouseEvent* event, const QPointF& startPos) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void stopFor(Qt::Orientations orientations);
    bool autoX_ = true;
    bool autoY_ = true;
};

// A view box without behaviour of its own.
class LockedViewBox : public ViewBox {
    Q_OBJECT
public:
    using ViewBox::ViewBox;
};
