/*
 * Turns stored animation data into clips that can be played on a node. A record's matrix is read
 * row by row into blendshape frames, and the frames become one repeating group with a keyframe
 * channel for each morph weight. Bundled clips take that path from a resource name, and a record
 * that cannot be read ends as an empty result instead of an exception. Bone animations are parsed
 * separately, from plain text into triples of numbers.
 */
#include "viewer/AnimationClips.h"

#include "base/StoredRecords.h"
#include "kit/TarnwickWrapper.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cstdlib>
#include <limits>

namespace plumora {
namespace {

// Empty pieces are dropped, so "a||b" gives a and b. After the last piece start becomes
// text.size() + 1, which ends the loop.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(separator, start), text.size());
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

/// The whole field as a number in the C locale's syntax.
std::optional<double> parseNumber(const std::string& field)
{
    // strtod_l would skip leading white space, so it is refused here to make the number fill the
    // whole field.
    if (field.empty() || std::isspace(static_cast<unsigned char>(field.front())))
        return std::nullopt;
    // A fixed locale keeps the point as the decimal sign whatever locale the process has set; it
    // is created once and kept.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(field.c_str(), &end, cLocale);
    if (end != field.c_str() + field.size() || errno == ERANGE)
        return std::nullopt;
    return value;
}

} // namespace

std::vector<AvatarBlendshapes> loadBlendshapeAnimation(const std::string& path)
{
    cv::Mat matrix;
    try {
        cv::FileStorage storage = vendrill::openRecordForReading(path);
        if (!storage.isOpened())
            return {};
        storage["Animation"] >> matrix;
    } catch (const std::exception&) {
        return {};
    }
    // The rows are read through float pointers below, so any other element type must stop here.
    if (matrix.empty() || matrix.type() != CV_32FC1)
        return {};
    std::vector<AvatarBlendshapes> frames;
    for (int row = 0; row < matrix.rows; ++row) {
        const float* weights = matrix.ptr<float>(row);
        frames.push_back(
            AvatarBlendshapes::initWithLegacyBlendshapes(std::vector<double>(weights, weights + matrix.cols)));
    }
    return frames;
}

std::optional<GltfSceneAnimationTargetPair> clipAnimation(const std::vector<AvatarBlendshapes>& frames,
                                                          const std::shared_ptr<scene::Node>& target, bool useApple)
{
    if (frames.empty())
        return std::nullopt;
    std::vector<std::vector<double>> rows;
    for (const AvatarBlendshapes& frame : frames)
        rows.push_back(frame.blendshapesArrayForApple(useApple));
    const size_t channels = rows.front().size();
    const size_t count = rows.size();
    const float duration = static_cast<float>(count) * clipFrameDuration;
    std::vector<float> keyTimes;
    // Frame i starts at i / count of the cycle: four frames get 0, 0.25, 0.5 and 0.75, and the
    // last one holds until the cycle ends.
    for (size_t i = 0; i < count; ++i)
        keyTimes.push_back(std::clamp((static_cast<float>(i) * clipFrameDuration) / duration, 0.0f, 1.0f));

    AnimationGroup group;
    group.beginTime = 0;
    group.duration = duration;
    group.repeatDuration = FLT_MAX;
    for (size_t j = 0; j < channels; ++j) {
        KeyframeAnimation channel;
        channel.keyPath = "morpher.weights[" + std::to_string(j) + "]";
        channel.keyTimes = keyTimes;
        // The first frame decides the number of channels; a shorter later frame counts as 0 in the
        // missing ones.
        for (const std::vector<double>& row : rows)
            channel.values.push_back({static_cast<float>(j < row.size() ? row[j] : 0.0)});
        channel.duration = duration;
        group.animations.push_back(std::move(channel));
    }
    return GltfSceneAnimationTargetPair{std::move(group), target};
}

std::optional<std::vector<GltfSceneAnimationTargetPair>>
loadBundledAnimation(const std::shared_ptr<scene::Node>& target, const std::string& name, bool useApple)
{
    const std::optional<std::string> path = kit::pathForResource(name + ".yml");
    if (!path)
        return std::nullopt;
    std::optional<GltfSceneAnimationTargetPair> pair = clipAnimation(loadBlendshapeAnimation(*path), target, useApple);
    if (!pair)
        return std::nullopt;
    return std::vector<GltfSceneAnimationTargetPair>{std::move(*pair)};
}

std::vector<std::array<double, 3>> parseBonesAnimation(const std::string& text)
{
    const size_t first = text.find_first_not_of('\n');
    const size_t last = text.find_last_not_of('\n');
    const std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    std::vector<std::array<double, 3>> frames;
    // A record with too few or unreadable fields still yields a frame of zeros, so later frames
    // keep their places: "1 2 3|4 5" gives (1, 2, 3) and (0, 0, 0). An empty record yields no
    // frame.
    for (const std::string& record : split(trimmed, '|')) {
        const std::vector<std::string> fields = split(record, ' ');
        std::array<double, 3> frame{0, 0, 0};
        if (fields.size() >= 3) {
            const auto x = parseNumber(fields[0]), y = parseNumber(fields[1]), z = parseNumber(fields[2]);
            if (x && y && z)
                frame = {*x, *y, *z};
        }
        frames.push_back(frame);
    }
    return frames;
}

} // namespace plumora
