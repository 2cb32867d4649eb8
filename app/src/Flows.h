#pragma once

#include "shell/AppCoordinator.h"

#include <memory>

namespace plumora {

/// The root coordinator of the program, which makes the screens of the sign-in, onboarding and viewer flows.
std::shared_ptr<AppCoordinator> makeProgramCoordinator(QWidget* window);

} // namespace plumora
