#pragma once

// The kit's records of users, avatars, haircuts and resource sets. Each has a JSON form (the web service's keys) and
// an archive form (its own keys) in which the kit storage keeps it. Records are shared by reference.

#include "base/Export.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace plumora::kit {

using Date = std::chrono::system_clock::time_point;
/// A file URL is its path; relative URLs (such as "blendshapes/base/mobile51") stay relative.
using URL = std::string;

/// Dates in JSON: "yyyy-MM-dd'T'HH:mm:ss.SSS" then the zone as "GMT", "GMT+01:00" or "GMT-08:00"; local time.
class VENDRILL_EXPORT ISO8601_DateTransform {
public:
    ISO8601_DateTransform() = default;
    std::string transformToJSON(Date date) const;
    /// Nothing for text that does not follow the pattern.
    std::optional<Date> transformFromJSON(const std::string& text) const;
};

struct VENDRILL_EXPORT ResponseUserModel {
    ResponseUserModel(std::optional<URL> url, std::string code, std::optional<Date> createdTime,
                      std::optional<std::string> comment);
    /// Empty but for what the object holds; `code` is empty when it has none.
    static std::shared_ptr<ResponseUserModel> fromJSON(const Json::Value& object);
    Json::Value toJSON() const;

    std::optional<URL> url;
    std::string code;
    std::optional<Date> createdTime;
    std::optional<std::string> comment;
};

struct VENDRILL_EXPORT ResponseAvatarModel {
    /// Every field.
    ResponseAvatarModel(std::optional<URL> url, std::string code, std::optional<std::string> status,
                        std::optional<std::string> user, std::optional<std::int64_t> progress,
                        std::optional<std::string> name, std::optional<std::string> desc,
                        std::optional<Date> createdTime, std::optional<Date> changedTime,
                        std::optional<URL> modelInfoURL, std::optional<URL> thumbnailURL, std::optional<URL> meshURL,
                        std::optional<URL> textureURL, std::optional<URL> previewURL, std::optional<URL> haircutsURL,
                        std::optional<URL> blendshapesURL, std::optional<std::string> pipeline,
                        std::optional<std::string> pipelineSubtype);
    /// An avatar made on this machine: status "", progress 0, both times now, no other URL.
    ResponseAvatarModel(std::string code, std::optional<std::string> user, std::optional<std::string> name,
                        std::optional<std::string> desc, std::optional<URL> blendshapesURL,
                        std::optional<std::string> pipeline, std::optional<std::string> pipelineSubtype);

    static std::shared_ptr<ResponseAvatarModel> fromJSON(const Json::Value& object);
    /// Carries no user: the service never sends one.
    Json::Value toJSON() const;

    std::optional<URL> url;
    std::string code;
    std::optional<std::string> status;
    std::optional<std::string> user;
    std::optional<std::int64_t> progress;
    std::optional<std::string> name;
    std::optional<std::string> desc;
    std::optional<Date> createdTime;
    std::optional<Date> changedTime;
    std::optional<URL> modelInfoURL;
    std::optional<URL> thumbnailURL;
    std::optional<URL> meshURL;
    std::optional<URL> textureURL;
    std::optional<URL> previewURL;
    std::optional<URL> haircutsURL;
    std::optional<URL> blendshapesURL;
    std::optional<std::string> pipeline;
    std::optional<std::string> pipelineSubtype;
};

struct VENDRILL_EXPORT ResponseAvatarHaircutModel {
    ResponseAvatarHaircutModel(std::optional<std::string> identity, std::optional<std::string> gender,
                               std::optional<URL> previewURL, std::optional<URL> url, std::optional<URL> textureURL,
                               std::optional<URL> modelURL, std::optional<URL> pointcloudURL,
                               std::optional<URL> meshURL);
    static std::shared_ptr<ResponseAvatarHaircutModel> fromJSON(const Json::Value& object);
    Json::Value toJSON() const;

    std::optional<std::string> identity;
    std::optional<std::string> gender;
    std::optional<URL> previewURL;
    std::optional<URL> url;
    std::optional<URL> textureURL;
    std::optional<URL> modelURL;
    std::optional<URL> pointcloudURL;
    std::optional<URL> meshURL;
};

struct VENDRILL_EXPORT ResponseResourcesModel {
    using NameLists = std::map<std::string, std::vector<std::string>>;
    /// JSON text of each value.
    using JSONValues = std::map<std::string, std::string>;

    ResponseResourcesModel(std::optional<NameLists> blendshapes, std::optional<JSONValues> shapeModifications,
                           std::optional<NameLists> haircuts);
    static std::shared_ptr<ResponseResourcesModel> fromJSON(const Json::Value& object);
    Json::Value toJSON() const;

    std::optional<NameLists> blendshapes;
    std::optional<JSONValues> shapeModifications;
    std::optional<NameLists> haircuts;
};

// The archive form: typed values under the archive keys, every key present (null for a field without value). A
// decoder gives nothing for bytes that are not an archive of that record, or that lack the required `code`
// (users, avatars) or `identity` (haircuts) as text.
namespace archive {
VENDRILL_EXPORT std::string encode(const ResponseUserModel* user);
VENDRILL_EXPORT std::string encode(const std::vector<std::shared_ptr<ResponseAvatarModel>>& avatars);
VENDRILL_EXPORT std::string encode(const std::vector<std::shared_ptr<ResponseAvatarHaircutModel>>& haircuts);
VENDRILL_EXPORT std::string encode(const ResponseResourcesModel& resources);

/// The null archive reads as a present null user: `has_value()` with a null pointer.
VENDRILL_EXPORT std::optional<std::shared_ptr<ResponseUserModel>> decodeUser(const std::string& bytes);
VENDRILL_EXPORT std::optional<std::vector<std::shared_ptr<ResponseAvatarModel>>>
decodeAvatars(const std::string& bytes);
VENDRILL_EXPORT std::optional<std::vector<std::shared_ptr<ResponseAvatarHaircutModel>>>
decodeHaircuts(const std::string& bytes);
VENDRILL_EXPORT std::shared_ptr<ResponseResourcesModel> decodeResources(const std::string& bytes);
} // namespace archive

} // namespace plumora::kit
