#include "kpx_app/toolkit_lines.h"

#include <algorithm>
#include <cmath>

void draw_toolkit_lines(QCPPainter* painter, const QVector<QLineF>& lines, const QPen& pen) {
    if (lines.isEmpty() || pen.style() == Qt::NoPen) return;
    painter->setPen(pen);
    if (painter->antialiasing()) {
        painter->drawLines(lines);
        return;
    }
    // As the toolkit's painter draws a line without antialiasing: at whole pixels.
    QVector<QLine> whole;
    whole.reserve(lines.size());
    for (const QLineF& line : lines) whole.append(line.toLine());
    const bool upright = std::all_of(whole.cbegin(), whole.cend(), [](const QLine& line) {
        return line.x1() == line.x2() || line.y1() == line.y2();
    });
    if (!upright || !fills_like_lines(painter, pen)) {
        painter->drawLines(whole);
        return;
    }
    // A one-pixel opaque line with square caps covers the pixels from end to end: filled as
    // rectangles, in one call, without the line drawing's set-up for each line.
    QVector<QRect> rects;
    rects.reserve(whole.size());
    for (const QLine& line : whole) rects.append(QRect(line.p1(), line.p2()).normalized());
    const QBrush brush = painter->brush();
    painter->setPen(Qt::NoPen);
    painter->setBrush(pen.color());
    painter->drawRects(rects);
    painter->setBrush(brush);
    painter->setPen(pen);
}

bool fills_like_lines(const QPainter* painter, const QPen& pen) {
    const QTransform& device = painter->deviceTransform();
    const bool whole_pixel_shift = device.type() <= QTransform::TxTranslate &&
                                   device.dx() == std::round(device.dx()) &&
                                   device.dy() == std::round(device.dy());
    return whole_pixel_shift && pen.style() == Qt::SolidLine && pen.capStyle() == Qt::SquareCap &&
           pen.widthF() <= 1 && pen.brush().style() == Qt::SolidPattern &&
           pen.color().alpha() == 255 &&
           painter->compositionMode() == QPainter::CompositionMode_SourceOver;
}
