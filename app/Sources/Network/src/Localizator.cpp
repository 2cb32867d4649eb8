#include "network/Localizator.h"

#include <QCoreApplication>
#include <QFile>
#include <QXmlStreamReader>

namespace plumora {
namespace {

std::optional<QVariant> readValue(QXmlStreamReader& xml);

std::optional<QVariant> readDictionary(QXmlStreamReader& xml)
{
    QVariantMap map;
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("key"))
            return std::nullopt;
        const QString key = xml.readElementText();
        if (!xml.readNextStartElement())
            return std::nullopt;
        auto value = readValue(xml);
        if (!value)
            return std::nullopt;
        map.insert(key, *value);
    }
    return map;
}

std::optional<QVariant> readValue(QXmlStreamReader& xml)
{
    const auto name = xml.name();
    if (name == QLatin1String("dict"))
        return readDictionary(xml);
    if (name == QLatin1String("string"))
        return xml.readElementText();
    if (name == QLatin1String("integer"))
        return xml.readElementText().toLongLong();
    if (name == QLatin1String("real"))
        return xml.readElementText().toDouble();
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        const bool value = name == QLatin1String("true");
        xml.skipCurrentElement();
        return value;
    }
    if (name == QLatin1String("array")) {
        QVariantList list;
        while (xml.readNextStartElement()) {
            auto value = readValue(xml);
            if (!value)
                return std::nullopt;
            list.append(*value);
        }
        return list;
    }
    return std::nullopt;
}

} // namespace

std::optional<QVariantMap> readPropertyList(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QXmlStreamReader xml(&file);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist") || !xml.readNextStartElement() ||
        xml.name() != QLatin1String("dict"))
        return std::nullopt;
    const auto root = readDictionary(xml);
    if (!root || xml.hasError())
        return std::nullopt;
    return root->toMap();
}

Localizator& Localizator::shared()
{
    static Localizator instance;
    return instance;
}

void Localizator::setTablePath(QString path)
{
    tablePath_ = std::move(path);
    localizableDictionary.reset();
}

QString Localizator::localized(const QString& key)
{
    const QStringList parts = key.split('.');
    if (parts.size() < 2)
        return key;
    if (!localizableDictionary) {
        const QString path = tablePath_.isEmpty()
                                 ? QCoreApplication::applicationDirPath() + "/../share/plumora/Localizable.plist"
                                 : tablePath_;
        localizableDictionary = readPropertyList(path).value_or(QVariantMap());
    }
    const QVariant value = localizableDictionary->value(parts[0]).toMap().value(parts[1]).toMap().value("value");
    return value.typeId() == QMetaType::QString ? value.toString() : key;
}

} // namespace plumora
