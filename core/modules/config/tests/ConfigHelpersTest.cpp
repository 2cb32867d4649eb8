/*
 * Tests the helpers that turn JSON and text into lists, coefficients, colours, sizes, formats and
 * subtypes, and the parameter classes and tables that go with them. Many cases start from a value
 * already set, to show whether a helper replaces it, appends to it or leaves it alone. Where a
 * fallback is also reported, standard error is captured around the calls and the message is
 * compared. The captures must be paired, since the test library allows one at a time.
 */
#include "config/ConfigHelpers.h"
#include "config/AdditionalEdges.h"
#include "config/HeadPipelineParameters.h"
#include "config/PipelineSubtypes.h"
#include "config/RecoloringEyesParameters.h"

#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cmath>
#include <sstream>

namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A parse failure is recorded by EXPECT_TRUE but does not stop the test, so the caller goes on
// with whatever value was read.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    std::istringstream stream(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << errors;
    return value;
}

// A plain comparison cannot do this, as NaN equals nothing.
bool allNan(const cv::Scalar& c)
{
    return std::isnan(c[0]) && std::isnan(c[1]) && std::isnan(c[2]) && std::isnan(c[3]);
}

TEST(ConfigReaders, KeyPathsOfListsAndCoefficients)
{
    EXPECT_EQ(safePathJoin("", "x"), "x");
    EXPECT_EQ(safePathJoin("a", "x"), "a/x");
    // The separator is kept when the second part is empty.
    EXPECT_EQ(safePathJoin("a", ""), "a/");

    std::vector<std::string> names{"kept"};
    // The list under the skip key default is left out, and kept shows that names are appended. The
    // JSON library walks the keys in sorted order, so plus comes before x although the document
    // has x first.
    loadLists(parse(R"({"x": {"y": ["d"]}, "default": ["a"], "plus": ["b", "c"]})"), names, "", "default");
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "plus/b", "plus/c", "x/y/d"}));

    // The skip key holds at the top level only.
    names.clear();
    loadLists(parse(R"({"default": {"default": ["a"]}})"), names, "", "");
    EXPECT_EQ(names, std::vector<std::string>{"default/default/a"});
    names.clear();
    loadLists(parse(R"({"default": ["a"]})"), names, "", "default");
    EXPECT_TRUE(names.empty());

    names.clear();
    // Inside a list, numbers and flags become text and null becomes an empty name, which gives p/.
    // The nested list and the object add nothing.
    loadLists(parse(R"(["a", 1, true, null, [2], {"z": 3}])"), names, "p", "");
    EXPECT_EQ(names, (std::vector<std::string>{"p/a", "p/1", "p/true", "p/"}));
    names.clear();
    // A text or a number that stands directly under a key is no list, so it adds nothing.
    loadLists(parse(R"({"s": "loose", "n": 4})"), names, "", "");
    EXPECT_TRUE(names.empty());

    std::map<std::string, float> coeffs{{"chin", 5.f}};
    // The existing chin goes from 5 to 1 and true is stored as 1, while the text and the list
    // under nose are skipped.
    loadCoeffs(parse(R"({"chin": 1, "nose": {"width": 0.5, "name": "x", "list": [1]}, "on": true})"), coeffs, "");
    EXPECT_EQ(coeffs, (std::map<std::string, float>{{"chin", 1.f}, {"nose/width", 0.5f}, {"on", 1.f}}));
}

TEST(ConfigReaders, ColoursAndSizes)
{
    const cv::Scalar untouched(7, 7, 7, 7);
    const struct {
        const char* json;
        cv::Scalar expected;
    } colours[] = {
        {R"({"red": 10, "green": 20, "blue": 30})", {30, 20, 10, 0}},
        {"[30, 20, 10]", {30, 20, 10, 0}},
        {R"({"red": 10, "green": 20})", untouched},
        {"[1, 2, 3, 4]", untouched},
        {R"([1, "a", 3, 4])", {1, 0, 3, 0}},
        {R"("ff0000")", untouched},
    };
    for (const auto& c : colours) {
        // Starts afresh for each case, so that a colour left untouched cannot be mistaken for the
        // result of the case before.
        cv::Scalar colour = untouched;
        extractColor(parse(c.json), colour);
        EXPECT_EQ(colour, c.expected) << c.json;
    }

    cv::Size size(1, 1);
    // The width is cut to the limit, 3000 to 2048, while 200 is within it and is taken as it is.
    extractSize(parse(R"({"width": 3000, "height": 200})"), size, {2048, 2048});
    EXPECT_EQ(size, cv::Size(2048, 200));
    // A width of 0 is not taken, so 2048 from the call before remains.
    extractSize(parse(R"({"width": 0, "height": 200})"), size, {2048, 2048});
    EXPECT_EQ(size, cv::Size(2048, 200));

    EXPECT_EQ(hex2color("ff8000"), cv::Scalar(0, 128, 255, 0));
    EXPECT_EQ(hex2color("FF8000"), cv::Scalar(0, 128, 255, 0));
    // Each pair is read up to its first character that is no hex digit: 1z gives red 1, 2y green 2
    // and 3x blue 3.
    EXPECT_EQ(hex2color("1z2y3x"), cv::Scalar(3, 2, 1, 0));
    // The length must be exactly six, and a pair such as zz, with no digit to start from, spoils
    // the whole colour.
    for (const char* bad : {"", "fff", "zz0000", "ff80001"})
        EXPECT_TRUE(allNan(hex2color(bad))) << bad;
    EXPECT_FALSE(isColorSet(notSetColor()));
    // With 3 as the number of channels, the NaN in the fourth is not looked at.
    EXPECT_TRUE(isColorSet(cv::Scalar(1, 2, 3, NAN), 3));
}

TEST(ConfigReaders, MeshFormats)
{
    EXPECT_EQ(stringToMeshFormat("obj"), MeshFormat::obj);
    CaptureStderr();
    // Format names are case-sensitive, so PLY in capitals is not recognised.
    EXPECT_EQ(stringToMeshFormat("PLY"), MeshFormat::unknown);
    EXPECT_EQ(getAvatarMeshFilename(MeshFormat::unknown), "model.ply");
    // The two fallbacks differ: the file name for an unknown format is that of PLY, but the
    // extension is a bare dot.
    EXPECT_EQ(getFileExtensionForMeshFormat(MeshFormat::unknown), ".");
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Invalid mesh format string: PLY"), std::string::npos);
    // The 3 is the numeric value of MeshFormat::unknown, so adding a format before it changes this
    // message.
    EXPECT_NE(log.find("Unknown mesh format: 3. PLY format will be used."), std::string::npos);
    EXPECT_EQ(getAvatarMeshFilename(MeshFormat::fbx), "model.fbx");
    EXPECT_EQ(getFileExtensionForMeshFormat(MeshFormat::obj), ".obj");
}

TEST(PipelineSubtypes, NamesBothWays)
{
    EXPECT_EQ(string2animatedFacePipelineSubtype("daz3d/female"), AnimatedFacePipelineSubtype::daz3dFemale);
    EXPECT_EQ(headPipelineSubtype2string(HeadPipelineSubtype::baseMobile), "base/mobile");
    EXPECT_EQ(string2headPipelineSubtype("pemrick/tressil"), HeadPipelineSubtype::pemrickTressil);
    CaptureStderr();
    EXPECT_EQ(string2animatedFacePipelineSubtype(""), AnimatedFacePipelineSubtype::baseLegacy);
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    // Subtype names are case-sensitive as well; an unknown one falls back to baseLegacy and is
    // logged.
    EXPECT_EQ(string2animatedFacePipelineSubtype("DAZ3D/FEMALE"), AnimatedFacePipelineSubtype::baseLegacy);
    // The casts make values that have no name, as a damaged or newer number could; they give an
    // empty text and a message rather than an exception.
    EXPECT_EQ(animatedFacePipelineSubtype2string(AnimatedFacePipelineSubtype(11)), "");
    EXPECT_EQ(headPipelineSubtype2string(HeadPipelineSubtype(-1)), "");
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Unknown animated face pipeline subtype: DAZ3D/FEMALE"), std::string::npos);
    EXPECT_NE(log.find("invalid animated face pipeline subtype: 11"), std::string::npos);
    EXPECT_NE(log.find("invalid head pipeline subtype: -1"), std::string::npos);
}

TEST(PipelineSubtypes, ResourcesOfASubtype)
{
    const std::string document = R"({"base": {"mobile": {
        // comments are allowed
        "haircuts": {"default": ["short", "long"], "female": ["bob"]},
        "blendshapes": {"default": {"base": ["mobile_51"]}, "extra": ["a"]}}}})";
    // The extra slashes at the start, in the middle and at the end of the path make no difference.
    for (const std::string subtype : {"base/mobile", "/base//mobile/"}) {
        std::vector<std::string> haircuts{"old"}, blendshapes;
        std::istringstream stream(document);
        EXPECT_EQ(getResourcesForPipelineSubtype(stream, subtype, &haircuts, &blendshapes), 0);
        // The default list is left out here, so short and long are missing, and the names found
        // are added after old.
        EXPECT_EQ(haircuts, (std::vector<std::string>{"old", "female/bob"})) << subtype;
        EXPECT_EQ(blendshapes, std::vector<std::string>{"extra/a"});
    }
    std::vector<std::string> haircuts, blendshapes;
    std::istringstream defaults(document);
    // The counterpart of the call above: it takes just what stands under default, and that key
    // does not become part of the names.
    EXPECT_EQ(getDefaultResourcesForPipelineSubtype(defaults, "base/mobile", &haircuts, &blendshapes), 0);
    EXPECT_EQ(haircuts, (std::vector<std::string>{"short", "long"}));
    EXPECT_EQ(blendshapes, std::vector<std::string>{"base/mobile_51"});

    std::istringstream none(document);
    // A subtype the document does not have is no failure: the result is 0 and the two haircuts
    // read before remain.
    EXPECT_EQ(getResourcesForPipelineSubtype(none, "base/static", &haircuts, nullptr), 0);
    EXPECT_EQ(haircuts.size(), 2u);
    // Cut-off documents, and documents whose subtype path meets a value that is no object, are refused alike.
    for (const std::string refused :
         {R"({ "base": )", R"("{base")", R"({"base": [1, 2]})", R"({"base": {"mobile": 3}})"}) {
        std::istringstream broken(refused);
        EXPECT_EQ(getResourcesForPipelineSubtype(broken, "base/mobile/deep", &haircuts, &blendshapes), 1) << refused;
        // The first call has already consumed its stream, so the second needs one of its own.
        std::istringstream brokenDefaults(refused);
        EXPECT_EQ(getDefaultResourcesForPipelineSubtype(brokenDefaults, "base/mobile/deep", &haircuts, &blendshapes), 1)
            << refused;
        // The two haircuts from the defaults are still there, so a refused document adds nothing
        // to the list.
        EXPECT_EQ(haircuts.size(), 2u);
    }
}

TEST(HeadPipelineParameters, DefaultsAndLevelTables)
{
    test_support::TemporaryDirectory folder;
    // The value differs from the default 0, so that the check of netType below can tell whether
    // the file was read.
    test_support::writeFile(folder / "params.json", R"({"netType": 2})");
    CaptureStderr();
    const HeadPipelineParameters defaults;
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    const HeadPipelineParameters fromMissing((folder / "missing.json"));
    const HeadPipelineParameters fromFile((folder / "params.json"));
    std::istringstream stream("{}");
    const HeadPipelineParameters fromStream(stream);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Cannot open the file " + (folder / "missing.json")), std::string::npos);
    EXPECT_NE(log.find("Reading parameters was disabled!"), std::string::npos);
    // The file says 2, but reading is disabled, as the log states, and the default stays.
    EXPECT_EQ(fromFile.netType, 0);

    EXPECT_EQ(defaults.lodFacesCount, (std::vector<size_t>{0, 40000, 30000, 20000, 10000, 8000, 7000, 4000}));
    EXPECT_EQ(defaults.blendshapeSets, (std::vector<std::string>{"base/mobile_51", "base/visemes_15"}));
    EXPECT_EQ(defaults.facesCount, 43000u);
    EXPECT_TRUE(defaults.computeMotionCaptureData && defaults.removeSmile && defaults.repackTexture);
    for (const cv::Scalar& colour : {defaults.scleraColor, defaults.irisColor, defaults.lipsColor, defaults.teethColor})
        EXPECT_TRUE(allNan(colour));
    EXPECT_EQ(defaults.cylinderParams.topSmoothingIterations, 300);
    EXPECT_EQ(defaults.cylinderParams.gridSize, cv::Size(256, 256));

    // One object serves all rows, which shows that initLodFacesCount replaces the table instead of
    // adding to it: the single level of pemrickTressil follows a table of six.
    HeadPipelineParameters parameters;
    const struct {
        HeadPipelineSubtype subtype;
        std::vector<size_t> levels;
    } tables[] = {
        {HeadPipelineSubtype::farrowgateStatic, {0, 40000, 20000, 2000, 1000, 500}},
        {HeadPipelineSubtype::pemrickTressil, {0}},
        {HeadPipelineSubtype::baseStatic, {0, 30000, 15000, 10000, 8000, 7000, 6000, 5000}},
        {HeadPipelineSubtype::baseLegacy, {0, 30000, 15000, 10000, 8000, 7000, 6000, 5000}},
    };
    for (const auto& t : tables) {
        parameters.headPipelineSubtype = t.subtype;
        parameters.initLodFacesCount();
        EXPECT_EQ(parameters.lodFacesCount, t.levels) << static_cast<int>(t.subtype);
    }
}

TEST(RecoloringEyesParameters, ReadsOptionsAndRefusesMalformedArrays)
{
    CaptureStderr();
    const RecoloringEyesParameters fromEmpty{std::string()};
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    const RecoloringEyesParameters fromMissing{std::string("/nonexistent/params.json")};
    EXPECT_NE(GetCapturedStderr().find("Cannot open the file /nonexistent/params.json"), std::string::npos);
    EXPECT_TRUE(fromMissing.ignoreBlackPixels);

    // The text grey is no array, so the iris keeps its default of 40 in each of the three
    // channels.
    std::istringstream sclera(R"({"scleraDefaultColor": [200, 210, 220], "eyeCenter": [250.5, 260],
                                  "irisDefaultColor": "grey"})");
    const RecoloringEyesParameters read(sclera);
    EXPECT_EQ(read.scleraDefaultColor, cv::Scalar(200, 210, 220, 0));
    EXPECT_EQ(read.irisDefaultColor, cv::Scalar(40, 40, 40, 0));
    EXPECT_EQ(read.eyeCenter, cv::Point2f(250.5f, 260.f));
    EXPECT_EQ(read.irisMaxRadius, 107.f);

    // The JSON library converts null to a number: 0.
    std::istringstream nullColour(R"({"irisDefaultColor": [null, 41, 42]})");
    EXPECT_EQ(RecoloringEyesParameters(nullColour).irisDefaultColor, cv::Scalar(0, 41, 42, 0));

    // The expected texts quote the conditions of the CHECK lines in init word for word, so
    // renaming a variable there or rewording a condition breaks these cases.
    const std::pair<const char*, const char*> malformed[] = {
        {R"({"scleraDefaultColor": [1, 2]})", "Check failed: scleraDefaultColorValue.size() == 3 "},
        {R"({"scleraDefaultColor": [1, "a", "b"]})",
         "Check failed: scleraDefaultColorValue[i].isConvertibleTo(Json::realValue) "},
        {R"({"irisDefaultColor": [1, 2, 3, 4]})", "Check failed: irisDefaultColorValue.size() == 3 "},
        {R"({"irisDefaultColor": [1, 2, "c"]})",
         "Check failed: irisDefaultColorValue[i].isConvertibleTo(Json::realValue) "},
        {R"({"eyeCenter": [1, 2, 3]})", "Check failed: eyeCenterValue.size() == 2 "},
        {R"({"eyeCenter": [1, "x"]})", "Check failed: eyeCenterValue[i].isConvertibleTo(Json::realValue) "},
    };
    for (const auto& [bad, text] : malformed) {
        std::istringstream stream(bad);
        // The braces matter: with parentheses the statement would declare a new variable called
        // stream, and the input would not be read.
        EXPECT_THAT([&] { RecoloringEyesParameters{stream}; }, ThrowsMessage<std::exception>(HasSubstr(text))) << bad;
    }
    // No CHECK guards this key; the exception comes from the number conversion of the JSON
    // library.
    std::istringstream far(R"({"irisMinRadius": "far"})");
    EXPECT_ANY_THROW(RecoloringEyesParameters{far});

    CaptureStderr();
    // Text that does not parse is logged and leaves the defaults, in contrast to the malformed
    // arrays, which throw.
    std::istringstream broken("not json");
    const RecoloringEyesParameters unparsed(broken);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Cannot parse json configuration file."), std::string::npos);
    EXPECT_NE(log.find("error: "), std::string::npos);
    EXPECT_TRUE(unparsed.ignoreBlackPixels);
}

TEST(AdditionalEdges, TablesBySubtype)
{
    // Starts with 100 pairs so that the size of 6 afterwards proves the old content was dropped.
    std::vector<std::pair<size_t, size_t>> edges(100, {1, 2});
    fillAdditionalEdges(edges, AnimatedFacePipelineSubtype::baseLegacy);
    ASSERT_EQ(edges.size(), 6u);
    EXPECT_EQ(edges.front(), (std::pair<size_t, size_t>(2121, 7156)));
    const auto legacy = edges;

    std::vector<std::pair<size_t, size_t>> male, female;
    fillAdditionalEdges(male, AnimatedFacePipelineSubtype::daz3dMale);
    fillAdditionalEdges(female, AnimatedFacePipelineSubtype::daz3dFemale);
    EXPECT_EQ(male.size(), 14u);
    EXPECT_EQ(male, female);

    fillAdditionalEdges(edges, AnimatedFacePipelineSubtype::tolvikV3);
    EXPECT_TRUE(std::equal(legacy.begin(), legacy.end(), edges.begin()));
    // The table begins with the six legacy pairs, and only what follows them is sorted by its
    // first index. Starting at size + 1 makes the first comparison pair 6 with pair 7, both past
    // the legacy part.
    for (size_t i = legacy.size() + 1; i < edges.size(); ++i)
        EXPECT_LT(edges[i - 1].first, edges[i].first);

    std::vector<std::pair<size_t, size_t>> kept(3, {4, 5});
    // These values have no table, and the list then keeps its content instead of being cleared.
    for (const int other : {9, 10, 42}) {
        fillAdditionalEdges(kept, AnimatedFacePipelineSubtype(other));
        EXPECT_EQ(kept.size(), 3u);
    }
}

} // namespace
