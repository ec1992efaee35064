// The window's canvases keep their axis titles as stored pictures and hand their finished
// picture to the screen as a plain copy: what the operator sees must be, pixel for pixel, what
// the plotting toolkit draws itself, at any size of the window.
#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "kpx_app/cached_title_axis.h"
#include "kpx_app/kpx_graphs.h"
#include "kpx_app/window_curve.h"

namespace {

int differing_pixels(const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

QImage draw(WindowCanvas* canvas, bool ours) {
    for (auto* axis : canvas->findChildren<CachedTitleAxis*>()) axis->setDrawnByToolkit(!ours);
    for (auto* curve : canvas->findChildren<WindowCurve*>()) curve->setBatched(ours);
    canvas->replot();
    return canvas->grab().toImage();
}

TEST(WindowCanvasLook, StoredTitlesLookExactlyAsTheAxisDrawsThem) {
    QWidget window;
    KPXGraphs graphs(false, &window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(graphs.scan_widget);
    layout->addWidget(graphs.series_widget);
    QVector<double> x, y, t, current, signal;
    for (int i = 0; i < 500; ++i) {
        x << i / 500.0;
        y << 0.5 + 0.3 * std::cos(i / 40.0);
    }
    for (int i = 0; i < 80; ++i) {
        t << i * 0.25 + (i >= 50 ? 6.0 : 0.0);  // a gap in the samples: a gap in the curves
        current << 113 + 3 * (1 - std::exp(-i / 20.0));
        signal << 0.45 + 0.01 * std::sin(i / 3.0);
    }
    graphs.show_scan(x, y);
    graphs.place_lock_marks(0.3, 0.2, 0.4);
    graphs.show_time_series(t, current, signal);
    graphs.show_lock_start(0.44, 0.46, 0.45, 113);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // At 640 x 480 the lower plot is shorter than its title, which then reaches past the axis.
    for (const QSize size : {QSize(900, 700), QSize(640, 480), QSize(1300, 900)}) {
        window.resize(size);
        QCoreApplication::processEvents();
        for (WindowCanvas* canvas : {graphs.scan_widget, graphs.series_widget}) {
            ASSERT_FALSE(canvas->findChildren<CachedTitleAxis*>().isEmpty());
            const QImage stored = draw(canvas, true);
            const QImage drawn = draw(canvas, false);
            ASSERT_EQ(stored.size(), drawn.size());
            EXPECT_EQ(differing_pixels(stored, drawn), 0)
                << "canvas " << canvas->width() << " x " << canvas->height();
            // Every pixel painted: the bottom row, which the toolkit's layers leave out, shows
            // the background as under the toolkit's own paint (not black, not what was there).
            for (int x = 0; x < stored.width(); ++x)
                ASSERT_EQ(stored.pixel(x, stored.height() - 1), qRgb(255, 255, 255)) << x;
        }
    }
}

// The largest difference of a colour channel between two pictures of the same size, in `area`.
int largest_difference(const QImage& a, const QImage& b, const QRect& area) {
    int most = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q))});
        }
    return most;
}

TEST(WindowCanvasLook, PhotodiodeBandDrawnFirstLooksAsTheBandBlendedOverThePlot) {
    QWidget window;
    KPXGraphs graphs(false, &window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(graphs.series_widget);
    window.resize(800, 500);
    // The band alone on the plot: a lock start with no samples yet, the lock line hidden.
    graphs.show_time_series({0, 1}, {113, 113}, {0.45, 0.45});
    graphs.show_lock_start(0.4, 0.5, 0.45, 113);
    graphs.pd_line->setVisible(false);
    graphs.pd_time_series->data()->clear();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    WindowCanvas* canvas = graphs.series_widget;

    const QImage first = draw(canvas, true);
    graphs.pd_region->drawFirstOver(std::nullopt);
    const QImage blended = draw(canvas, true);
    graphs.pd_region->drawFirstOver(plotConfig().background);

    ASSERT_EQ(first.size(), blended.size());
    // The band looks the same (within rounding) over the plot area, and around it; the axes'
    // lines and ticks, drawn over the band now, are left out.
    const QPoint middle(graphs.pd_plot->rect().center().x(),
                        qRound(graphs.pd_plot->axis(QCPAxis::atLeft)->coordToPixel(0.45)));
    EXPECT_NE(blended.pixel(middle), qRgb(255, 255, 255));
    const QRect plot_area = graphs.pd_plot->rect().adjusted(7, 7, -7, -7);
    EXPECT_LE(largest_difference(first, blended, plot_area), 1);
    EXPECT_LE(largest_difference(first, blended,
                                 QRect(0, plot_area.bottom() + 9, first.width(),
                                       first.height() - plot_area.bottom() - 9)),
              1);
    // Its brush is still the translucent one it was given.
    EXPECT_EQ(graphs.pd_region->band()->brush().color(), QColor(0xff, 0xaa, 0, 0x44));
}

}  // namespace
