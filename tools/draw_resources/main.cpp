// Draws the program's artwork: a stylised laser ring as the window icon (256 px, and 48 and
// 128 px for the desktop's icon theme), the logo (ring and word mark), and the busy animation
// as a strip of 32 x 32 frames. packaging/icons/kpx_app.svg is the same mark as a vector.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <cstdio>

namespace {

const QColor DEEP_BLUE(0x10, 0x2a, 0x4c);
const QColor BEAM_RED(0xe8, 0x1e, 0x2c);
const QColor BEAM_GLOW(0xff, 0x8a, 0x5c);

// The mark in a 1000 x 1000 square centred on the origin: a dark disc with a glowing ring
// (the injection-locked cavity) crossed by a beam.
void draw_mark(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient disc(QPointF(-150, -200), 900);
    disc.setColorAt(0, DEEP_BLUE.lighter(170));
    disc.setColorAt(1, DEEP_BLUE);
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QPointF(0, 0), 480, 480);

    // Glow under the ring.
    QRadialGradient glow(QPointF(0, 0), 420);
    glow.setColorAt(0.55, QColor(255, 120, 80, 0));
    glow.setColorAt(0.72, QColor(255, 120, 80, 150));
    glow.setColorAt(0.9, QColor(255, 120, 80, 0));
    p.setBrush(glow);
    p.drawEllipse(QPointF(0, 0), 420, 420);

    // The ring itself.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(BEAM_RED, 70, Qt::SolidLine, Qt::RoundCap));
    p.drawEllipse(QPointF(0, 0), 300, 300);
    p.setPen(QPen(BEAM_GLOW, 22));
    p.drawEllipse(QPointF(0, 0), 300, 300);

    // The beam: enters from the left, leaves to the right, brighter after the ring.
    QLinearGradient beam(QPointF(-480, 0), QPointF(480, 0));
    beam.setColorAt(0, QColor(255, 60, 60, 90));
    beam.setColorAt(0.5, BEAM_GLOW);
    beam.setColorAt(1, QColor(255, 240, 220));
    p.setPen(QPen(QBrush(beam), 46, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(-470, 0), QPointF(470, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 250, 240));
    p.drawEllipse(QPointF(0, 0), 48, 48);
}

QImage icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.translate(size / 2.0, size / 2.0);
    p.scale(size / 1000.0, size / 1000.0);
    draw_mark(p);
    return image;
}

QImage logo() {
    const int w = 360;
    const int h = 96;
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.save();
    p.translate(h / 2.0, h / 2.0);
    p.scale((h - 8) / 1000.0, (h - 8) / 1000.0);
    draw_mark(p);
    p.restore();

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(46);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    QPainterPath word;
    word.addText(QPointF(h + 10, h / 2.0 + 17), font, QStringLiteral("JUVITEK"));
    p.setPen(Qt::NoPen);
    p.setBrush(DEEP_BLUE);
    p.drawPath(word);
    // A thin beam under the word mark.
    QLinearGradient beam(QPointF(h + 10, 0), QPointF(w - 6, 0));
    beam.setColorAt(0, BEAM_RED);
    beam.setColorAt(1, QColor(255, 160, 120, 40));
    p.setBrush(beam);
    p.drawRoundedRect(QRectF(h + 10, h / 2.0 + 26, w - h - 16, 5), 2.5, 2.5);
    return image;
}

// Twelve frames: a ring of dots whose bright head moves one place per frame, fading behind.
QImage roller() {
    const int frame = 32;
    const int frames = 12;
    QImage image(frame * frames, frame, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int f = 0; f < frames; ++f) {
        const QPointF centre(f * frame + frame / 2.0, frame / 2.0);
        for (int dot = 0; dot < frames; ++dot) {
            const double angle = 2 * M_PI * dot / frames - M_PI / 2;
            const int age = (f - dot + frames) % frames;  // 0: the head
            const double fade = 1.0 - age / double(frames);
            QColor c = age == 0 ? BEAM_RED : DEEP_BLUE.lighter(100 + 60 * fade);
            c.setAlphaF(0.15 + 0.85 * fade * fade);
            p.setBrush(c);
            const double r = 1.6 + 1.4 * fade;
            p.drawEllipse(centre + QPointF(11.5 * std::cos(angle), 11.5 * std::sin(angle)), r, r);
        }
    }
    return image;
}

bool save(const QImage& image, const QDir& dir, const QString& name) {
    const QString path = dir.filePath(name);
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s %dx%d\n", qPrintable(path), image.width(), image.height());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QDir dir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("resources"));
    bool ok = save(icon(256), dir, QStringLiteral("juvitek_ico.png"));
    // The smaller sizes of the desktop's icon theme, drawn at their size rather than scaled.
    for (const int size : {48, 128})
        ok = save(icon(size), dir, QStringLiteral("juvitek_ico_%1.png").arg(size)) && ok;
    ok = save(logo(), dir, QStringLiteral("logo.png")) && ok;
    ok = save(roller(), dir, QStringLiteral("roller.png")) && ok;
    return ok ? 0 : 1;
}
