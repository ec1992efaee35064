// The window's canvases keep their axis titles as stored pictures and hand their finished
// picture to the screen as a plain copy: what the operator sees must be, pixel for pixel, what
// the plotting toolkit draws itself, at any size of the window.
#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>
#include <cmath>

#include "kpx_app/cached_title_axis.h"
#include "kpx_app/kpx_graphs.h"

namespace {

int differing_pixels(const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

QImage draw(WindowCanvas* canvas, bool stored_titles) {
    for (auto* axis : canvas->findChildren<CachedTitleAxis*>()) axis->setTitleCached(stored_titles);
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
        t << i * 0.25;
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

}  // namespace
