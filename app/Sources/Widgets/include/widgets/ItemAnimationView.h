#pragma once
// The round disc behind a customization item: it takes the selection colour and pops with a spring when chosen.

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

#include <memory>

namespace plumora {

class ItemAnimationView : public QWidget {
    Q_OBJECT
public:
    static constexpr double discSize = 45;
    /// Points of room on each side of the disc at rest, into which its pop can burst.
    static constexpr int burstMargin = 5;
    static constexpr const char* animationKey = "contentsScaleAnimation";

    explicit ItemAnimationView(QWidget* parent = nullptr);

    QColor backgroundColor() const { return background_; }
    void setBackgroundColor(QColor colour);
    /// The disc's current scale; 1 at rest.
    double scale() const { return scale_; }
    /// Plays the pop from a scale of pi down to 1; a running pop is replaced.
    void animate();
    /// The running pop, or null.
    const QVariantAnimation* runningAnimation() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor background_ = Qt::transparent;
    double scale_ = 1;
    QVariantAnimation* animation_ = nullptr;
};

} // namespace plumora
