/*
 * Turns job states into the fraction shown by one horizontal bar. Sending fills the first fifth,
 * processing the next three fifths and downloading the rest, while a generation state starts a
 * timer that creeps from the reported value towards the next milestone. The position lives in the
 * bar itself, and tick reads it back from there.
 */
#include "screens/WaitingProgressView.h"

#include "widgets/HorizontalProgressView.h"

#include "settings/SettingsManager.h"

#include <QVBoxLayout>

#include <cmath>

namespace plumora {

// Returns an index, not a value; the strict comparison keeps the earlier milestone on a tie.
size_t closestMilestone(double current)
{
    size_t best = 0;
    for (size_t i = 1; i < WaitingProgressView::estimatedProgress.size(); ++i)
        if (std::abs(WaitingProgressView::estimatedProgress[i] - current) <
            std::abs(WaitingProgressView::estimatedProgress[best] - current))
            best = i;
    return best;
}

WaitingProgressView::WaitingProgressView(QWidget* parent)
    : QWidget(parent), loadingProgressView_(new HorizontalProgressView)
{
    setObjectName("progressView");
    loadingProgressView_->setObjectName("loadingProgressView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(loadingProgressView_);
    generationTimer_.setInterval(int(tickInterval * 1000));
    connect(&generationTimer_, &QTimer::timeout, this, &WaitingProgressView::tick);
}

void WaitingProgressView::setBar(double value)
{
    loadingProgressView_->setFraction(value);
}

void WaitingProgressView::setState(WaitingProgressViewState state)
{
    using Case = WaitingProgressViewState::Case;
    state_ = std::move(state);
    const double p = double(state_.percent);
    switch (state_.kind) {
    case Case::sending: setBar(0.2 * p / 100); break;
    case Case::processing: {
        // Processing ignores percent and counts calls instead: the first gives 0.2 + 0.6 * 1 / 5 =
        // 0.32, the fifth and later ones 0.8.
        ++progressCalledTimes_;
        const int n = std::min(progressCalledTimes_, 5);
        setBar(0.2 + 0.6 * n / 5);
        break;
    }
    case Case::downloading: setBar(0.8 + 0.2 * p / 100); break;
    case Case::generation: startCreep(p / 100); break;
    case Case::failed:
    case Case::unknown: break;
    case Case::generated: setBar(1.0); break;
    }
}

void WaitingProgressView::startCreep(double current)
{
    const size_t closest = closestMilestone(current);
    // At the last milestone the target is the current value, so tick leaves the bar alone.
    target_ = closest + 1 < estimatedProgress.size() ? estimatedProgress[closest + 1] : current;
    setBar(current);
    generationTimer_.stop();
    const float estimated = SettingsManager::estimatedGenerationTime();
    // Share of the bar per tick, both times in seconds: ticks of 0.5 s and an estimate of 50 s
    // would give 0.01.
    step_ = double(1.0f / (estimated / float(tickInterval)));
    generationTimer_.start();
}

void WaitingProgressView::tick()
{
    const double progress = loadingProgressView_->progress;
    // The creep stops short of the target and waits there for a new state.
    if (progress + step_ < target_)
        setBar(progress + step_);
}

void WaitingProgressView::removeFromSuperview()
{
    // Detaching does not delete the view, so a timer left running would go on ticking.
    generationTimer_.stop();
    setParent(nullptr);
}

} // namespace plumora
