/*
 * Pulls reconstruction data out of two kinds of text file. parseIntrinsics searches a log for a
 * printed camera matrix and image size and builds a camera from them. parseBundlesTable turns each
 * line of a table into a BundleInfo, keyed by the number that starts the line, with jsonField
 * cutting out and unescaping the JSON between quotes. The two parsers share no state.
 */
#include "engine/ReconstructionTables.h"

#include "base/Check.h"
#include "base/FileSystem.h"

#include <json/reader.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace vendrill {
namespace {

/// The source file whose log lines carry the camera.
constexpr const char* textureMappingSource = "texture_mapping_app\\.cpp";

// The opening mark includes the first key's quote, so an empty object, "{}", is not recognised as
// a field.
const std::string fieldStart = "\"{\"";
const std::string fieldEnd = "\"}\"";

/// The JSON text of a line's quoted field: from the first opening to the last closing of the field, outer quotes
/// dropped and doubled quotes made single. Empty when the line has none.
std::string jsonField(const std::string& line)
{
    const size_t start = line.find(fieldStart);
    const size_t end = line.rfind(fieldEnd);
    if (start == std::string::npos || end == std::string::npos || end < start)
        return {};
    // The cut runs from the opening brace to the closing one: 7,"{""a"":""b""}" first gives
    // {""a"":""b""}, and the loop then keeps one quote of each pair, giving {"a":"b"}.
    const std::string quoted = line.substr(start + 1, end + fieldEnd.size() - 2 - start);
    std::string json;
    for (size_t i = 0; i < quoted.size(); ++i) {
        json += quoted[i];
        if (quoted[i] == '"' && i + 1 < quoted.size() && quoted[i + 1] == '"')
            ++i;
    }
    return json;
}

// Gives "42" for "42,abc", and an empty string for a line that does not start with a digit.
std::string leadingDigits(const std::string& line)
{
    size_t n = 0;
    while (n < line.size() && line[n] >= '0' && line[n] <= '9')
        ++n;
    return line.substr(0, n);
}

} // namespace

// Relies on the log's fixed layout: the second matrix row comes one line after the first, the
// image size four lines after it. If several matrices are logged, the last one wins. If there is
// none, the camera gets zero intrinsics and a 0 x 0 image.
PinholeCamera parseIntrinsics(const std::string& path)
{
    std::vector<std::string> lines;
    readLinesInFile(path, lines);
    const std::regex firstRow(std::string(textureMappingSource) + ":[0-9]*\\] \\[(.*), 0, (.*);");
    const std::regex secondRow("0, (.*), (.*);");
    const std::regex imageSize(std::string(textureMappingSource) + ":[0-9]*\\] image size: \\[([0-9]*) x ([0-9]*)\\]");
    double fx = 0, fy = 0, cx = 0, cy = 0;
    int width = 0, height = 0;
    // Past the end of the log this gives an empty string, so a truncated log fails the checks
    // below instead of being indexed out of range.
    const auto line = [&](size_t n) { return n < lines.size() ? lines[n] : std::string(); };
    for (size_t n = 0; n < lines.size(); ++n) {
        std::smatch matchIntrinsics;
        if (!std::regex_search(lines[n], matchIntrinsics, firstRow))
            continue;
        fx = std::atof(matchIntrinsics[1].str().c_str());
        cx = std::atof(matchIntrinsics[2].str().c_str());
        // Named copies are needed because the match results point into the searched strings.
        const std::string second = line(n + 1), size = line(n + 4);
        std::smatch matchIntrinsicsSecondLine, matchImageSize;
        std::regex_search(second, matchIntrinsicsSecondLine, secondRow);
        CHECK(!matchIntrinsicsSecondLine.empty());
        fy = std::atof(matchIntrinsicsSecondLine[1].str().c_str());
        cy = std::atof(matchIntrinsicsSecondLine[2].str().c_str());
        std::regex_search(size, matchImageSize, imageSize);
        CHECK(!matchImageSize.empty());
        width = std::atoi(matchImageSize[1].str().c_str());
        height = std::atoi(matchImageSize[2].str().c_str());
    }
    LOG(INFO) << "end";
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1));
    camera.setIntrinsicParameters(fx, fy, cx, cy);
    camera.imageSize = cv::Size(width, height);
    return camera;
}

// Adds to the map without clearing it; a later line with the same number replaces the earlier
// record. Lines that start without digits, such as a heading, share the empty key.
void parseBundlesTable(const std::string& path, std::map<std::string, BundleInfo>& bundles)
{
    std::ifstream file(path);
    CHECK(file.is_open()) << path;
    std::string currentLine;
    while (std::getline(file, currentLine)) {
        // A line without a JSON field still enters the map, with this default record.
        BundleInfo record;
        const std::string json = jsonField(currentLine);
        if (!json.empty()) {
            Json::Value root;
            Json::CharReaderBuilder builder;
            builder["collectComments"] = true;
            std::string errors;
            std::istringstream in(json);
            // Fields are looked up by name below, so JSON that parses but is not an object is
            // refused too.
            const bool isParsingSuccessful = Json::parseFromStream(builder, in, &root, &errors) && root.isObject();
            CHECK(isParsingSuccessful) << json;
            record.startOrientation = string2deviceOrientation(root.get("startOrientation", "unknown").asString());
            record.scanningType = string2scanningType(root.get("scanningType", "unknown").asString());
            record.deviceType =
                string2deviceType(root.get("deviceVersion", deviceType2string(DeviceType::unknown)).asString());
            record.onlineFace = root.get("onlineFace", true).asBool();
        }
        bundles[leadingDigits(currentLine)] = record;
    }
}

} // namespace vendrill
