/*
 * Checks how a JSON document is laid over parameters that are already set: single values are
 * replaced, lists are appended to, and what the document does not name stays. The second test
 * covers input that cannot be used, where an unreadable document or a missing file leaves the
 * values alone but a top-level flag of the wrong kind throws.
 */
#include "config/AnimatedFacePipelineParameters.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Takes the parameters by value, so the object a test passes in stays as it was and can serve as
// the start of several reads.
AnimatedFacePipelineParameters read(const std::string& document,
                                    AnimatedFacePipelineParameters parameters = AnimatedFacePipelineParameters())
{
    std::istringstream stream(document);
    parameters.initParams(&stream);
    return parameters;
}

TEST(AnimatedFacePipelineParameters, documentsOverrideWhatTheyNameAndAppendTheirLists)
{
    AnimatedFacePipelineParameters requested;
    requested.lipsColor = cv::Scalar(1, 2, 3, 0);
    requested.haircuts = {"base/short"};
    // An empty document changes nothing, the colour the request set included.
    const AnimatedFacePipelineParameters same = read("{}", requested);
    EXPECT_EQ(same.lipsColor, requested.lipsColor);
    EXPECT_EQ(same.haircuts, requested.haircuts);

    const AnimatedFacePipelineParameters p = read(R"({
        "pipeline_subtype": "vendrill/legacy_styled", "output_mesh_format": "obj", "lips_color": "FF8000",
        "model_info": ["hair_color", "plus/race", 7, ["gender"]],
        "additional_textures": ["lips_mask", "plus/cartoonish_texture"],
        "haircuts": {"base": ["a", "b"], "plus": {"x": ["c"]}},
        "blendshapes": ["base/mobile_51"],
        "shape_modifications": {"nose": 0.5, "plus": {"chin": -0.2}},
        "add_glare": true,
        "avatar_modifications": {"add_glare": "text", "plus/add_eyelid_shadow": 1, "teeth_color": [10, 20, 30],
                                 "caricature_amount": 0.25}
    })",
                                                  requested);
    EXPECT_EQ(p.subtype, AnimatedFacePipelineSubtype::vendrillLegacyStyled);
    EXPECT_EQ(p.outputMeshFormat, MeshFormat::obj);
    // FF is red 255, 80 is green 128 and 00 is blue 0; the scalar holds them blue first.
    EXPECT_EQ(p.lipsColor, cv::Scalar(0, 128, 255, 0));
    // Gender is named only inside a nested list, which is not searched, and the number 7 is passed
    // over too.
    EXPECT_TRUE(p.saveHairColor && p.classifyRace && !p.classifyGender);
    EXPECT_TRUE(p.withLipsMask && p.withCartoonishTexture && !p.withSmoothEyelashesTexture);
    // The requested haircut stays in front, and the keys on the way to a list become the path of
    // its names.
    EXPECT_EQ(p.haircuts, (std::vector<std::string>{"base/short", "base/a", "base/b", "plus/x/c"}));
    EXPECT_EQ(p.blendshapeSets, std::vector<std::string>{"base/mobile_51"});
    EXPECT_EQ(p.shapeModifications.at("nose"), 0.5f);
    EXPECT_EQ(p.shapeModifications.at("plus/chin"), -0.2f);
    // A text where a flag goes is ignored among the modifications; the top-level flag stays.
    EXPECT_TRUE(p.addGlare);
    // The number 1 counts as true, and the flag is accepted under its plus/ prefix.
    EXPECT_TRUE(p.addEyelidShadow);
    EXPECT_EQ(p.teethColor, cv::Scalar(10, 20, 30, 0));
    EXPECT_FLOAT_EQ(p.caricatureAmount, 0.25f);
}

TEST(AnimatedFacePipelineParameters, unreadableDocumentsChangeNothingAndAWrongKindThrows)
{
    const AnimatedFacePipelineParameters defaults;
    EXPECT_EQ(read("{ not json").haircuts, defaults.haircuts);
    AnimatedFacePipelineParameters missing("/nonexistent/parameters.json");
    EXPECT_EQ(missing.subtype, AnimatedFacePipelineSubtype::baseLegacy);
    // The same text that is ignored among avatar_modifications throws when the flag stands at the
    // top level.
    EXPECT_ANY_THROW(read(R"({"with_lips_mask": true, "add_glare": "text"})"));
}

} // namespace
