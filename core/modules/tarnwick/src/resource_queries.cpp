#include "tarnwick/tarnwick.h"

#include "TarnwickVars.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/LibraryError.h"
#include "resource_system/ResourceManager.h"

#include <json/reader.h>

#include <cstring>
#include <functional>
#include <map>

namespace tarnwick {
namespace {

/// Names handed out to callers; the library keeps them until it is unloaded.
struct NamesKeeper {
    const char* const* list = nullptr;
    unsigned int count = 0;
    std::vector<std::string> names;
    std::vector<const char*> pointers;
};

enum class ListKind { haircuts, blendshapes, additionalTextures };

std::map<TarnwickPipelineType, NamesKeeper>& keepers(ListKind kind)
{
    static std::map<ListKind, std::map<TarnwickPipelineType, NamesKeeper>> all;
    return all[kind];
}

/// The manager, pointed at the folder registered for the type (an empty one for a type without a folder).
std::shared_ptr<vendrill::ResourceManager> managerAt(TarnwickPipelineType type)
{
    std::shared_ptr<vendrill::ResourceManager> manager = vendrill::ResourceManager::getInstance();
    CHECK(manager != nullptr) << "no resource manager";
    manager->setRootPath(vars().resourceRoots[type]);
    return manager;
}

bool parseJson(const std::string& text, Json::Value& value, std::string& errors)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

/// Appends "prefix\element" (or the bare element) of each element of an array group with text form.
void appendGroup(const Json::Value& root, const char* member, const char* group, bool prefixed,
                 std::vector<std::string>& names)
{
    const Json::Value& list = root.isObject() && root[member].isObject() ? root[member][group] : Json::Value();
    if (!list.isArray())
        return;
    for (const Json::Value& element : list)
        if (element.isConvertibleTo(Json::stringValue) && !element.isNull())
            names.push_back(prefixed ? std::string(group) + "\\" + element.asString() : element.asString());
}

/// The keeper of the type, filled from the whole resource list on first use. A keeper that came out empty is
/// filled again at the next call.
const char* const* getList(ListKind kind, TarnwickPipelineType type, unsigned int& count,
                           const std::function<void(const Json::Value&, std::vector<std::string>&)>& fill)
{
    NamesKeeper& keeper = keepers(kind)[type];
    if (!keeper.list) {
        std::unique_ptr<vendrill::Resource> resource = managerAt(type)->getResource(filenames::allResourceListFilename);
        Json::Value document;
        std::string errors;
        if (!resource || !resource->good())
            vendrill::setLibraryError("Resource list file not found: " + filenames::allResourceListFilename);
        else if (!parseJson(resource->extractData(), document, errors))
            vendrill::setLibraryError("Unable to parse resource list: " + errors);
        else if (document.empty())
            vendrill::setLibraryError("Resource list is empty");
        else
            fill(document, keeper.names);
        keeper.pointers.clear();
        for (const std::string& name : keeper.names)
            keeper.pointers.push_back(name.c_str());
        keeper.list = keeper.pointers.empty() ? nullptr : keeper.pointers.data();
        keeper.count = static_cast<unsigned int>(keeper.pointers.size());
    }
    count = keeper.count;
    return keeper.list;
}

/// The list functions of the C interface: an exception gives no names and a last error.
const char* const* listOrNothing(const char* name, unsigned int* count,
                                 const std::function<const char* const*(unsigned int&)>& body)
{
    unsigned int found = 0;
    const char* const* list = vendrill::callExportedOr(name, static_cast<const char* const*>(nullptr), [&] {
        CHECK(count != nullptr) << name << " needs a place for the count";
        LOG(INFO) << name;
        return body(found);
    });
    if (count)
        *count = list ? found : 0;
    return list;
}

} // namespace

int getJson(TarnwickPipelineType type, char* buffer, int bufferSize, const std::string& fileName)
{
    return vendrill::callExported("getJson", [&] {
        LOG(INFO) << "getJson";
        CHECK(buffer != nullptr) << "getJson needs a buffer";
        CHECK_GE(bufferSize, 0) << "getJson needs a buffer size";
        const std::shared_ptr<vendrill::ResourceManager> manager = managerAt(type);
        std::memset(buffer, 0, static_cast<size_t>(bufferSize));
        std::unique_ptr<vendrill::Resource> resource = manager->getResource(fileName);
        if (!resource || !resource->good()) {
            LOG(INFO) << "Resource list file not found: " << fileName;
            return 0;
        }
        const std::string content = resource->extractData();
        // The text goes out terminated: a text that fills the whole buffer does not fit.
        if (content.size() >= static_cast<size_t>(bufferSize)) {
            LOG(ERROR) << "Buffer too small to get resource list content. Buffer size: " << bufferSize
                       << ". Required size: " << content.size();
            return 2;
        }
        std::memcpy(buffer, content.data(), content.size());
        return 0;
    });
}

bool encryptGeneratedAvatar()
{
    return false;
}

} // namespace tarnwick

int getAvailablePipelineType()
{
    return vendrill::callExported("getAvailablePipelineType", [] {
        LOG(INFO) << "getAvailablePipelineType";
        int bits = 0;
        tarnwick::TarnwickVars& state = tarnwick::vars();
        if (state.resourceRoots.empty())
            return 0;
        for (const auto& [type, root] : state.resourceRoots) {
            std::shared_ptr<vendrill::ResourceManager> manager = vendrill::ResourceManager::getInstance();
            CHECK(manager != nullptr) << "no resource manager";
            manager->setRootPath(root);
            std::unique_ptr<vendrill::Resource> resource = manager->getResource(filenames::allResourceListFilename);
            if (!resource || !resource->good()) {
                LOG(ERROR) << "Resources file not found!";
                continue;
            }
            Json::Value document;
            std::string errors;
            if (!tarnwick::parseJson(resource->extractData(), document, errors)) {
                LOG(ERROR) << "Can not parse resources json: " << errors;
                continue;
            }
            const std::string pipeline =
                document.isObject() && document["pipeline_type"].isString() ? document["pipeline_type"].asString() : "";
            LOG(INFO) << "Pipeline type string: " << pipeline;
            if (pipeline == "animated_face")
                bits |= ANIMATED_FACE_PIPELINE;
            else if (pipeline == "head")
                bits |= HEAD_PIPELINE;
        }
        return bits;
    });
}

int getParametersJson(TarnwickPipelineType type, char* buffer, int bufferSize)
{
    return tarnwick::getJson(type, buffer, bufferSize, filenames::allResourceListFilename);
}

const char* const* getAvailableHaircutsList(unsigned int* count)
{
    return tarnwick::listOrNothing("getAvailableHaircutsList", count, [](unsigned int& found) {
        return tarnwick::getList(tarnwick::ListKind::haircuts, ANIMATED_FACE_PIPELINE, found,
                                 [](const Json::Value& root, std::vector<std::string>& names) {
                                     tarnwick::appendGroup(root, "haircuts", "base", true, names);
                                     tarnwick::appendGroup(root, "haircuts", "facegen", true, names);
                                 });
    });
}

const char* const* getAvailableBlendshapesList(TarnwickPipelineType type, unsigned int* count)
{
    return tarnwick::listOrNothing("getAvailableBlendshapesList", count, [type](unsigned int& found) {
        return tarnwick::getList(tarnwick::ListKind::blendshapes, type, found,
                                 [](const Json::Value& root, std::vector<std::string>& names) {
                                     tarnwick::appendGroup(root, "blendshapes", "base", true, names);
                                 });
    });
}

const char* const* getAdditionalTexturesList(TarnwickPipelineType type, unsigned int& count)
{
    return tarnwick::listOrNothing("getAdditionalTexturesList", &count, [type](unsigned int& found) {
        return tarnwick::getList(tarnwick::ListKind::additionalTextures, type, found,
                                 [](const Json::Value& root, std::vector<std::string>& names) {
                                     tarnwick::appendGroup(root, "additional_textures", "base", false, names);
                                     tarnwick::appendGroup(root, "additional_textures", "plus", false, names);
                                 });
    });
}
