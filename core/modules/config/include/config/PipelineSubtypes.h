#pragma once

// The variants of the two avatar pipelines. A subtype's text ("base/mobile") is also the folder of its templates
// and resources, and its path in a resources document: "base/mobile" is the member mobile of the member base.

#include <istream>
#include <string>
#include <vector>

#include <json/value.h>

enum class AnimatedFacePipelineSubtype : int {
    baseLegacy = 0,
    vendrillLegacyStyled = 1,
    indieLegacyStyled = 2,
    tolvikV3 = 3,
    legacyWithBody = 4,
    legacyWithFemaleBody = 5,
    legacyWithMaleBody = 6,
    daz3dMale = 7,
    daz3dFemale = 8,
    zoV1 = 9,
    umaMaleV1 = 10,
};

enum class HeadPipelineSubtype : int {
    baseStatic = 0,
    baseLegacy = 1,
    baseMobile = 2,
    farrowgateStatic = 3,
    pemrickTressil = 4,
};

/// The table text; empty, after an error line, for a value outside it.
std::string animatedFacePipelineSubtype2string(AnimatedFacePipelineSubtype subtype);
/// The value of the exactly equal text; "base/legacy" for an empty text, and after an error line for an unknown one.
AnimatedFacePipelineSubtype string2animatedFacePipelineSubtype(const std::string& text);
std::string headPipelineSubtype2string(HeadPipelineSubtype subtype);
/// As for the animated face; the fallback is "base/static".
HeadPipelineSubtype string2headPipelineSubtype(const std::string& text);

/// Descends the document, in place, along the parts of the subtype text (empty parts are skipped). A missing
/// member gives null. Throws when a part meets a value that is neither an object nor null.
Json::Value& getResourcesJsonForPipelineSubtype(Json::Value& document, std::string& subtype);

/// Appends the subtype's haircut and blendshape names outside their "default" groups, as "group/name"; a null list
/// is not read. 1 when the document does not parse or holds no object along the subtype (the lists stay as they
/// were), else 0.
int getResourcesForPipelineSubtype(std::istream& stream, std::string subtype, std::vector<std::string>* haircuts,
                                   std::vector<std::string>* blendshapes);
/// Appends the names of the "default" groups, without a prefix.
int getDefaultResourcesForPipelineSubtype(std::istream& stream, std::string subtype, std::vector<std::string>* haircuts,
                                          std::vector<std::string>* blendshapes);
