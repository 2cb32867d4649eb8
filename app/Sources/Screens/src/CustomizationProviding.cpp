/*
 * Makes customization providers through a replaceable factory, whose default version gives each
 * provider a file dialog for choosing pictures.
 */
#include "screens/CustomizationProviding.h"
#include "screens/ImageConversion.h"

#include <QFileDialog>
#include <QImageReader>

namespace plumora {

namespace {

/// The picture files the platform can read, chosen in a file dialog.
std::optional<std::string> choosePictureFile()
{
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns << "*." + QString::fromLatin1(format);
    // Each supported format becomes a pattern, so png and jpg give "*.png *.jpg". A cancelled
    // dialog returns an empty path, which is reported as no choice.
    const QString path =
        QFileDialog::getOpenFileName(nullptr, QObject::tr("Choose a background picture"), picturesFolder(),
                                     QObject::tr("Pictures (%1)").arg(patterns.join(' ')));
    if (path.isEmpty())
        return std::nullopt;
    return path.toStdString();
}

} // namespace

// Returned by reference, so an assignment replaces the factory for all later providers.
CustomizationProviderFactory& customizationProviderFactory()
{
    static CustomizationProviderFactory factory = [](const std::shared_ptr<kit::AvatarModel>& avatar) {
        auto provider = AvatarCustomizationProvider::create(avatar);
        provider->openImageFile = choosePictureFile;
        return provider;
    };
    return factory;
}

// The result is null without an avatar or when the factory was emptied, so callers must check it.
std::shared_ptr<AvatarCustomizationProviding> makeCustomizationProvider(const std::shared_ptr<kit::AvatarModel>& avatar)
{
    if (!avatar || !customizationProviderFactory())
        return nullptr;
    return customizationProviderFactory()(avatar);
}

} // namespace plumora
