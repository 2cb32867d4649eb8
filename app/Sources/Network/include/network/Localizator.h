#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace plumora {

/// The application's string table, looked up by "section.entry". The table is the property list "Localizable.plist"
/// of the application's resources: a dictionary of sections, each a dictionary of entries whose "value" is the text.
class Localizator {
public:
    static Localizator& shared();

    /// The entry's text, or the key itself when the table has none. A key without a dot never loads the table;
    /// parts after the second are ignored.
    QString localized(const QString& key);

    /// Where the table is read from; by default "share/plumora/Localizable.plist" beside the program's folder.
    void setTablePath(QString path);
    bool isLoaded() const { return localizableDictionary.has_value(); }

private:
    QString tablePath_;
    std::optional<QVariantMap> localizableDictionary;
};

/// Reads an XML property list of dictionaries, strings, numbers and truth values; nothing when it is not one.
std::optional<QVariantMap> readPropertyList(const QString& path);

} // namespace plumora
