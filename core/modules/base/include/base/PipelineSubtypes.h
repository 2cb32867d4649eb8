#pragma once

// The text of every subtype of the two avatar pipelines; row i is the text of value i. A text is the edition or
// customer part, '/', then the variant part, and is also the path of the subtype's entry in the resource lists.
// The two tables are separate namespaces: "base/legacy" stands in both with different values.

#include <array>
#include <string>

namespace vendrill {

inline const std::array<std::string, 11> animatedFacePipelineSubtypeName = {
    "base/legacy",
    "vendrill/legacy_styled",
    "indie/legacy_styled",
    "tolvik/tolvik_v3",
    "offline_international/legacy_with_body",
    "offline_international/legacy_with_female_body",
    "offline_international/legacy_with_male_body",
    "daz3d/male",
    "daz3d/female",
    "zo/zo_v1",
    "uma/male_v1",
};

inline const std::array<std::string, 5> HeadPipelineSubtypeName = {
    "base/static", "base/legacy", "base/mobile", "farrowgate/static", "pemrick/tressil",
};

} // namespace vendrill
