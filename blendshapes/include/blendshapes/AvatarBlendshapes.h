#pragma once

#include "base/BlendshapeNames.h"
#include "base/Export.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace plumora {

/// Entry i names the legacy position whose weight Apple position i takes.
VENDRILL_EXPORT const std::array<std::optional<int>, 51>& appleFromLegacyIndices();

/// Entry i names the Apple position whose weight legacy position i takes.
VENDRILL_EXPORT const std::array<std::optional<int>, 45>& legacyFromAppleIndices();

/// One blendshape weight vector, always held in the Apple order, handed out in either order. Immutable.
///
/// The stored list may have any length (trackers send 66 values, `empty` has 67). A position that a conversion needs
/// but the list lacks reads as 0, and so does a weight that is not finite.
class VENDRILL_EXPORT AvatarBlendshapes {
public:
    /// Keeps the list as it is, but for non-finite weights, which become 0.
    static AvatarBlendshapes initWithAppleBlendshapes(std::vector<double> appleBlendshapes);
    /// Converts a legacy list into 51 Apple weights.
    static AvatarBlendshapes initWithLegacyBlendshapes(const std::vector<double>& legacyBlendshapes);
    /// 67 zeros in the Apple order, stored without conversion.
    static AvatarBlendshapes empty();

    const std::vector<double>& appleBlendshapes() const { return blendshapes_; }
    /// 45 weights in the legacy order, converted at every call.
    std::vector<double> legacyBlendshapes() const;
    std::vector<double> blendshapesArrayForApple(bool forApple) const
    {
        return forApple ? blendshapes_ : legacyBlendshapes();
    }

private:
    explicit AvatarBlendshapes(std::vector<double> blendshapes) : blendshapes_(std::move(blendshapes)) {}

    std::vector<double> blendshapes_;
};

} // namespace plumora
