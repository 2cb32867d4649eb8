#include "widgets/ItemAnimationView.h"

#include <QEasingCurve>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace plumora {
namespace {

/// A damped spring of stiffness 200, damping 10 and mass 0.7 released with velocity 4, as progress from 0 to 1.
qreal spring(qreal t)
{
    constexpr double stiffness = 200, damping = 10, mass = 0.7, velocity = 4, duration = 1.0;
    const double omega = std::sqrt(stiffness / mass);
    const double zeta = damping / (2 * std::sqrt(stiffness * mass));
    const double omegaD = omega * std::sqrt(1 - zeta * zeta);
    const double time = t * duration;
    const double b = (zeta * omega - velocity) / omegaD;
    const double offset = std::exp(-zeta * omega * time) * (std::cos(omegaD * time) + b * std::sin(omegaD * time));
    return 1 - offset;
}

} // namespace

ItemAnimationView::ItemAnimationView(QWidget* parent) : QWidget(parent)
{
    // Room round the disc for the start of the burst, as much on every side, so that the disc keeps its centre.
    const int side = int(discSize) + 2 * burstMargin;
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ItemAnimationView::setBackgroundColor(QColor colour)
{
    background_ = colour;
    update();
}

void ItemAnimationView::animate()
{
    if (animation_) {
        animation_->stop();
        animation_->deleteLater();
    }
    animation_ = new QVariantAnimation(this);
    animation_->setObjectName(animationKey);
    animation_->setStartValue(std::numbers::pi);
    animation_->setEndValue(1.0);
    // The spring's one second, played at speed 0.7.
    animation_->setDuration(int(1000 / 0.7));
    QEasingCurve curve;
    curve.setCustomType(spring);
    animation_->setEasingCurve(curve);
    scale_ = std::numbers::pi;
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // A burst that settles: the disc starts large, springs back below its size and comes to rest.
        scale_ = value.toDouble();
        update();
    });
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        scale_ = 1;
        update();
    });
    animation_->start();
}

const QVariantAnimation* ItemAnimationView::runningAnimation() const
{
    return animation_ && animation_->state() == QAbstractAnimation::Running ? animation_ : nullptr;
}

void ItemAnimationView::paintEvent(QPaintEvent*)
{
    if (background_.alpha() == 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background_);
    // Larger than the room round it, the disc is drawn at the widget's edge.
    const double side = std::clamp(discSize * scale_, 0.0, double(width()));
    painter.drawEllipse(QRectF(rect()).center(), side / 2 - 0.5, side / 2 - 0.5);
}

} // namespace plumora
