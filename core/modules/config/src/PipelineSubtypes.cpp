/*
 * Translates pipeline subtypes to and from text and looks up the haircuts and blendshapes a
 * resources document lists for a subtype. Both lookups share readSubtypeResources, which parses
 * the stream, descends to the subtype's node and hands it to a callback that fills the caller's
 * lists. The lookups differ only in how they treat the "default" group: one leaves it out, the
 * other reads nothing else.
 */
#include "config/PipelineSubtypes.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/PipelineSubtypes.h"
#include "base/Strings.h"
#include "config/ConfigHelpers.h"

#include <json/reader.h>

#include <array>

namespace {

// The enum value is the index into the table. The range check covers negative values too and
// returns empty text for a bad one.
template <typename Subtype, size_t count>
std::string subtypeText(const std::array<std::string, count>& table, Subtype subtype, const char* kind)
{
    const int value = static_cast<int>(subtype);
    if (value < 0 || value >= static_cast<int>(count)) {
        LOG(ERROR) << "invalid " << kind << " pipeline subtype: " << value;
        return {};
    }
    return table[size_t(value)];
}

// The inverse lookup: the index of the matching name becomes the enum value, so the table must be
// in enum order. Empty text gives value 0 silently; unknown text gives it with an error in the
// log.
template <typename Subtype, size_t count>
Subtype subtypeValue(const std::array<std::string, count>& table, const std::string& text, const char* kind)
{
    if (text.empty())
        return Subtype(0);
    for (size_t i = 0; i < count; ++i)
        if (table[i] == text)
            return Subtype(int(i));
    LOG(ERROR) << "Unknown " << kind << " pipeline subtype: " << text;
    return Subtype(0);
}

/// Reads the document, descends to the subtype and hands `read` the node; 1 when the document does not parse or a
/// part of the subtype meets a value that is no object.
template <typename Read>
int readSubtypeResources(std::istream& stream, std::string& subtype, Read read)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    Json::Value document;
    std::string errors;
    if (!Json::parseFromStream(builder, stream, &document, &errors)) {
        LOG(ERROR) << "Unable to parse resources json!";
        LOG(ERROR) << "error: " << errors;
        return 1;
    }
    try {
        // The descent overwrites the local document, which is not needed afterwards.
        const Json::Value node = getResourcesJsonForPipelineSubtype(document, subtype);
        read(node);
    } catch (const Json::LogicError& error) {
        LOG(ERROR) << "The resources json does not hold the subtype " << subtype << ": " << error.what();
        return 1;
    }
    return 0;
}

/// The member of an object; null for any other value, so that a plain list has no groups.
const Json::Value& member(const Json::Value& value, const std::string& name)
{
    // Static, because the function returns a reference and this null must outlive the call.
    static const Json::Value null;
    if (!value.isObject())
        return null;
    const Json::Value* found = value.find(name.data(), name.data() + name.size());
    return found ? *found : null;
}

} // namespace

std::string animatedFacePipelineSubtype2string(AnimatedFacePipelineSubtype subtype)
{
    return subtypeText(vendrill::animatedFacePipelineSubtypeName, subtype, "animated face");
}

AnimatedFacePipelineSubtype string2animatedFacePipelineSubtype(const std::string& text)
{
    return subtypeValue<AnimatedFacePipelineSubtype>(vendrill::animatedFacePipelineSubtypeName, text, "animated face");
}

std::string headPipelineSubtype2string(HeadPipelineSubtype subtype)
{
    return subtypeText(vendrill::HeadPipelineSubtypeName, subtype, "head");
}

HeadPipelineSubtype string2headPipelineSubtype(const std::string& text)
{
    return subtypeValue<HeadPipelineSubtype>(vendrill::HeadPipelineSubtypeName, text, "head");
}

// Walks down the parts of a subtype such as "a/b", replacing the document with the child at each
// step, so the caller loses everything outside that node. A missing part yields null and no error,
// while a string, number or array on the way makes the lookup throw Json::LogicError.
Json::Value& getResourcesJsonForPipelineSubtype(Json::Value& document, std::string& subtype)
{
    for (const std::string& part : vendrill::splitString(subtype, "/")) {
        // Copied out before the assignment because the child belongs to the document being
        // overwritten.
        Json::Value member = document[part];
        document = std::move(member);
    }
    return document;
}

// Appends the entries of every group but "default", each under its group name; a null pointer
// skips that kind. For {"default": ["x"], "base": ["y"]} it adds "y" joined to "base", and
// getDefaultResourcesForPipelineSubtype adds "x".
int getResourcesForPipelineSubtype(std::istream& stream, std::string subtype, std::vector<std::string>* haircuts,
                                   std::vector<std::string>* blendshapes)
{
    return readSubtypeResources(stream, subtype, [&](const Json::Value& node) {
        if (haircuts)
            loadLists(member(node, filenames::haircutsFolder), *haircuts, {}, "default");
        if (blendshapes)
            loadLists(member(node, filenames::blendshapesFolder), *blendshapes, {}, "default");
    });
}

// Entries come without the "default" prefix, since the descent passes that group before loading. A
// node that holds a plain list has no such group and adds nothing.
int getDefaultResourcesForPipelineSubtype(std::istream& stream, std::string subtype, std::vector<std::string>* haircuts,
                                          std::vector<std::string>* blendshapes)
{
    return readSubtypeResources(stream, subtype, [&](const Json::Value& node) {
        if (haircuts)
            loadLists(member(member(node, filenames::haircutsFolder), "default"), *haircuts, {}, {});
        if (blendshapes)
            loadLists(member(member(node, filenames::blendshapesFolder), "default"), *blendshapes, {}, {});
    });
}
