#include "kpx_app/window_curve.h"

#include <cmath>

#include "kpx_app/toolkit_lines.h"

WindowCurve::WindowCurve(QCPAxis* key, QCPAxis* value) : QCPGraph(key, value) {
    setName(QStringLiteral("Graph %1").arg(parentPlot()->graphCount()));
}

void WindowCurve::drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const {
    // The toolkit's own drawing wherever it draws otherwise than segment by segment.
    const bool segments = batched_ && mParentPlot->plottingHints().testFlag(QCP::phFastPolylines) &&
                          !painter->modes().testFlag(QCPPainter::pmVectorized) &&
                          !painter->modes().testFlag(QCPPainter::pmNoCaching) &&
                          painter->pen().style() == Qt::SolidLine;
    if (!segments) {
        QCPGraph::drawLinePlot(painter, lines);
        return;
    }
    if (painter->pen().color().alpha() == 0) return;
    applyDefaultAntialiasingHint(painter);
    // As the toolkit draws them: one-pixel lines as cosmetic lines.
    if (qFuzzyCompare(painter->pen().widthF(), 1.0)) {
        QPen pen = painter->pen();
        pen.setWidth(0);
        painter->setPen(pen);
    }
    // From each point to the next; a point that is not a number leaves a gap.
    auto is_nan = [](const QPointF& p) { return std::isnan(p.x()) || std::isnan(p.y()); };
    QVector<QLineF> segments_drawn;
    segments_drawn.reserve(lines.size());
    for (int i = 1; i < lines.size(); ++i)
        if (!is_nan(lines[i - 1]) && !is_nan(lines[i]))
            segments_drawn.append(QLineF(lines[i - 1], lines[i]));
    const QPen pen = painter->pen();  // a copy: the drawing changes the painter's pen
    draw_toolkit_lines(painter, segments_drawn, pen);
}
