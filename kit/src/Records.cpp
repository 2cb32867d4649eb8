/*
 * Converts the records to and from two JSON text forms. The plain form, fromJSON and toJSON, uses
 * short keys, leaves out fields without value and reads leniently, so a wrong field costs at most
 * that field. The archive form, encode and decode, wraps each record with its class name and each
 * present field with its type name, and refuses input whose class or required field is wrong.
 * Dates are local-time text with an offset in the plain form and whole milliseconds since the
 * epoch in the archive. The functions share no changing state; each pair only has to agree on its
 * keys.
 */
#include "kit/Records.h"

#include <json/json.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

namespace plumora::kit {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// ---- JSON form: a missing key, or a value of another type, leaves the field without value.

std::optional<std::string> jsonText(const Json::Value& object, const char* key)
{
    // The const operator[] gives a null value for a missing key and inserts nothing. JsonCpp
    // accepts a key lookup only on an object or a null, so callers check the kind of value first.
    const Json::Value& value = object[key];
    return value.isString() ? std::optional(value.asString()) : std::nullopt;
}

// A whole number within 64 bits, written with or without a fraction part ("42.0"); a fraction or a number beyond
// that range is a value of another type.
std::optional<std::int64_t> jsonInteger(const Json::Value& object, const char* key)
{
    const Json::Value& value = object[key];
    return value.isInt64() ? std::optional(value.asInt64()) : std::nullopt;
}

std::optional<Date> jsonDate(const Json::Value& object, const char* key)
{
    const std::optional<std::string> text = jsonText(object, key);
    return text ? ISO8601_DateTransform().transformFromJSON(*text) : std::nullopt;
}

// All or nothing: one member that is not an array, or one item that is not a string, discards the
// whole map. {"a": ["x"], "b": [1]} gives no value, not just the list for "a".
std::optional<ResponseResourcesModel::NameLists> jsonNameLists(const Json::Value& object, const char* key)
{
    const Json::Value& value = object[key];
    if (!value.isObject())
        return std::nullopt;
    ResponseResourcesModel::NameLists lists;
    for (const std::string& name : value.getMemberNames()) {
        const Json::Value& list = value[name];
        if (!list.isArray())
            return std::nullopt;
        // Creates the entry before any item is read, so a name with an empty array is kept with an
        // empty list.
        std::vector<std::string>& names = lists[name];
        for (const Json::Value& item : list) {
            if (!item.isString())
                return std::nullopt;
            names.push_back(item.asString());
        }
    }
    return lists;
}

std::string compactText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::optional<Json::Value> parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    // Without this, JsonCpp would accept a valid value followed by other text, such as {} x, and
    // ignore the rest.
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // The parser's error text is dropped; callers learn only that the text could not be read.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        return std::nullopt;
    return root;
}

template <class T>
void put(Json::Value& object, const char* key, const std::optional<T>& value)
{
    // No value means no key at all, which the readers above turn back into a field without value.
    if (value)
        object[key] = *value;
}

void putDate(Json::Value& object, const char* key, const std::optional<Date>& value)
{
    if (value)
        object[key] = ISO8601_DateTransform().transformToJSON(*value);
}

Json::Value nameListsJSON(const ResponseResourcesModel::NameLists& lists)
{
    Json::Value object(Json::objectValue);
    for (const auto& [name, names] : lists) {
        // The array is assigned before the loop so that a name without items is written as [] and
        // not as null.
        Json::Value& list = object[name] = Json::Value(Json::arrayValue);
        for (const std::string& item : names)
            list.append(item);
    }
    return object;
}

// ---- Archive form: {"class": name, "fields": {key: null | {"string"|"url"|"date"|"number"|...: value}}}.

constexpr const char* classKey = "class";
constexpr const char* fieldsKey = "fields";

// For example, typed("string", "a") gives {"string": "a"}; typedMember takes this wrapping off
// again.
Json::Value typed(const char* type, Json::Value value)
{
    Json::Value wrapper(Json::objectValue);
    wrapper[type] = std::move(value);
    return wrapper;
}

Json::Value archivedText(const std::optional<std::string>& text)
{
    // A missing value is written as an explicit null under its key, unlike the plain form, which
    // drops the key.
    return text ? typed("string", *text) : Json::Value(Json::nullValue);
}

Json::Value archivedURL(const std::optional<URL>& url)
{
    return url ? typed("url", *url) : Json::Value(Json::nullValue);
}

Json::Value archivedDate(const std::optional<Date>& date)
{
    if (!date)
        return Json::Value(Json::nullValue);
    // Anything finer than a millisecond is cut off: 1.2345 seconds after the epoch is stored as
    // 1234. A date read back can therefore differ slightly from the one in memory.
    return typed("date", Json::Int64(duration_cast<milliseconds>(date->time_since_epoch()).count()));
}

Json::Value archivedNumber(const std::optional<std::int64_t>& number)
{
    return number ? typed("number", Json::Int64(*number)) : Json::Value(Json::nullValue);
}

// Finds the value under `key` if it is wrapped as exactly that type. Null, another type, or a
// wrapper with two members gives a null pointer. The result points into `fields`, so it must not
// outlive that document.
const Json::Value* typedMember(const Json::Value& fields, const char* key, const char* type)
{
    const Json::Value& value = fields[key];
    if (!value.isObject() || value.size() != 1 || !value.isMember(type))
        return nullptr;
    return &value[type];
}

std::optional<std::string> unarchivedText(const Json::Value& fields, const char* key, const char* type = "string")
{
    const Json::Value* value = typedMember(fields, key, type);
    return value != nullptr && value->isString() ? std::optional(value->asString()) : std::nullopt;
}

std::optional<URL> unarchivedURL(const Json::Value& fields, const char* key)
{
    // A URL is text under its own type name, so an entry wrapped as "string" is not taken for a
    // URL.
    return unarchivedText(fields, key, "url");
}

std::optional<Date> unarchivedDate(const Json::Value& fields, const char* key)
{
    // Beyond the clock's range the milliseconds would overflow on their way to its ticks.
    constexpr std::int64_t latest = duration_cast<milliseconds>(system_clock::duration::max()).count();
    const Json::Value* value = typedMember(fields, key, "date");
    // With a clock that ticks in nanoseconds `latest` is 9223372036854 ms. A number outside the
    // limits only leaves the date without value; the rest of the record is still read.
    if (value == nullptr || !value->isInt64() || value->asInt64() > latest || value->asInt64() < -latest)
        return std::nullopt;
    return Date(duration_cast<system_clock::duration>(milliseconds(value->asInt64())));
}

std::optional<std::int64_t> unarchivedNumber(const Json::Value& fields, const char* key)
{
    const Json::Value* value = typedMember(fields, key, "number");
    return value != nullptr && value->isInt64() ? std::optional(value->asInt64()) : std::nullopt;
}

Json::Value archivedObject(const char* className, Json::Value fields)
{
    Json::Value object(Json::objectValue);
    object[classKey] = className;
    object[fieldsKey] = std::move(fields);
    return object;
}

/// The fields of an archived object of that class, or null.
const Json::Value* fieldsOf(const Json::Value& object, const char* className)
{
    // The test for an object comes first because looking up a key in, say, an array is an error in
    // JsonCpp. Comparing the class keeps one kind of record from being read as another.
    if (!object.isObject() || object[classKey] != className || !object[fieldsKey].isObject())
        return nullptr;
    return &object[fieldsKey];
}

Json::Value archivedUser(const ResponseUserModel& user)
{
    // These keys must match the ones in unarchivedUser. They are not the keys of toJSON, which
    // writes createdTime as "created_on".
    Json::Value fields(Json::objectValue);
    fields["url"] = archivedURL(user.url);
    fields["code"] = archivedText(user.code);
    fields["createdTime"] = archivedDate(user.createdTime);
    fields["comment"] = archivedText(user.comment);
    return archivedObject("ResponseUserModel", std::move(fields));
}

Json::Value archivedAvatar(const ResponseAvatarModel& avatar)
{
    Json::Value fields(Json::objectValue);
    fields["url"] = archivedURL(avatar.url);
    fields["code"] = archivedText(avatar.code);
    fields["status"] = archivedText(avatar.status);
    // The owner is kept only in this form; toJSON leaves it out. AvatarManager::getAvatars
    // compares it with the current user to choose which avatars to list.
    fields["user"] = archivedText(avatar.user);
    fields["progress"] = archivedNumber(avatar.progress);
    fields["name"] = archivedText(avatar.name);
    fields["desc"] = archivedText(avatar.desc);
    fields["createdTime"] = archivedDate(avatar.createdTime);
    fields["changedTime"] = archivedDate(avatar.changedTime);
    fields["modelInfoURL"] = archivedURL(avatar.modelInfoURL);
    fields["thumbnailURL"] = archivedURL(avatar.thumbnailURL);
    fields["meshURL"] = archivedURL(avatar.meshURL);
    fields["textureURL"] = archivedURL(avatar.textureURL);
    fields["previewURL"] = archivedURL(avatar.previewURL);
    fields["haircutsURL"] = archivedURL(avatar.haircutsURL);
    fields["blendshapesURL"] = archivedURL(avatar.blendshapesURL);
    fields["pipeline"] = archivedText(avatar.pipeline);
    fields["pipelineSubtype"] = archivedText(avatar.pipelineSubtype);
    return archivedObject("ResponseAvatarModel", std::move(fields));
}

Json::Value archivedHaircut(const ResponseAvatarHaircutModel& haircut)
{
    Json::Value fields(Json::objectValue);
    fields["identity"] = archivedText(haircut.identity);
    fields["gender"] = archivedText(haircut.gender);
    fields["previewURL"] = archivedURL(haircut.previewURL);
    fields["url"] = archivedURL(haircut.url);
    fields["textureURL"] = archivedURL(haircut.textureURL);
    fields["modelURL"] = archivedURL(haircut.modelURL);
    fields["pointcloudURL"] = archivedURL(haircut.pointcloudURL);
    fields["meshURL"] = archivedURL(haircut.meshURL);
    return archivedObject("ResponseAvatarHaircutModel", std::move(fields));
}

std::shared_ptr<ResponseUserModel> unarchivedUser(const Json::Value& object)
{
    const Json::Value* fields = fieldsOf(object, "ResponseUserModel");
    if (fields == nullptr)
        return nullptr;
    // The code is the one field a user cannot do without. Any other field that is missing or of
    // the wrong type just stays without value.
    const std::optional<std::string> code = unarchivedText(*fields, "code");
    if (!code)
        return nullptr;
    return std::make_shared<ResponseUserModel>(unarchivedURL(*fields, "url"), *code,
                                               unarchivedDate(*fields, "createdTime"),
                                               unarchivedText(*fields, "comment"));
}

std::shared_ptr<ResponseAvatarModel> unarchivedAvatar(const Json::Value& object)
{
    const Json::Value* fields = fieldsOf(object, "ResponseAvatarModel");
    if (fields == nullptr)
        return nullptr;
    const Json::Value& f = *fields;
    const std::optional<std::string> code = unarchivedText(f, "code");
    if (!code)
        return nullptr;
    // The arguments go by position, and many neighbours share one type, so two swapped lines would
    // still compile and silently mix up fields. Keep this order in step with the constructor.
    return std::make_shared<ResponseAvatarModel>(
        unarchivedURL(f, "url"), *code, unarchivedText(f, "status"), unarchivedText(f, "user"),
        unarchivedNumber(f, "progress"), unarchivedText(f, "name"), unarchivedText(f, "desc"),
        unarchivedDate(f, "createdTime"), unarchivedDate(f, "changedTime"), unarchivedURL(f, "modelInfoURL"),
        unarchivedURL(f, "thumbnailURL"), unarchivedURL(f, "meshURL"), unarchivedURL(f, "textureURL"),
        unarchivedURL(f, "previewURL"), unarchivedURL(f, "haircutsURL"), unarchivedURL(f, "blendshapesURL"),
        unarchivedText(f, "pipeline"), unarchivedText(f, "pipelineSubtype"));
}

std::shared_ptr<ResponseAvatarHaircutModel> unarchivedHaircut(const Json::Value& object)
{
    const Json::Value* fields = fieldsOf(object, "ResponseAvatarHaircutModel");
    if (fields == nullptr)
        return nullptr;
    const Json::Value& f = *fields;
    // The identity is required here although the record's own field is optional.
    const std::optional<std::string> identity = unarchivedText(f, "identity");
    if (!identity)
        return nullptr;
    return std::make_shared<ResponseAvatarHaircutModel>(identity, unarchivedText(f, "gender"),
                                                        unarchivedURL(f, "previewURL"), unarchivedURL(f, "url"),
                                                        unarchivedURL(f, "textureURL"), unarchivedURL(f, "modelURL"),
                                                        unarchivedURL(f, "pointcloudURL"), unarchivedURL(f, "meshURL"));
}

template <class Record>
std::string encodeArray(const std::vector<std::shared_ptr<Record>>& records, Json::Value (*archived)(const Record&))
{
    Json::Value items(Json::arrayValue);
    // A null pointer is written as a JSON null, so the array keeps the length and the positions of
    // the vector.
    for (const auto& record : records)
        items.append(record ? archived(*record) : Json::Value(Json::nullValue));
    Json::Value root(Json::objectValue);
    // The whole text reads {"class": "NSArray", "items": [...]}, which is the frame decodeArray
    // insists on.
    root[classKey] = "NSArray";
    root["items"] = std::move(items);
    return compactText(root);
}

/// Nothing unless every item is an archived record of the class.
template <class Record>
std::optional<std::vector<std::shared_ptr<Record>>>
decodeArray(const std::string& bytes, std::shared_ptr<Record> (*unarchived)(const Json::Value&))
{
    const std::optional<Json::Value> root = parse(bytes);
    // An empty "items" array passes and gives an empty vector, which is a different answer from
    // nullopt for text that is not such an archive.
    if (!root || !root->isObject() || (*root)[classKey] != "NSArray" || !(*root)["items"].isArray())
        return std::nullopt;
    std::vector<std::shared_ptr<Record>> records;
    for (const Json::Value& item : (*root)["items"]) {
        std::shared_ptr<Record> record = unarchived(item);
        // One bad item gives up the whole list, so a caller never gets a shortened list that looks
        // complete.
        if (!record)
            return std::nullopt;
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace

// Writes the date in the machine's local time with that zone's offset. The epoch itself, in a zone
// two hours ahead, becomes "1970-01-01T02:00:00.000GMT+02:00"; where the offset is zero it is
// "1970-01-01T00:00:00.000GMT".
std::string ISO8601_DateTransform::transformToJSON(Date date) const
{
    const auto sinceEpoch = duration_cast<milliseconds>(date.time_since_epoch()).count();
    // Rounds down for dates before 1970 as well, so that the milliseconds stay within 0 to 999.
    // For -1 ms the seconds are (-1 - 999) / 1000 = -1 and the rest is -1 + 1000 = 999; plain
    // division would give 0 seconds and -1 ms.
    const std::time_t seconds =
        static_cast<std::time_t>(sinceEpoch >= 0 ? sinceEpoch / 1000 : (sinceEpoch - 999) / 1000);
    const int millis = static_cast<int>(sinceEpoch - static_cast<long long>(seconds) * 1000);
    std::tm local{};
    // localtime_r fills the caller's structure, whereas localtime would share one buffer between
    // threads.
    localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    std::string result = text;
    // Seconds east of UTC as they apply at this very date, so summer time is included.
    const long offset = local.tm_gmtoff;
    result += "GMT";
    if (offset != 0) {
        // The sign is printed on its own and the digits come from the magnitude. An offset of
        // -12600 gives 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
        const long magnitude = offset < 0 ? -offset : offset;
        std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                      magnitude % 3600 / 60);
        result += text;
    }
    return result;
}

// Reads back what transformToJSON writes: it checks the shape character by character, then the
// ranges, then whether the day exists, and turns the local time into an instant. Text that fails a
// check gives no value.
std::optional<Date> ISO8601_DateTransform::transformFromJSON(const std::string& text) const
{
    // "yyyy-MM-ddTHH:mm:ss.SSS" and "GMT", then "+hh:mm" or "-hh:mm" unless the offset is zero; 'd' is a digit.
    constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:dd.dddGMT";
    constexpr std::string_view offsetPattern = "+dd:dd";
    // Only 26 characters, or 32 with an offset, get past this line, so the fixed positions used
    // below all lie within the text.
    if (text.size() != pattern.size() && text.size() != pattern.size() + offsetPattern.size())
        return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const char wanted = i < pattern.size() ? pattern[i] : offsetPattern[i - pattern.size()];
        // A 'd' stands for a digit, a '+' for either sign, and any other character for itself. The
        // cast is needed because isdigit is undefined for negative char values.
        const bool fits = wanted == 'd'   ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                          : wanted == '+' ? text[i] == '+' || text[i] == '-'
                                          : text[i] == wanted;
        if (!fits)
            return std::nullopt;
    }
    // Checks nothing itself; it relies on the loop above having found digits at these places.
    // "2024" builds up as 2, 20, 202, 2024.
    const auto number = [&text](size_t at, size_t digits) {
        int value = 0;
        for (size_t i = at; i < at + digits; ++i)
            value = 10 * value + (text[i] - '0');
        return value;
    };
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0, so "2024-03" is stored as 124 and 2.
    fields.tm_year = number(0, 4) - 1900;
    fields.tm_mon = number(5, 2) - 1;
    fields.tm_mday = number(8, 2);
    fields.tm_hour = number(11, 2);
    fields.tm_min = number(14, 2);
    fields.tm_sec = number(17, 2);
    const int millis = number(20, 3);
    long offset = 0;
    if (text.size() > pattern.size()) {
        // The sign is at position 26, the hours at 27 and 28, a colon at 29 and the minutes at 30
        // and 31.
        const int zoneHours = number(27, 2), zoneMinutes = number(30, 2);
        if (zoneHours > 23 || zoneMinutes > 59)
            return std::nullopt;
        // "-03:30" gives (10800 + 1800) * -1 = -12600 seconds.
        offset = (zoneHours * 3600L + zoneMinutes * 60L) * (text[26] == '-' ? -1 : 1);
    }
    // timegm would carry such values over rather than refuse them: 10:75 would become 11:15 on the
    // same day, which the day comparison below could not notice.
    if (fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 59)
        return std::nullopt;
    // A day the month does not have (the 30th of February) comes back from the calendar as another day.
    std::tm asked = fields;
    // timegm reads the fields as UTC and normalises them in place: 30 February 2023 comes back as
    // 2 March. That is why `asked` is copied beforehand and compared afterwards.
    const std::time_t asUtc = timegm(&fields);
    if (asUtc == static_cast<std::time_t>(-1) || fields.tm_mday != asked.tm_mday || fields.tm_mon != asked.tm_mon ||
        fields.tm_year != asked.tm_year)
        return std::nullopt;
    // The fields were local time, so the offset is taken away to reach UTC. For
    // "1970-01-01T02:00:00.000GMT+02:00" this is 7200 - 7200 = 0, the epoch.
    return system_clock::from_time_t(asUtc - offset) + milliseconds(millis);
}

ResponseUserModel::ResponseUserModel(std::optional<URL> url, std::string code, std::optional<Date> createdTime,
                                     std::optional<std::string> comment)
    : url(std::move(url)), code(std::move(code)), createdTime(createdTime), comment(std::move(comment))
{}

// Never gives null. Input that is not an object, or that lacks a code, still gives a record, with
// a fallback in place of the code, so callers who need a real code must check it.
std::shared_ptr<ResponseUserModel> ResponseUserModel::fromJSON(const Json::Value& object)
{
    if (!object.isObject())
        return std::make_shared<ResponseUserModel>(std::nullopt, "", std::nullopt, std::nullopt);
    return std::make_shared<ResponseUserModel>(jsonText(object, "url"), jsonText(object, "code").value_or(""),
                                               jsonDate(object, "created_on"), jsonText(object, "comment"));
}

Json::Value ResponseUserModel::toJSON() const
{
    Json::Value object(Json::objectValue);
    put(object, "url", url);
    // Written unconditionally, since the code is not optional; the fields around it leave no key
    // when they have no value.
    object["code"] = code;
    putDate(object, "created_on", createdTime);
    put(object, "comment", comment);
    return object;
}

ResponseAvatarModel::ResponseAvatarModel(std::optional<URL> url, std::string code, std::optional<std::string> status,
                                         std::optional<std::string> user, std::optional<std::int64_t> progress,
                                         std::optional<std::string> name, std::optional<std::string> desc,
                                         std::optional<Date> createdTime, std::optional<Date> changedTime,
                                         std::optional<URL> modelInfoURL, std::optional<URL> thumbnailURL,
                                         std::optional<URL> meshURL, std::optional<URL> textureURL,
                                         std::optional<URL> previewURL, std::optional<URL> haircutsURL,
                                         std::optional<URL> blendshapesURL, std::optional<std::string> pipeline,
                                         std::optional<std::string> pipelineSubtype)
    : url(std::move(url)), code(std::move(code)), status(std::move(status)), user(std::move(user)), progress(progress),
      name(std::move(name)), desc(std::move(desc)), createdTime(createdTime), changedTime(changedTime),
      modelInfoURL(std::move(modelInfoURL)), thumbnailURL(std::move(thumbnailURL)), meshURL(std::move(meshURL)),
      textureURL(std::move(textureURL)), previewURL(std::move(previewURL)), haircutsURL(std::move(haircutsURL)),
      blendshapesURL(std::move(blendshapesURL)), pipeline(std::move(pipeline)),
      pipelineSubtype(std::move(pipelineSubtype))
{}

// Makes the record of a new avatar, with progress 0. The clock is read once and changedTime copies
// the member createdTime, so both are equal at first. Members are initialised in the order of
// their declaration, so createdTime must stay declared before changedTime.
ResponseAvatarModel::ResponseAvatarModel(std::string code, std::optional<std::string> user,
                                         std::optional<std::string> name, std::optional<std::string> desc,
                                         std::optional<URL> blendshapesURL, std::optional<std::string> pipeline,
                                         std::optional<std::string> pipelineSubtype)
    : code(std::move(code)), status(""), user(std::move(user)), progress(0), name(std::move(name)),
      desc(std::move(desc)), createdTime(system_clock::now()), changedTime(createdTime),
      blendshapesURL(std::move(blendshapesURL)), pipeline(std::move(pipeline)),
      pipelineSubtype(std::move(pipelineSubtype))
{}

std::shared_ptr<ResponseAvatarModel> ResponseAvatarModel::fromJSON(const Json::Value& object)
{
    // For anything but an object, `o` refers to JsonCpp's shared null value, which lives as long
    // as the program. The isObject() tests below then leave the optional fields without value.
    const Json::Value& o = object.isObject() ? object : Json::Value::nullSingleton();
    const auto text = [&o](const char* key) { return o.isObject() ? jsonText(o, key) : std::nullopt; };
    const auto date = [&o](const char* key) { return o.isObject() ? jsonDate(o, key) : std::nullopt; };
    // The owner is passed as nullopt because this form does not carry it. Two keys differ clearly
    // from their fields: "description" fills desc and "ctime" fills changedTime.
    return std::make_shared<ResponseAvatarModel>(
        text("url"), text("code").value_or(""), text("status"), std::nullopt,
        o.isObject() ? jsonInteger(o, "progress") : std::nullopt, text("name"), text("description"), date("created_on"),
        date("ctime"), text("model_info"), text("thumbnail"), text("mesh"), text("texture"), text("preview"),
        text("haircuts"), text("blendshapes"), text("pipeline"), text("pipeline_subtype"));
}

Json::Value ResponseAvatarModel::toJSON() const
{
    Json::Value object(Json::objectValue);
    put(object, "url", url);
    object["code"] = code;
    put(object, "status", status);
    // Written out rather than passed to put(), because the number is converted to JsonCpp's own
    // 64-bit type first.
    if (progress)
        object["progress"] = Json::Int64(*progress);
    put(object, "name", name);
    put(object, "description", desc);
    putDate(object, "created_on", createdTime);
    putDate(object, "ctime", changedTime);
    put(object, "model_info", modelInfoURL);
    put(object, "thumbnail", thumbnailURL);
    put(object, "mesh", meshURL);
    put(object, "texture", textureURL);
    put(object, "preview", previewURL);
    put(object, "haircuts", haircutsURL);
    put(object, "blendshapes", blendshapesURL);
    put(object, "pipeline", pipeline);
    put(object, "pipeline_subtype", pipelineSubtype);
    return object;
}

ResponseAvatarHaircutModel::ResponseAvatarHaircutModel(std::optional<std::string> identity,
                                                       std::optional<std::string> gender, std::optional<URL> previewURL,
                                                       std::optional<URL> url, std::optional<URL> textureURL,
                                                       std::optional<URL> modelURL, std::optional<URL> pointcloudURL,
                                                       std::optional<URL> meshURL)
    : identity(std::move(identity)), gender(std::move(gender)), previewURL(std::move(previewURL)), url(std::move(url)),
      textureURL(std::move(textureURL)), modelURL(std::move(modelURL)), pointcloudURL(std::move(pointcloudURL)),
      meshURL(std::move(meshURL))
{}

std::shared_ptr<ResponseAvatarHaircutModel> ResponseAvatarHaircutModel::fromJSON(const Json::Value& object)
{
    // The test guards each lookup, so input that is not an object gives a haircut with no values
    // at all, not an error.
    const auto text = [&object](const char* key) { return object.isObject() ? jsonText(object, key) : std::nullopt; };
    return std::make_shared<ResponseAvatarHaircutModel>(text("identity"), text("gender"), text("preview"), text("url"),
                                                        text("texture"), text("model"), text("pointcloud"),
                                                        text("mesh"));
}

Json::Value ResponseAvatarHaircutModel::toJSON() const
{
    Json::Value object(Json::objectValue);
    put(object, "identity", identity);
    put(object, "gender", gender);
    put(object, "preview", previewURL);
    put(object, "url", url);
    put(object, "texture", textureURL);
    put(object, "model", modelURL);
    put(object, "pointcloud", pointcloudURL);
    put(object, "mesh", meshURL);
    return object;
}

ResponseResourcesModel::ResponseResourcesModel(std::optional<NameLists> blendshapes,
                                               std::optional<JSONValues> shapeModifications,
                                               std::optional<NameLists> haircuts)
    : blendshapes(std::move(blendshapes)), shapeModifications(std::move(shapeModifications)),
      haircuts(std::move(haircuts))
{}

// Each part is read on its own, so a malformed one stays without value while the others are kept.
// Shape modifications may hold JSON of any kind, so each is stored as its compact text: {"a":
// {"b": 1}} puts the text {"b":1} under "a".
std::shared_ptr<ResponseResourcesModel> ResponseResourcesModel::fromJSON(const Json::Value& object)
{
    if (!object.isObject())
        return std::make_shared<ResponseResourcesModel>(std::nullopt, std::nullopt, std::nullopt);
    std::optional<JSONValues> modifications;
    if (object["shape_modifications"].isObject()) {
        // Makes the map present even if the object has no members, so an empty set stays distinct
        // from a missing one.
        modifications.emplace();
        for (const std::string& name : object["shape_modifications"].getMemberNames())
            (*modifications)[name] = compactText(object["shape_modifications"][name]);
    }
    return std::make_shared<ResponseResourcesModel>(jsonNameLists(object, "blendshapes"), std::move(modifications),
                                                    jsonNameLists(object, "haircuts"));
}

Json::Value ResponseResourcesModel::toJSON() const
{
    Json::Value object(Json::objectValue);
    if (blendshapes)
        object["blendshapes"] = nameListsJSON(*blendshapes);
    if (shapeModifications) {
        Json::Value& modifications = object["shape_modifications"] = Json::Value(Json::objectValue);
        // Turns the stored text back into the value it came from: the text 12 becomes the number
        // 12. Text that does not parse, such as two bare words, is written as a JSON string so
        // that it is not lost.
        for (const auto& [name, text] : *shapeModifications)
            modifications[name] = parse(text).value_or(Json::Value(text));
    }
    if (haircuts)
        object["haircuts"] = nameListsJSON(*haircuts);
    return object;
}

namespace archive {

std::string encode(const ResponseUserModel* user)
{
    // Having no user is a state of its own with its own text, {"class":"NSNull"}, so decodeUser
    // can tell it from bytes it cannot read.
    if (user == nullptr) {
        Json::Value root(Json::objectValue);
        root[classKey] = "NSNull";
        return compactText(root);
    }
    return compactText(archivedUser(*user));
}

std::string encode(const std::vector<std::shared_ptr<ResponseAvatarModel>>& avatars)
{
    return encodeArray<ResponseAvatarModel>(avatars, archivedAvatar);
}

std::string encode(const std::vector<std::shared_ptr<ResponseAvatarHaircutModel>>& haircuts)
{
    return encodeArray<ResponseAvatarHaircutModel>(haircuts, archivedHaircut);
}

std::string encode(const ResponseResourcesModel& resources)
{
    Json::Value fields(Json::objectValue);
    fields["blendshapes"] = resources.blendshapes ? typed("dictionary", nameListsJSON(*resources.blendshapes))
                                                  : Json::Value(Json::nullValue);
    // The modifications are stored as strings that contain JSON, not as parsed values as in
    // toJSON, and decodeResources accepts only strings for them.
    Json::Value modifications(Json::objectValue);
    if (resources.shapeModifications)
        for (const auto& [name, text] : *resources.shapeModifications)
            modifications[name] = text;
    // A map without value becomes null, while an empty map becomes {"dictionary": {}}; the two
    // stay apart when read back.
    fields["shape_modifications"] =
        resources.shapeModifications ? typed("dictionary", modifications) : Json::Value(Json::nullValue);
    fields["haircuts"] =
        resources.haircuts ? typed("dictionary", nameListsJSON(*resources.haircuts)) : Json::Value(Json::nullValue);
    return compactText(archivedObject("ResponseResourcesModel", std::move(fields)));
}

// Has three outcomes: nullopt for bytes that are not an archived user, an optional that holds a
// null pointer for "no user", and an optional that holds the user. Callers must test the optional
// before the pointer inside it.
std::optional<std::shared_ptr<ResponseUserModel>> decodeUser(const std::string& bytes)
{
    const std::optional<Json::Value> root = parse(bytes);
    if (!root || !root->isObject())
        return std::nullopt;
    if ((*root)[classKey] == "NSNull")
        return std::shared_ptr<ResponseUserModel>();
    std::shared_ptr<ResponseUserModel> user = unarchivedUser(*root);
    if (!user)
        return std::nullopt;
    return user;
}

std::optional<std::vector<std::shared_ptr<ResponseAvatarModel>>> decodeAvatars(const std::string& bytes)
{
    return decodeArray<ResponseAvatarModel>(bytes, unarchivedAvatar);
}

std::optional<std::vector<std::shared_ptr<ResponseAvatarHaircutModel>>> decodeHaircuts(const std::string& bytes)
{
    return decodeArray<ResponseAvatarHaircutModel>(bytes, unarchivedHaircut);
}

// Gives a null pointer only if the text or its class is wrong. A dictionary that is missing or
// malformed just leaves its own field without value.
std::shared_ptr<ResponseResourcesModel> decodeResources(const std::string& bytes)
{
    const std::optional<Json::Value> root = parse(bytes);
    if (!root)
        return nullptr;
    const Json::Value* fields = fieldsOf(*root, "ResponseResourcesModel");
    if (fields == nullptr)
        return nullptr;
    // Takes the type wrapper off and requires an object inside, which the member loops below
    // depend on.
    const auto dictionary = [fields](const char* key) -> const Json::Value* {
        const Json::Value* value = typedMember(*fields, key, "dictionary");
        return value != nullptr && value->isObject() ? value : nullptr;
    };
    std::optional<ResponseResourcesModel::NameLists> blendshapes, haircuts;
    std::optional<ResponseResourcesModel::JSONValues> modifications;
    if (const Json::Value* value = dictionary("blendshapes")) {
        // jsonNameLists looks its value up by key in an object, so the dictionary is placed under
        // a throwaway key to reuse its checks.
        Json::Value holder;
        holder["v"] = *value;
        blendshapes = jsonNameLists(holder, "v");
    }
    if (const Json::Value* value = dictionary("haircuts")) {
        Json::Value holder;
        holder["v"] = *value;
        haircuts = jsonNameLists(holder, "v");
    }
    if (const Json::Value* value = dictionary("shape_modifications")) {
        modifications.emplace();
        // Here a member that is not a string is skipped alone, whereas in the two dictionaries
        // above one wrong item discards the whole map.
        for (const std::string& name : value->getMemberNames())
            if ((*value)[name].isString())
                (*modifications)[name] = (*value)[name].asString();
    }
    return std::make_shared<ResponseResourcesModel>(std::move(blendshapes), std::move(modifications),
                                                    std::move(haircuts));
}

} // namespace archive
} // namespace plumora::kit
