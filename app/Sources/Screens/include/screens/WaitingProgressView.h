#pragma once
// The generation progress bar: turns the shared generation state into one fraction, and during the generation stage
// keeps creeping toward the next expected milestone at the pace of earlier generations, never past it.

#include "library/AvatarGeneratorManager.h"

#include <QTimer>
#include <QWidget>

#include <array>

namespace plumora {

class HorizontalProgressView;

class WaitingProgressView : public QWidget {
    Q_OBJECT
public:
    static constexpr double tickInterval = 0.033;
    static constexpr std::array<double, 9> estimatedProgress{0.1, 0.55, 0.6, 0.65, 0.75, 0.8, 0.9, 0.95, 1.0};

    explicit WaitingProgressView(QWidget* parent = nullptr);

    HorizontalProgressView* loadingProgressView() const { return loadingProgressView_; }
    const WaitingProgressViewState& state() const { return state_; }
    void setState(WaitingProgressViewState state);
    int progressCalledTimes() const { return progressCalledTimes_; }
    bool isCreeping() const { return generationTimer_.isActive(); }
    /// The milestone the bar creeps toward and the step per tick.
    double creepTarget() const { return target_; }
    double creepStep() const { return step_; }
    /// One creep tick, as the timer runs it.
    void tick();
    /// Stops the creep, as leaving the window does.
    void removeFromSuperview();

private:
    void setBar(double value);
    void startCreep(double current);

    HorizontalProgressView* loadingProgressView_;
    WaitingProgressViewState state_ = WaitingProgressViewState::stage(WaitingProgressViewState::Case::sending, 0);
    int progressCalledTimes_ = 0;
    QTimer generationTimer_;
    double target_ = 0;
    double step_ = 0;
};

/// The index of the milestone closest to `current`, the lowest on a tie.
size_t closestMilestone(double current);

} // namespace plumora
