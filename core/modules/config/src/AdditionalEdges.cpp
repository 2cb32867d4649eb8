#include "config/AdditionalEdges.h"

namespace {

using Edges = std::vector<std::pair<size_t, size_t>>;

// Vertex pairs of the legacy template that no face joins but that must move together.
const Edges legacyEdges = {{2121, 7156}, {2077, 7121}, {2137, 7133}, {2055, 3544}, {2054, 3509}, {2161, 3521}};

const Edges daz3dEdges = {{738, 15952},  {736, 16024},  {735, 16037},  {739, 15952},  {740, 15756},
                          {737, 16030},  {764, 16013},  {6926, 15886}, {6925, 15961}, {6924, 15961},
                          {6922, 16042}, {6921, 16032}, {6923, 16026}, {6950, 16018}};

// The legacy pairs, then vertices of that template each tied to one of a few others. Only the rows known without
// that template are here: the rest belongs with the template, which the resources do not hold.
const Edges tolvikEdges = [] {
    Edges edges = legacyEdges;
    edges.insert(edges.end(), {{994, 4129},
                               {995, 4129},
                               {996, 7757},
                               {997, 7757},
                               {998, 4111},
                               {999, 4111},
                               {1000, 4129},
                               {11775, 8972},
                               {11776, 8972},
                               {11777, 8973},
                               {11778, 7736},
                               {11779, 8972}});
    return edges;
}();

} // namespace

void fillAdditionalEdges(std::vector<std::pair<size_t, size_t>>& edges, AnimatedFacePipelineSubtype subtype)
{
    switch (subtype) {
    case AnimatedFacePipelineSubtype::baseLegacy:
    case AnimatedFacePipelineSubtype::vendrillLegacyStyled:
    case AnimatedFacePipelineSubtype::indieLegacyStyled:
    case AnimatedFacePipelineSubtype::legacyWithBody:
    case AnimatedFacePipelineSubtype::legacyWithFemaleBody:
    case AnimatedFacePipelineSubtype::legacyWithMaleBody: edges = legacyEdges; break;
    case AnimatedFacePipelineSubtype::daz3dMale:
    case AnimatedFacePipelineSubtype::daz3dFemale: edges = daz3dEdges; break;
    case AnimatedFacePipelineSubtype::tolvikV3: edges = tolvikEdges; break;
    default: break;
    }
}
