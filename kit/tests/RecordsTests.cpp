/*
 * Checks that the kit's records survive their two stored forms, the local archive and the
 * service's JSON, and that damaged or foreign values are handled in a defined way. Most archive
 * tests encode a record, some then alter the encoded JSON by hand, and decode it again. An
 * unreadable value empties just its own field, while a missing code makes the whole archive
 * unreadable. The last two tests cover the service's date pattern and the texts of nested errors.
 */
#include "kit/Records.h"
#include "kit/Storage.h"
#include "kit/Tasks.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace plumora::kit;

namespace {

// The fields carry different values, so two that are swapped on the way would show. The 250
// milliseconds reveal a form that keeps whole seconds only, and the two dates differ by 5 seconds.
std::shared_ptr<ResponseAvatarModel> fullAvatar()
{
    const Date created = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(250);
    return std::make_shared<ResponseAvatarModel>("https://example.invalid/a", "CODE-1", "Completed", "user-7", 42,
                                                 "Default", "{\"a\":1}", created, created + std::chrono::seconds(5),
                                                 "info", "thumb", "mesh", "texture", "preview", "haircuts",
                                                 "blendshapes/base/mobile51", "head_1.2", "base/mobile");
}

Json::Value parseJSON(const std::string& text)
{
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
}

} // namespace

TEST(Records, AvatarArchiveKeepsEveryFieldAndJSONUsesTheServiceKeys)
{
    const auto avatar = fullAvatar();
    const auto decoded = archive::decodeAvatars(archive::encode(AvatarRecords{avatar}));
    // Decoding answers an unreadable archive with an empty result, so this must hold before
    // anything is read through it.
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1u);
    const ResponseAvatarModel& back = *decoded->front();
    EXPECT_EQ(back.url, avatar->url);
    EXPECT_EQ(back.code, "CODE-1");
    EXPECT_EQ(back.status, "Completed");
    EXPECT_EQ(back.user, "user-7");
    EXPECT_EQ(back.progress, 42);
    EXPECT_EQ(back.desc, "{\"a\":1}");
    EXPECT_EQ(back.createdTime, avatar->createdTime);
    EXPECT_EQ(back.changedTime, avatar->changedTime);
    EXPECT_EQ(back.modelInfoURL, "info");
    EXPECT_EQ(back.haircutsURL, "haircuts");
    EXPECT_EQ(back.blendshapesURL, "blendshapes/base/mobile51");
    EXPECT_EQ(back.pipelineSubtype, "base/mobile");

    const Json::Value json = avatar->toJSON();
    // The user is kept in the archive but left out of the service's JSON, which is why the record
    // read back from JSON below has none.
    EXPECT_FALSE(json.isMember("user"));
    EXPECT_EQ(json["description"], "{\"a\":1}");
    EXPECT_EQ(json["model_info"], "info");
    EXPECT_EQ(json["pipeline_subtype"], "base/mobile");
    const auto fromJSON = ResponseAvatarModel::fromJSON(json);
    EXPECT_EQ(fromJSON->createdTime, avatar->createdTime);
    EXPECT_EQ(fromJSON->desc, avatar->desc);
    EXPECT_FALSE(fromJSON->user);
}

TEST(Records, LocalAvatarHasEmptyStatusAndZeroProgress)
{
    // Read before the record is built, so its creation time can be checked without knowing the
    // exact moment.
    const auto before = std::chrono::system_clock::now();
    const ResponseAvatarModel avatar("C", std::nullopt, "Default", "{}", "blendshapes/base/mobile51", "head_1.2",
                                     "base/mobile");
    EXPECT_EQ(avatar.status, "");
    EXPECT_EQ(avatar.progress, 0);
    EXPECT_FALSE(avatar.url);
    ASSERT_TRUE(avatar.createdTime);
    EXPECT_GE(*avatar.createdTime, before);
    // Both must be the same instant, which two separate readings of the clock would not guarantee.
    EXPECT_EQ(avatar.createdTime, avatar.changedTime);
}

TEST(Records, ArchiveValuesOfAnotherTypeReadAsMissingAndACodeIsRequired)
{
    std::string bytes = archive::encode(AvatarRecords{fullAvatar()});
    // The archive is JSON itself, so single fields can be altered in place. A field is an object
    // whose one member names the type of its value.
    Json::Value root = parseJSON(bytes);
    Json::Value& fields = root["items"][0]["fields"];
    // Replaces the stored number with a text that looks like one. It must not be converted: the
    // type has to match.
    fields["progress"] = Json::Value(Json::objectValue);
    fields["progress"]["string"] = "42";
    fields["status"] = Json::Value(Json::nullValue);
    Json::StreamWriterBuilder writer;
    auto decoded = archive::decodeAvatars(Json::writeString(writer, root));
    // The record is still read; only the two altered fields come back empty.
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->front()->progress);
    EXPECT_FALSE(decoded->front()->status);

    fields["code"] = Json::Value(Json::nullValue);
    // The code names the avatar's folder, so a record without one cannot be used and decoding
    // gives nothing.
    EXPECT_FALSE(archive::decodeAvatars(Json::writeString(writer, root)));
    EXPECT_FALSE(archive::decodeAvatars("not an archive"));
    // An encoded null is a valid archive for a user, as a later test shows, but it is not a list
    // of avatars.
    EXPECT_FALSE(archive::decodeAvatars(archive::encode(nullptr)));
}

TEST(Records, OnlyWholeNumbersWithin64BitsAreAProgressAndOnlyClockDatesAreArchivedDates)
{
    // The form does not matter, only the value: 42.0 is whole and accepted, 2.5 is not.
    // 9223372036854775808 is one more than the largest signed 64-bit number, and 9.3e18 is whole
    // but also too large. None of them may be cut down to the nearest limit, and a number in
    // quotes is a text.
    const struct {
        const char* text;
        std::optional<std::int64_t> progress;
    } numbers[] = {
        {"42", 42},
        {"42.0", 42},
        {"-3", -3},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"2.5", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"9.3e18", std::nullopt},
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
        {"\"42\"", std::nullopt},
    };
    for (const auto& number : numbers)
        EXPECT_EQ(
            ResponseAvatarModel::fromJSON(parseJSON(std::string("{\"code\":\"C\",\"progress\":") + number.text + "}"))
                ->progress,
            number.progress)
            << number.text;

    // A stored date counts milliseconds; the clock ticks finer, so a count it cannot hold is no date.
    const std::int64_t latest =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max()).count();
    // With a clock that ticks in nanoseconds the limit is 9223372036854 ms. One millisecond more
    // would overflow when multiplied by a million, so the table tries both sides of the limit and
    // both signs.
    const struct {
        Json::Int64 milliseconds;
        bool read;
    } dates[] = {{0, true},           {-1, true},           {latest, true},     {-latest, true},
                 {latest + 1, false}, {-latest - 1, false}, {INT64_MAX, false}, {INT64_MIN, false}};
    for (const auto& date : dates) {
        Json::Value root = parseJSON(archive::encode(AvatarRecords{fullAvatar()}));
        root["items"][0]["fields"]["createdTime"]["date"] = date.milliseconds;
        const auto decoded = archive::decodeAvatars(Json::writeString(Json::StreamWriterBuilder(), root));
        // A date that cannot be held costs the record only that date, so the list itself must
        // still decode.
        ASSERT_TRUE(decoded) << date.milliseconds;
        const std::optional<Date> created = decoded->front()->createdTime;
        EXPECT_EQ(created.has_value(), date.read) << date.milliseconds;
        // Keeps the comparison away from an empty date, which the check above has already
        // reported.
        if (created && date.read) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(created->time_since_epoch()).count(),
                      date.milliseconds);
        }
    }
}

TEST(Records, NullUserArchiveReadsAsNoUserAndResourcesKeepEmptyMaps)
{
    // Two levels are told apart here: the outer value says that the archive could be read, the
    // inner one that it holds no user.
    const auto none = archive::decodeUser(archive::encode(nullptr));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    const ResponseUserModel user(std::nullopt, "U", std::nullopt, std::nullopt);
    const auto back = archive::decodeUser(archive::encode(&user));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->code, "U");
    EXPECT_FALSE((*back)->comment);

    // The second map is present but empty and the third is missing. The archive must keep that
    // difference, since the two read differently below.
    const ResponseResourcesModel resources(ResponseResourcesModel::NameLists{{"base", {"a", "b"}}},
                                           ResponseResourcesModel::JSONValues{}, std::nullopt);
    const auto resourcesBack = archive::decodeResources(archive::encode(resources));
    ASSERT_TRUE(resourcesBack);
    ASSERT_TRUE(resourcesBack->shapeModifications);
    EXPECT_TRUE(resourcesBack->shapeModifications->empty());
    EXPECT_FALSE(resourcesBack->haircuts);
    EXPECT_EQ(resourcesBack->blendshapes->at("base"), (std::vector<std::string>{"a", "b"}));
}

TEST(Records, DatesFollowTheServicePattern)
{
    const ISO8601_DateTransform transform;
    // Seven milliseconds need leading zeros: written without padding they would read as .7, which
    // is 700 ms.
    const Date date = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7);
    const std::string text = transform.transformToJSON(date);
    // Date and time take 19 characters, the fraction 4 and "GMT" 3, which makes 26; an offset adds
    // more. The fraction therefore starts at index 19.
    EXPECT_EQ(text.size() >= 26, true) << text;
    EXPECT_EQ(text.substr(19, 4), ".007");
    EXPECT_EQ(transform.transformFromJSON(text), date);
    EXPECT_EQ(transform.transformFromJSON("2023-11-14T22:13:20.007GMT"), date);
    // An offset is subtracted to get the same instant: 23:13 at +01:00 is 22:13, and 19:43 at
    // -02:30 is 22:13 as well.
    EXPECT_EQ(transform.transformFromJSON("2023-11-14T23:13:20.007GMT+01:00"), date);
    EXPECT_EQ(transform.transformFromJSON("2023-11-14T19:43:20.007GMT-02:30"), date);
    // 2024 is a leap year, so this day exists. The same day in 2023 is among the refused texts
    // below.
    EXPECT_TRUE(transform.transformFromJSON("2024-02-29T23:59:59.999GMT"));
    // A server's text that the pattern's calendar would not read gives no date, not a date moved to fit.
    for (const char* bad : {"",
                            "2023-11-14",
                            "2023-11-14T22:13:20GMT",
                            "2023-11-14T22:13:20.007Z",
                            "2023-13-14T22:13:20.007GMT",
                            "2023-11-14T22:13:20.007GMT+1",
                            "2023-02-30T22:13:20.007GMT",
                            "2023-02-29T22:13:20.007GMT",
                            "2023-11-31T22:13:20.007GMT",
                            "2023-11-14T24:13:20.007GMT",
                            "2023-11-14T22:60:20.007GMT",
                            "2023-11-14T22:13:61.007GMT",
                            "2023-11-14T22:13:20.-07GMT",
                            "2023-11-14T22:13:20.007GMT+24:00",
                            "2023-11-14T22:13:20.007GMT+01:60",
                            "2023-11-14T22:13:20.007GMT+-1:00",
                            "+023-11-14T22:13:20.007GMT",
                            " 2023-11-14T22:13:20.007GMT",
                            "2023-11-14T22:13:20.007GMT+01:00x",
                            "2023-11-00T22:13:20.007GMT"})
        EXPECT_FALSE(transform.transformFromJSON(bad)) << bad;
}

TEST(Errors, DescriptionsAndUnderlyingErrors)
{
    // The same error object is wrapped in different ways below. Comparing pointers then shows that
    // the original is handed back, not a copy of it.
    const Error inner = std::make_shared<std::runtime_error>("disk full");
    const QEError computing = QEError::computingModelFailed(-3);
    EXPECT_STREQ(computing.what(),
                 "Computing error -3: Sorry, we can't create an avatar for this photo. Please try another one.");
    // The library gives a number and not an exception, so there is nothing underneath to return.
    EXPECT_FALSE(computing.underlyingError());

    // The text is built from the outside in: the model error's prefix, then the kind of download
    // problem, then the inner error's own words.
    const QEError model = QEError::downloadingModelFailed(
        QEError::DownloadingModelFailureReason::downloadingFailed(QEError::DownloadingError::unzipError(inner)));
    EXPECT_STREQ(model.what(), "Downloading model error: Problem with data: disk full");
    EXPECT_EQ(model.underlyingError(), inner);

    // This reason holds the inner error directly, so the middle part about data or network is
    // absent.
    const QEError status =
        QEError::downloadingModelFailed(QEError::DownloadingModelFailureReason::retriveStatusFailed(inner));
    EXPECT_STREQ(status.what(), "Downloading model error: disk full");

    // Both kinds must read the same to the user, whichever of the two downloads failed.
    for (auto kind : {QEError::DownloadingHaircutFailureReason::Kind::downloadingBaseHaircutFailed,
                      QEError::DownloadingHaircutFailureReason::Kind::downloadingModelHaircutFailed}) {
        const QEError haircut =
            QEError::downloadingHaircutFailed({kind, QEError::DownloadingError::networkError(inner)});
        EXPECT_STREQ(haircut.what(), "Downloading haircut error: Problem with network: disk full");
        EXPECT_EQ(haircut.underlyingError(), inner);
    }
    EXPECT_STREQ(QEError::emptyCacheError().what(), "Cache is empty.");
    EXPECT_STREQ(QEError::sendingFailed(inner).what(), "Sending error: disk full");
}
