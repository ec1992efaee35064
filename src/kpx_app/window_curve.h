#pragma once
// A curve of the window's canvases. QCustomPlot draws a curve segment by segment, each with a
// painter call of its own (it keeps the look of antialiased curves: a single polyline comes out
// lighter); a call costs about as much again as the segment's pixels. This curve hands the same
// segments to the painter in one call, which strokes each of them exactly as before.
#include "gui/controls/qcp.h"

class WindowCurve : public QCPGraph {
    Q_OBJECT
public:
    // A curve of `key` and `value`'s plot, named as the plot names the curves it adds.
    WindowCurve(QCPAxis* key, QCPAxis* value);

    // Off, the toolkit draws the segments call by call.
    void setBatched(bool batched) { batched_ = batched; }

protected:
    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const override;

private:
    bool batched_ = true;
};
