#pragma once

// Colours kept in the settings suite. A stored colour is the data "rgba R G B A" (components from 0 to 1); a colour
// set to none keeps its key with the null archive "$null", which reads back as no colour.

#include "viewer/TextureRecolouring.h"

#include <optional>
#include <string>
#include <string_view>

namespace plumora {

namespace defaults {
class UserDefaults;
}

std::string archiveColor(const std::optional<RGBColor>& color);
/// Nothing for bytes that are not a colour archive, the null archive among them.
std::optional<RGBColor> unarchiveColor(std::string_view bytes);

/// The suite's colour under `key`: none when missing, not data, or not a colour.
std::optional<RGBColor> storedColor(const defaults::UserDefaults& suite, std::string_view key);
void storeColor(defaults::UserDefaults& suite, std::string_view key, const std::optional<RGBColor>& color);

/// 0xRRGGBB, alpha 1.
RGBColor colorFromHex(unsigned hex);

struct HSB {
    double hue = 0, saturation = 0, brightness = 0;
};
HSB toHSB(const RGBColor& color);
/// Brightness is not clamped, so a raised value above 1 stays as it is.
RGBColor fromHSB(const HSB& hsb, double alpha = 1);

} // namespace plumora
