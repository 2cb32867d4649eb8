#pragma once
// How the screens make the customization provider of an avatar. The application may install its own factory;
// without one the screens make an `AvatarCustomizationProvider` whose background row opens a file dialog.

#include "library/CustomizationProvider.h"

namespace plumora {

using CustomizationProviderFactory =
    std::function<std::shared_ptr<AvatarCustomizationProviding>(const std::shared_ptr<kit::AvatarModel>&)>;

/// The factory the screens make providers with.
CustomizationProviderFactory& customizationProviderFactory();

std::shared_ptr<AvatarCustomizationProviding>
makeCustomizationProvider(const std::shared_ptr<kit::AvatarModel>& avatar);

} // namespace plumora
