#pragma once

// A coordinator runs one flow: it makes its screens, wires their callbacks back to itself and starts child
// coordinators for sub-flows. A parent owns its children only through `childCoordinators`.

#include "kit/AvatarModel.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace plumora {

class Coordinator {
public:
    virtual ~Coordinator() = default;

    std::vector<std::shared_ptr<Coordinator>> childCoordinators;

    /// Stops what the coordinator started; nothing by default.
    virtual void destroy() {}

    void addChildCoordinator(std::shared_ptr<Coordinator> coordinator);
    /// Destroys and drops every entry that is this very object.
    void removeChildCoordinator(const Coordinator* coordinator);
    /// Destroys every child in order, then drops them all. A child's destroy may change the list: the children
    /// taken at the call are the ones destroyed.
    void removeAllChildCoordinators();
};

/// A coordinator whose screens are shown over one root screen.
class RootViewControllerProvider {
public:
    virtual ~RootViewControllerProvider() = default;
    virtual QWidget* rootViewController() const = 0;
    /// The top of what is shown over the root: the last visible window opened over it, and over that one, and so
    /// on; the root itself when nothing is.
    QWidget* currentViewController() const;
};

/// The avatar a start opens: the stored current one when it is downloaded, else the first downloaded one in list
/// order; nothing when none is downloaded.
std::shared_ptr<kit::AvatarModel> chooseAvatar(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars,
                                               const std::optional<std::string>& currentCode);

} // namespace plumora
