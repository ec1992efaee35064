#include "kpx_app/window_axis_painter.h"

#include <utility>

#include "kpx_app/toolkit_lines.h"

WindowAxisPainter* WindowAxisPainter::install(QCPAxis* axis, QCPAxisPainterPrivate*& painter) {
    auto* ours = new WindowAxisPainter(axis->parentPlot());
    const QCPAxisPainterPrivate& old = *painter;
    ours->type = old.type;
    ours->basePen = old.basePen;
    ours->lowerEnding = old.lowerEnding;
    ours->upperEnding = old.upperEnding;
    ours->labelPadding = old.labelPadding;
    ours->labelFont = old.labelFont;
    ours->labelColor = old.labelColor;
    ours->label = old.label;
    ours->tickLabelPadding = old.tickLabelPadding;
    ours->tickLabelRotation = old.tickLabelRotation;
    ours->tickLabelSide = old.tickLabelSide;
    ours->substituteExponent = old.substituteExponent;
    ours->numberMultiplyCross = old.numberMultiplyCross;
    ours->tickLengthIn = old.tickLengthIn;
    ours->tickLengthOut = old.tickLengthOut;
    ours->subTickLengthIn = old.subTickLengthIn;
    ours->subTickLengthOut = old.subTickLengthOut;
    ours->tickPen = old.tickPen;
    ours->subTickPen = old.subTickPen;
    ours->tickLabelFont = old.tickLabelFont;
    ours->tickLabelColor = old.tickLabelColor;
    ours->axisRect = old.axisRect;
    ours->viewportRect = old.viewportRect;
    ours->offset = old.offset;
    ours->abbreviateDecimalPowers = old.abbreviateDecimalPowers;
    ours->reversedEndings = old.reversedEndings;
    delete std::exchange(painter, ours);
    return ours;
}

WindowAxisPainter::LabelLook WindowAxisPainter::current_look() const {
    return {mParentPlot ? mParentPlot->bufferDevicePixelRatio() : 1.0,
            tickLabelRotation,
            int(tickLabelSide),
            substituteExponent,
            numberMultiplyCross,
            abbreviateDecimalPowers,
            tickLabelColor,
            tickLabelFont};
}

QByteArray WindowAxisPainter::generateLabelParameterHash() const {
    // The toolkit's text is built from these settings alone; writing the font out as text is
    // what makes it costly.
    const LabelLook look = current_look();
    if (!built_look_ || !(*built_look_ == look)) {
        built_hash_ = QCPAxisPainterPrivate::generateLabelParameterHash();
        built_look_ = look;
    }
    return built_hash_;
}

void WindowAxisPainter::draw(QCPPainter* painter) {
    // Vector exports keep the toolkit's drawing as it is; labels inside the plot area could
    // overlap ticks, which the toolkit draws first.
    const bool toolkit = !batched_ || painter->modes().testFlag(QCPPainter::pmVectorized) ||
                         painter->modes().testFlag(QCPPainter::pmNoCaching) ||
                         tickLabelSide != QCPAxis::lsOutside;
    if (toolkit) {
        QCPAxisPainterPrivate::draw(painter);
        return;
    }
    // The toolkit draws the tick labels (and records the areas it drew); its ticks are drawn
    // with no pen, its sub-ticks not at all, as they have no labels, and the axis line (a plain
    // line without endings) with no pen where a filled rectangle gives its pixels.
    const bool own_axis_line = lowerEnding.style() == QCPLineEnding::esNone &&
                               upperEnding.style() == QCPLineEnding::esNone &&
                               !painter->antialiasing() && fills_like_lines(painter, basePen);
    const QPen base_pen = own_axis_line ? std::exchange(basePen, QPen(Qt::NoPen)) : basePen;
    const QPen tick_pen = std::exchange(tickPen, QPen(Qt::NoPen));
    const QVector<double> sub_ticks = std::exchange(subTickPositions, {});
    QCPAxisPainterPrivate::draw(painter);
    basePen = base_pen;
    tickPen = tick_pen;
    subTickPositions = sub_ticks;
    // Outside labels leave the area of the axis line and the ticks alone: drawn after them,
    // these cover the same pixels as drawn before them, ticks over the axis line as in the
    // toolkit.
    if (own_axis_line) draw_toolkit_lines(painter, {axis_line()}, basePen);
    draw_toolkit_lines(painter, tick_lines(tickPositions, tickLengthIn, tickLengthOut), tickPen);
    draw_toolkit_lines(painter, tick_lines(subTickPositions, subTickLengthIn, subTickLengthOut),
                       subTickPen);
}

QPoint WindowAxisPainter::origin() const {
    // Where the toolkit puts the axis line: along the rect's edge, moved out by the offset.
    switch (type) {
        case QCPAxis::atLeft:
            return axisRect.bottomLeft() + QPoint(-offset, 0);
        case QCPAxis::atRight:
            return axisRect.bottomRight() + QPoint(offset, 0);
        case QCPAxis::atTop:
            return axisRect.topLeft() + QPoint(0, -offset);
        case QCPAxis::atBottom:
            return axisRect.bottomLeft() + QPoint(0, offset);
    }
    return {};
}

QPointF WindowAxisPainter::pixel_shift() const {
    // The toolkit draws the lines of top and right axes one pixel further out.
    switch (type) {
        case QCPAxis::atRight:
            return {1, 0};
        case QCPAxis::atTop:
            return {0, -1};
        default:
            return {0, 0};
    }
}

QLineF WindowAxisPainter::axis_line() const {
    const QPointF start = QPointF(origin()) + pixel_shift();
    if (QCPAxis::orientation(type) == Qt::Horizontal)
        return QLineF(start, start + QPointF(axisRect.width(), 0));
    return QLineF(start, start + QPointF(0, -axisRect.height()));
}

QVector<QLineF> WindowAxisPainter::tick_lines(const QVector<double>& positions, int length_in,
                                              int length_out) const {
    // From the axis line inwards by `length_in` and outwards by `length_out`.
    const QPoint from = origin();
    const QPointF shift = pixel_shift();
    const int inward = (type == QCPAxis::atBottom || type == QCPAxis::atRight) ? -1 : 1;
    const bool horizontal = QCPAxis::orientation(type) == Qt::Horizontal;
    QVector<QLineF> lines;
    lines.reserve(positions.size());
    for (const double at : positions) {
        if (horizontal)
            lines.append(
                QLineF(at, from.y() - length_out * inward, at, from.y() + length_in * inward)
                    .translated(shift));
        else
            lines.append(
                QLineF(from.x() - length_out * inward, at, from.x() + length_in * inward, at)
                    .translated(shift));
    }
    return lines;
}
