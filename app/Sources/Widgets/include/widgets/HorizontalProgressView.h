#pragma once

#include <QProgressBar>

namespace plumora {

/// A horizontal bar over fractions from 0 to 1 that keeps the exact fraction it shows.
class HorizontalProgressView : public QProgressBar {
    Q_OBJECT
public:
    static constexpr int resolution = 10000;

    explicit HorizontalProgressView(QWidget* parent = nullptr);

    double progress = 0;
    /// Sets `progress` and the bar to the fraction.
    void setFraction(double fraction);
};

} // namespace plumora
