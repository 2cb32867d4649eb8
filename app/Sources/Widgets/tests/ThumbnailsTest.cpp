/*
 * Checks how an avatar's small picture is made, stored and delivered, using real files. The
 * helpers build an avatar with its folder, write a JPEG as its photo, and run the event loop until
 * a picture arrives or time runs out. The tests then cover the stored copy, the cases where
 * nothing may arrive, a folder that refuses writes, and the lookup of an avatar by code.
 */
#include "widgets/Thumbnails.h"

#include "kit/AvatarModel.h"
#include "kit/Records.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

using namespace plumora;

namespace {

std::shared_ptr<kit::AvatarModel> makeAvatar(const std::string& code)
{
    // One code fills three of the record's fields, so a test needs only a distinct code to get its
    // own avatar.
    auto record =
        std::make_shared<kit::ResponseAvatarModel>(code, std::nullopt, code, code, std::nullopt, "head", std::nullopt);
    auto avatar = std::make_shared<kit::AvatarModel>(record);
    // Saving an image does not create missing directories, so the folder must exist before
    // writePhoto() runs.
    QDir().mkpath(QString::fromStdString(avatar->folder->generateURL()));
    return avatar;
}

void writePhoto(const kit::AvatarModel& avatar, QSize size, QColor colour)
{
    QImage photo(size, QImage::Format_RGB32);
    photo.fill(colour);
    // A failed ASSERT here leaves only this helper; the calling test is marked as failed but goes
    // on.
    ASSERT_TRUE(photo.save(QString::fromStdString(avatar.photoURL), "JPEG"));
}

/// Runs the event loop until the thumbnail arrives or two seconds pass.
std::optional<QImage> requestThumbnail(const std::shared_ptr<kit::AvatarModel>& avatar, QObject* receiver)
{
    std::optional<QImage> delivered;
    int calls = 0;
    loadThumbnail(avatar, receiver, [&](QImage image) {
        delivered = std::move(image);
        ++calls;
    });
    QElapsedTimer clock;
    clock.start();
    while (!delivered && clock.elapsed() < 2000)
        QTest::qWait(10);
    // The extra wait gives a second delivery time to arrive, so that the count below can catch it.
    QTest::qWait(20);
    EXPECT_LE(calls, 1);
    return delivered;
}

} // namespace

TEST(Thumbnails, MadeOnceFromThePhotoAtTheScreenScaleThenReadBack)
{
    QObject receiver;
    const auto avatar = makeAvatar("THUMB-1");
    writePhoto(*avatar, QSize(1000, 1500), Qt::red);
    const auto first = requestThumbnail(avatar, &receiver);
    ASSERT_TRUE(first);
    const int width = thumbnailPixelWidth();
    // The photo is 2:3, so a width of 100 pixels would have to give a height of 150.
    EXPECT_EQ(first->size(), QSize(width, width * 3 / 2));
    const QString stored = QString::fromStdString(avatar->folder->generateURL(thumbnailFileName));
    ASSERT_TRUE(QFile::exists(stored));

    // The stored file wins over a changed photo.
    writePhoto(*avatar, QSize(1000, 1000), Qt::blue);
    const auto second = requestThumbnail(avatar, &receiver);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), first->size());
    // JPEG is lossy, so the red is tested against a threshold. A thumbnail made from the new photo
    // would be blue and square.
    EXPECT_GT(second->pixelColor(5, 5).red(), 200);
}

TEST(Thumbnails, NothingArrivesWithoutPhotoOrAfterTheReceiverIsGone)
{
    QObject receiver;
    // No photo was written for this code, so the request runs through its full two seconds.
    EXPECT_FALSE(requestThumbnail(makeAvatar("THUMB-NONE"), &receiver));

    const auto avatar = makeAvatar("THUMB-GONE");
    writePhoto(*avatar, QSize(300, 300), Qt::green);
    bool called = false;
    {
        // The receiver dies at the end of this block, before the event loop runs again, so a later
        // delivery has nobody to go to.
        QObject shortLived;
        loadThumbnail(avatar, &shortLived, [&](QImage) { called = true; });
    }
    QTest::qWait(300);
    EXPECT_FALSE(called);
}

TEST(Thumbnails, DeliveredEvenWhenTheFolderCannotBeWritten)
{
    QObject receiver;
    const auto avatar = makeAvatar("THUMB-READONLY");
    writePhoto(*avatar, QSize(400, 200), Qt::red);
    const QString folder = QString::fromStdString(avatar->folder->generateURL());
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const auto delivered = requestThumbnail(avatar, &receiver);
    // The permissions come back before the ASSERT, which would otherwise leave the folder
    // read-only when it fails.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->width(), thumbnailPixelWidth());
}

TEST(Thumbnails, TheCurrentAvatarIsFoundByCode)
{
    const auto first = makeAvatar("FIND-1");
    const auto second = makeAvatar("FIND-2");
    EXPECT_EQ(findAvatar({first, second}, std::string("FIND-2")), second);
    EXPECT_EQ(findAvatar({first, second}, std::string("FIND-3")), nullptr);
    EXPECT_EQ(findAvatar({first, second}, std::nullopt), nullptr);
}
