/*
 * Converts blendshape weights between the Apple and the legacy order through two fixed tables,
 * each listing for every target position the source position to read. Legacy input is converted
 * once, when the object is made, and legacy output anew at each request. The tables are not
 * inverses, so weights can change on a round trip.
 */
#include "blendshapes/AvatarBlendshapes.h"

#include <cmath>

namespace plumora {
namespace {

constexpr std::optional<int> none;

// The result always has N entries, whatever the source's length. A position stays 0 if the table
// has no source for it, if the source is too short, or if the weight there is not finite.
template <size_t N>
std::vector<double> convert(const std::vector<double>& source, const std::array<std::optional<int>, N>& table)
{
    std::vector<double> result(N, 0.0);
    for (size_t i = 0; i < N; ++i) {
        if (!table[i])
            continue;
        const auto k = static_cast<size_t>(*table[i]);
        if (k < source.size() && std::isfinite(source[k]))
            result[i] = source[k];
    }
    return result;
}

} // namespace

const std::array<std::optional<int>, 51>& appleFromLegacyIndices()
{
    // One legacy weight may feed several Apple positions: 10 and 11 both read legacy 15.
    static const std::array<std::optional<int>, 51> table = {
        0,    1,  2,  3,  4,  42, 5,  6,  9,  10,   15,   15, 17, 16, 16, 17, 18, 18, 13, 14, 11, 12, 20, 21, 22, 23,
        none, 34, 35, 36, 37, 24, 38, 26, 26, none, none, 28, 39, 25, 31, 27, 32, 40, 41, 29, 30, 33, 33, 43, 43};
    return table;
}

const std::array<std::optional<int>, 45>& legacyFromAppleIndices()
{
    // Where Apple positions share a legacy one, a single one is read back: legacy 15 takes Apple
    // 11, so a differing weight at Apple 10 is lost. The highest index is 50, so entries beyond
    // that in longer lists have no effect.
    static const std::array<std::optional<int>, 45> table = {
        0,  1,  2,  3,  4,  6,  7,  none, none, 8,  9,  20, 21, 18, 19, 11, 14, 15, 17, none, 22, 23,  24,
        25, 31, 39, 34, 41, 37, 45, 46,   40,   42, 48, 27, 28, 29, 30, 32, 38, 43, 44, 5,    50, none};
    return table;
}

AvatarBlendshapes AvatarBlendshapes::initWithAppleBlendshapes(std::vector<double> appleBlendshapes)
{
    for (double& weight : appleBlendshapes)
        if (!std::isfinite(weight))
            weight = 0.0;
    return AvatarBlendshapes(std::move(appleBlendshapes));
}

AvatarBlendshapes AvatarBlendshapes::initWithLegacyBlendshapes(const std::vector<double>& legacyBlendshapes)
{
    return AvatarBlendshapes(convert(legacyBlendshapes, appleFromLegacyIndices()));
}

AvatarBlendshapes AvatarBlendshapes::empty()
{
    constexpr size_t emptyLength = 67;
    return AvatarBlendshapes(std::vector<double>(emptyLength, 0.0));
}

std::vector<double> AvatarBlendshapes::legacyBlendshapes() const
{
    return convert(blendshapes_, legacyFromAppleIndices());
}

} // namespace plumora
