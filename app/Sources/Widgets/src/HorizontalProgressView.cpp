/*
 * Shows a fraction in whole steps of `resolution`: 0.5 becomes 5000, while 1.2 fills the bar at
 * 10000 but stays 1.2 in `progress`.
 */
#include "widgets/HorizontalProgressView.h"

#include <cmath>

namespace plumora {

HorizontalProgressView::HorizontalProgressView(QWidget* parent) : QProgressBar(parent)
{
    setRange(0, resolution);
    setValue(0);
    setTextVisible(false);
    setAccessibleName(tr("Avatar generation progress"));
}

void HorizontalProgressView::setFraction(double fraction)
{
    progress = fraction;
    setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * resolution)));
}

} // namespace plumora
