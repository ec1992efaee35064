#pragma once
// The application icon and the busy animation.
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QVector>

// The application icon; empty when the image is missing.
QIcon JUVIcon();

// Plays the frames of an image strip (frames of w x h side by side in one row) in a fixed-size
// label. A missing image gives no frames: the label stays empty and never animates.
class PixmapRoller : public QLabel {
    Q_OBJECT
public:
    PixmapRoller(const QString& path, int frame_width, int frame_height, int frame_ms,
                 QWidget* parent = nullptr);

    int frame_count() const { return frames_.size(); }
    int frame_index() const { return index_; }
    bool running() const { return timer_.isActive(); }

public Q_SLOTS:
    void start();  // shows frame 0 at once, then one frame per tick
    void stop();   // stops and clears the label
    void nextFrame();

private:
    QVector<QPixmap> frames_;
    QTimer timer_;
    int index_ = 0;
};

// The toolkit's busy spinner: the roller strip, 32 x 32 frames, 100 ms each.
class JUVSpinner : public PixmapRoller {
    Q_OBJECT
public:
    explicit JUVSpinner(QWidget* parent = nullptr);
};
