#include "tarnwick/json_files.h"
#include "tarnwick/tarnwick.h"

#include "TarnwickVars.h"

#include "base/FileSystem.h"
#include "core/Mesh.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>

#include <span>
#include <vector>

using testing::ElementsAre;

namespace {

std::string lastError()
{
    char text[256];
    getLastError(text, sizeof text);
    return text;
}

/// The names of a list function's answer, read after the call has written the count.
template <typename Call>
std::vector<std::string> listed(Call call)
{
    unsigned int count = 99;
    const char* const* list = call(count);
    return list ? std::vector<std::string>(list, list + count) : std::vector<std::string>();
}

std::vector<std::string> namesOf(const TarnwickResourcesList& list)
{
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < list.count; ++i)
        names.push_back(std::string(list.resources[i].name) + "=" + list.resources[i].path);
    return names;
}

/// A plain resource manager; each test registers its folders for pipeline types of its own, since the lists the
/// library hands out are kept per type for the whole process.
class ResourceLists : public testing::Test {
protected:
    const vendrill::InstalledResources served{""};
};

TEST(Records, OwnTheirNamesAndMoveTheirResources)
{
    TarnwickParams params;
    EXPECT_EQ(params.type, ANIMATED_FACE_PIPELINE);
    EXPECT_EQ(params.photoPath, nullptr);
    EXPECT_EQ(params.blendshapesCount, 0u);
    std::string first = "base/mobile_51";
    const char* names[] = {first.c_str(), "base/visemes_15"};
    params.addBlendshapes(names, 2);
    first[0] = 'X';
    EXPECT_STREQ(params.blendshapes[0], "base/mobile_51");
    params.addBlendshapes(names + 1, 1);
    EXPECT_EQ(params.blendshapesCount, 1u);
    EXPECT_STREQ(params.blendshapes[0], "base/visemes_15");
    params.addHaircuts(nullptr, 0);
    EXPECT_EQ(params.haircutsCount, 0u);
    static_assert(!std::is_copy_constructible_v<TarnwickParams>);
    static_assert(!std::is_copy_constructible_v<TarnwickResource>);

    TarnwickResourcesList list(3);
    EXPECT_FALSE(list.empty());
    EXPECT_EQ(list.resources[2].name, nullptr);
    list.resources[0] = TarnwickResource("a", "a.png");
    list.resources[0] = TarnwickResource("b", "b.png");
    EXPECT_STREQ(list.resources[0].path, "b.png");
    TarnwickResourcesList moved(std::move(list));
    EXPECT_TRUE(list.empty()); // NOLINT(bugprone-use-after-move): a moved-from list is empty
    EXPECT_EQ(moved.count, 3u);
    EXPECT_TRUE(TarnwickResourcesList(0).empty());
}

TEST_F(ResourceLists, PipelineTypesAndTheListText)
{
    test_support::TemporaryDirectory head, face, none;
    test_support::writeFile(head / "resources_all.json", R"({"pipeline_type": "head"})");
    test_support::writeFile(face / "resources_all.json", R"({"pipeline_type": "animated_face"})");
    tarnwick::vars().resourceRoots.clear();
    EXPECT_EQ(getAvailablePipelineType(), 0);
    setResourcesPath(ANIMATED_FACE_PIPELINE, face.path().c_str());
    setResourcesPath(HEAD_PIPELINE, head.path().c_str());
    setResourcesPath(static_cast<TarnwickPipelineType>(7), none.path().c_str());
    EXPECT_EQ(getAvailablePipelineType(), 3);

    const std::string text = R"({"pipeline_type": "head"})";
    std::vector<char> buffer(text.size() + 1, '#');
    EXPECT_EQ(getParametersJson(HEAD_PIPELINE, buffer.data(), int(buffer.size())), 0);
    EXPECT_EQ(std::string(buffer.data()), text);
    // A text that fills the whole buffer would leave it unterminated.
    EXPECT_EQ(getParametersJson(HEAD_PIPELINE, buffer.data(), int(text.size())), 2);
    EXPECT_EQ(std::string(buffer.data(), text.size()), std::string(text.size(), '\0'));
    EXPECT_EQ(getParametersJson(static_cast<TarnwickPipelineType>(7), buffer.data(), int(buffer.size())), 0);
    EXPECT_EQ(buffer[0], '\0');
    tarnwick::vars().resourceRoots.clear();
}

TEST_F(ResourceLists, NamesOfHaircutsSetsAndTextures)
{
    test_support::TemporaryDirectory root;
    // Longer than any fixed buffer: the whole list is read.
    test_support::writeFile(root / "resources_all.json",
                            R"({"haircuts": {"base": ["short"], "facegen": ["bob"], "other": ["x"]},
                                "blendshapes": {"base": ["mobile_51", 7]},
                                "additional_textures": {"base": "lips_mask", "plus": [7, "lips_mask"]},
                                "padding": ")" +
                                std::string(5000, ' ') + "\"}");
    setResourcesPath(ANIMATED_FACE_PIPELINE, root.path().c_str());
    setResourcesPath(static_cast<TarnwickPipelineType>(11), root.path().c_str());
    unsigned int count = 99;
    const char* const* haircuts = getAvailableHaircutsList(&count);
    EXPECT_THAT(std::vector<std::string>(haircuts, haircuts + count), ElementsAre("base\\short", "facegen\\bob"));
    EXPECT_EQ(getAvailableHaircutsList(&count), haircuts) << "kept, not made again";
    const auto type = static_cast<TarnwickPipelineType>(11);
    EXPECT_THAT(listed([&](unsigned int& n) { return getAvailableBlendshapesList(type, &n); }),
                ElementsAre("base\\mobile_51", "base\\7"));
    EXPECT_THAT(listed([&](unsigned int& n) { return getAdditionalTexturesList(type, n); }),
                ElementsAre("7", "lips_mask"));

    test_support::TemporaryDirectory avatar;
    for (const char* file : {"lips_mask.png", "lips_mask.jpg", "Photo.JPG", "model.ply", "7"})
        test_support::writeFile(avatar / file, "x");
    EXPECT_THAT(namesOf(getAvatarAdditionalTextures(avatar.path().c_str(), type)),
                ElementsAre("lips_mask=lips_mask.jpg"));

    // No list: no names and a last error, tried again at the next call.
    const auto missing = static_cast<TarnwickPipelineType>(12);
    test_support::TemporaryDirectory empty;
    setResourcesPath(missing, empty.path().c_str());
    count = 99;
    EXPECT_EQ(getAvailableBlendshapesList(missing, &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_THAT(lastError(), testing::HasSubstr("resources_all.json"));
    test_support::writeFile(empty / "resources_all.json", R"({"blendshapes": {"base": ["visemes_15"]}})");
    EXPECT_THAT(listed([&](unsigned int& n) { return getAvailableBlendshapesList(missing, &n); }),
                ElementsAre("base\\visemes_15"));
}

TEST(AvatarFolderQueries, ModelInformation)
{
    test_support::TemporaryDirectory folder;
    TarnwickModelInfoEntry absent;
    EXPECT_EQ(getAvatarModelInfo(folder.path().c_str(), &absent), -1);
    EXPECT_EQ(lastError(), "Model info file is not found!");
    test_support::writeFile(folder / "model.json", "{}");
    EXPECT_EQ(getAvatarModelInfo(folder.path().c_str(), &absent), -1);
    EXPECT_EQ(lastError(), "Model info file is empty");
    test_support::writeFile(folder / "model.json", "{ broken");
    EXPECT_EQ(getAvatarModelInfo(folder.path().c_str(), &absent), -1);
    EXPECT_EQ(lastError(), "Unable to parse model info file");

    std::string landmarks;
    for (int i = 0; i < 204; ++i)
        landmarks += (i ? ", " : "") + (i == 5 ? std::string("NaN") : std::to_string(i));
    test_support::writeFile(folder / "model.json", R"({"age_confidence": 1, "gender": "Male", "age": "child",
        "hair_color": {"red": 300, "green": 1, "blue": 2}, "skin_color": {"blue": 200},
        "lips_color": {"red": 5}, "haircut_name": "short", "facial_landmarks_68": [)" +
                                                       landmarks + "]}");
    TarnwickModelInfoEntry info;
    ASSERT_EQ(getAvatarModelInfo(folder.path().c_str(), &info), 0);
    EXPECT_EQ(info.ageConfidence, 1.f);
    EXPECT_EQ(info.gender, 0);
    EXPECT_EQ(info.age, 2);
    EXPECT_THAT(std::span(info.hairColor, 3), ElementsAre(44, 1, 2));
    EXPECT_THAT(std::span(info.skinColor, 3), ElementsAre(0, 0, 200));
    EXPECT_EQ(info.lipsColor, nullptr);
    EXPECT_STREQ(info.haircutName, "short");
    ASSERT_EQ(info.facialLandmarks68Count, 204u);
    EXPECT_EQ(info.facialLandmarks68[203], 203.f);
    EXPECT_TRUE(std::isnan(info.facialLandmarks68[5]));

    // A colour given as text ends in the boundary; what was read before it stays.
    test_support::writeFile(folder / "model.json", R"({"gender_confidence": 0.5, "skin_color": {"blue": 1},
                                                      "hair_color": "brown"})");
    TarnwickModelInfoEntry partial;
    EXPECT_LT(getAvatarModelInfo(folder.path().c_str(), &partial), 0);
    EXPECT_EQ(partial.genderConfidence, 0.5f);
    EXPECT_NE(partial.skinColor, nullptr);
}

TEST(AvatarFolderQueries, ResourceListsCountOnlyTheirPaths)
{
    test_support::TemporaryDirectory folder;
    EXPECT_TRUE(getAvatarHaircutsList(folder.path().c_str()).empty());
    test_support::writeFile(folder / "haircuts.json", R"({"c": "haircuts/c.ply", "a": 5, "b": "haircuts/b.ply"})");
    EXPECT_THAT(namesOf(getAvatarHaircutsList(folder.path().c_str())),
                ElementsAre("b=haircuts/b.ply", "c=haircuts/c.ply"));
    test_support::writeFile(folder / "blendshapes.json", "null");
    EXPECT_TRUE(getAvatarBlendshapesList(folder.path().c_str()).empty());
}

TEST(JsonFiles, ReadWhatParsesAndReplaceWhole)
{
    test_support::TemporaryDirectory folder;
    const std::string path = folder / "haircuts.json";
    EXPECT_TRUE(tarnwick::readJsonFile(path).isNull());

    test_support::writeFile(path, "// made by hand\n{\"a\": \"haircuts/a.ply\", /* kept */ \"b\": [1, 2]}");
    Json::Value document = tarnwick::readJsonFile(path);
    EXPECT_EQ(document["a"].asString(), "haircuts/a.ply");
    EXPECT_EQ(document["b"][1].asInt(), 2);

    // A shorter document replaces a longer one whole, and reads back as written.
    Json::Value shorter(Json::objectValue);
    shorter["c"] = "x";
    tarnwick::writeJsonFile(path, shorter);
    EXPECT_EQ(tarnwick::readJsonFile(path), shorter);

    // A folder that is not there: nothing is written and nothing thrown.
    const std::string nowhere = folder / "missing/haircuts.json";
    EXPECT_NO_THROW(tarnwick::writeJsonFile(nowhere, shorter));
    EXPECT_FALSE(vendrill::doesFileExist(nowhere));
}

TEST(Conversion, AModelBecomesAnObjNamingItsTexture)
{
    test_support::TemporaryDirectory folder;
    vendrill::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    mesh.parametrization.uvMapping = {{{0, 0}, {4, 0}, {0, 4}}};
    mesh.parametrization.texture = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    mesh.save(folder / "model.ply", folder / "model.jpg", false, false);
    convertAvatarToOBJ((folder / "model.ply").c_str(), (folder / "model.obj").c_str());
    const std::string obj = test_support::readFile(folder / "model.obj");
    EXPECT_THAT(obj, testing::HasSubstr("vt "));
    std::vector<std::string> files;
    vendrill::listFilesInDirectory(folder.path(), files);
    std::string material;
    for (const std::string& file : files)
        if (file.ends_with(".mtl"))
            material = test_support::readFile(folder / file);
    EXPECT_THAT(material, testing::HasSubstr("map_Kd model.jpg"));

    EXPECT_ANY_THROW(convertAvatarToOBJ((folder / "missing.ply").c_str(), (folder / "empty.obj").c_str()));
    EXPECT_FALSE(vendrill::doesFileExist(folder / "empty.obj"));
}

} // namespace
