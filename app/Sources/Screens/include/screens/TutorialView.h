#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace plumora {

/// The tutorial clip: three short scenes (take a selfie, get a 3D avatar, join the call as the avatar), drawn as it
/// plays, once, in about nine seconds; it then rests on its last scene.
class TutorialView : public QWidget {
    Q_OBJECT
public:
    static constexpr double sceneSeconds = 3.0;
    static constexpr int sceneCount = 3;

    explicit TutorialView(QWidget* parent = nullptr);

    void play();
    /// Seconds into the clip, as drawn.
    double position() const;
    /// Draws the clip at this time from now on (for still pictures).
    void seek(double seconds);
    bool isPlaying() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    QElapsedTimer clock_;
    double offset_ = 0;
};

} // namespace plumora
