#include "kpx_app/window_axis_painter.h"

#include <cmath>
#include <utility>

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
    if (toolkit || (tickPositions.isEmpty() && subTickPositions.isEmpty())) {
        QCPAxisPainterPrivate::draw(painter);
        return;
    }
    // The toolkit draws the axis line and the tick labels (and records the areas it drew);
    // its ticks are drawn with no pen, and its sub-ticks not at all, as they have no labels.
    const QPen tick_pen = std::exchange(tickPen, QPen(Qt::NoPen));
    const QVector<double> sub_ticks = std::exchange(subTickPositions, {});
    QCPAxisPainterPrivate::draw(painter);
    tickPen = tick_pen;
    subTickPositions = sub_ticks;
    // Outside labels leave the ticks' area alone: drawn after them, the ticks cover the same
    // pixels as drawn before them, and over the axis line, as the toolkit draws them.
    draw_ticks(painter, tickPositions, tickPen, tickLengthIn, tickLengthOut);
    draw_ticks(painter, subTickPositions, subTickPen, subTickLengthIn, subTickLengthOut);
}

void WindowAxisPainter::draw_ticks(QCPPainter* painter, const QVector<double>& positions,
                                   const QPen& pen, int length_in, int length_out) const {
    if (positions.isEmpty() || pen.style() == Qt::NoPen) return;
    // The toolkit's tick geometry: from the axis line (moved out by the offset), inwards by
    // `length_in` and outwards by `length_out`; top and right axes one pixel further out.
    QPoint origin;
    double x_shift = 0;
    double y_shift = 0;
    switch (type) {
        case QCPAxis::atLeft:
            origin = axisRect.bottomLeft() + QPoint(-offset, 0);
            break;
        case QCPAxis::atRight:
            origin = axisRect.bottomRight() + QPoint(offset, 0);
            x_shift = 1;
            break;
        case QCPAxis::atTop:
            origin = axisRect.topLeft() + QPoint(0, -offset);
            y_shift = -1;
            break;
        case QCPAxis::atBottom:
            origin = axisRect.bottomLeft() + QPoint(0, offset);
            break;
    }
    const int inward = (type == QCPAxis::atBottom || type == QCPAxis::atRight) ? -1 : 1;
    const bool horizontal = QCPAxis::orientation(type) == Qt::Horizontal;
    QVector<QLineF> lines;
    lines.reserve(positions.size());
    for (const double at : positions) {
        if (horizontal)
            lines.append(QLineF(at + x_shift, origin.y() - length_out * inward + y_shift,
                                at + x_shift, origin.y() + length_in * inward + y_shift));
        else
            lines.append(QLineF(origin.x() - length_out * inward + x_shift, at + y_shift,
                                origin.x() + length_in * inward + x_shift, at + y_shift));
    }
    painter->setPen(pen);
    if (painter->antialiasing()) {
        painter->drawLines(lines);
        return;
    }
    // As the toolkit's painter draws a line without antialiasing: at whole pixels.
    QVector<QLine> whole;
    whole.reserve(lines.size());
    for (const QLineF& line : lines) whole.append(line.toLine());
    if (fills_like_lines(painter, pen)) {
        // A one-pixel opaque line with square caps covers the pixels from end to end: filled
        // as a rectangle, without the line drawing's set-up for each tick.
        for (const QLine& line : whole)
            painter->fillRect(QRect(line.p1(), line.p2()).normalized(), pen.color());
        return;
    }
    painter->drawLines(whole);
}

bool WindowAxisPainter::fills_like_lines(const QPainter* painter, const QPen& pen) {
    const QTransform& device = painter->deviceTransform();
    const bool whole_pixel_shift = device.type() <= QTransform::TxTranslate &&
                                   device.dx() == std::round(device.dx()) &&
                                   device.dy() == std::round(device.dy());
    return whole_pixel_shift && pen.style() == Qt::SolidLine && pen.capStyle() == Qt::SquareCap &&
           pen.widthF() <= 1 && pen.brush().style() == Qt::SolidPattern &&
           pen.color().alpha() == 255 &&
           painter->compositionMode() == QPainter::CompositionMode_SourceOver;
}
