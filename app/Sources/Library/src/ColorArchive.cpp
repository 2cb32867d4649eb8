/*
 * Turns colours into text for the settings store and back, and converts between RGB, packed hex
 * and HSB. storeColor writes what archiveColor produces and storedColor reads it back through
 * unarchiveColor, so the text format in those two has to change together. The HSB pair works with
 * hue, saturation and brightness as fractions of 1, not as degrees or percentages.
 */
#include "library/ColorArchive.h"

#include "defaults/UserDefaults.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace plumora {
namespace {
constexpr std::string_view nullArchive = "$null";
constexpr std::string_view colorTag = "rgba";
} // namespace

std::string archiveColor(const std::optional<RGBColor>& color)
{
    if (!color)
        return std::string(nullArchive);
    char text[128];
    // Red 1, green 0.5, blue 0 and alpha 1 become "rgba 1 0.5 0 1".
    std::snprintf(text, sizeof text, "%s %.9g %.9g %.9g %.9g", colorTag.data(), color->red, color->green, color->blue,
                  color->alpha);
    return text;
}

std::optional<RGBColor> unarchiveColor(std::string_view bytes)
{
    std::istringstream in{std::string(bytes)};
    std::string tag;
    RGBColor color;
    // The "$null" marker fails here as well, since no numbers follow it, so an absent colour needs
    // no case of its own.
    if (!(in >> tag >> color.red >> color.green >> color.blue >> color.alpha) || tag != colorTag)
        return std::nullopt;
    std::string rest;
    if (in >> rest)
        return std::nullopt;
    return color;
}

std::optional<RGBColor> storedColor(const defaults::UserDefaults& suite, std::string_view key)
{
    const auto bytes = suite.data(key);
    return bytes ? unarchiveColor(*bytes) : std::nullopt;
}

void storeColor(defaults::UserDefaults& suite, std::string_view key, const std::optional<RGBColor>& color)
{
    suite.setData(key, archiveColor(color));
}

RGBColor colorFromHex(unsigned hex)
{
    return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, 1};
}

HSB toHSB(const RGBColor& color)
{
    const double high = std::max({color.red, color.green, color.blue});
    const double low = std::min({color.red, color.green, color.blue});
    const double range = high - low;
    HSB hsb{0, high > 0 ? range / high : 0, high};
    if (range <= 0)
        return hsb;
    double hue = 0;
    // Adding 6 before the wrap keeps hues between magenta and red from going negative: -0.5
    // becomes 5.5, while 0.38 becomes 6.38 and wraps back to 0.38.
    if (high == color.red)
        hue = std::fmod((color.green - color.blue) / range + 6, 6);
    else if (high == color.green)
        hue = (color.blue - color.red) / range + 2;
    else
        hue = (color.red - color.green) / range + 4;
    hsb.hue = hue / 6;
    return hsb;
}

RGBColor fromHSB(const HSB& hsb, double alpha)
{
    // Hue 0.38 / 6, saturation 200 / 234 and brightness 234 / 255 give sector 0.38, chroma 200 /
    // 255, second 76 / 255 and base 34 / 255, hence red 234, green 110 and blue 34 over 255.
    const double sector = std::fmod(hsb.hue * 6, 6);
    const double chroma = hsb.brightness * hsb.saturation;
    const double second = chroma * (1 - std::fabs(std::fmod(sector, 2) - 1));
    const double base = hsb.brightness - chroma;
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(sector)) {
    case 0: r = chroma, g = second; break;
    case 1: r = second, g = chroma; break;
    case 2: g = chroma, b = second; break;
    case 3: g = second, b = chroma; break;
    case 4: r = second, b = chroma; break;
    default: r = chroma, b = second; break;
    }
    return {r + base, g + base, b + base, alpha};
}

} // namespace plumora
