#pragma once
// Lines drawn in one painter call with the pixels QCustomPlot's painter gives them one call at a
// time: antialiased as they are, otherwise at whole pixels, and one-pixel opaque upright lines
// as filled rectangles, which cover the same pixels without a line's set-up each.
#include "gui/controls/qcp.h"

void draw_toolkit_lines(QCPPainter* painter, const QVector<QLineF>& lines, const QPen& pen);

// Whether filling a line's rectangle gives the pixels that drawing the line with `pen` would.
bool fills_like_lines(const QPainter* painter, const QPen& pen);
