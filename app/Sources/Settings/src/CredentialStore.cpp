/*
 * Stores the single OAuth credential as compact JSON in the keychain and turns it back into a
 * value on reading. load asks the keychain first and falls back to the legacy suite, moving what
 * it finds there through save; remove clears both places and then calls the listener. The keychain
 * handle, the legacy suite and the listener are process-wide, so the suite has to be set before
 * the load that should find an old entry.
 */
#include "settings/CredentialStore.h"

#include <defaults/UserDefaults.h>
#include <keychain/Keychain.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace plumora {
namespace {

constexpr const char* keychainService = "Plumora";

keychain::Keychain& store()
{
    static keychain::Keychain keychain(keychainService);
    return keychain;
}

std::shared_ptr<defaults::UserDefaults>& legacyDefaults()
{
    static std::shared_ptr<defaults::UserDefaults> suite;
    return suite;
}

std::function<void()>& removalListener()
{
    static std::function<void()> listener;
    return listener;
}

} // namespace

std::string OAuthCredential::archive() const
{
    QJsonObject object{{"access_token", QString::fromStdString(accessToken)},
                       {"refresh_token", QString::fromStdString(refreshToken)}};
    // Without an expiry time the key is left out, and fromArchive reads that back as no expiry,
    // which counts as expired.
    if (expiresAt)
        object.insert("expires_at", static_cast<double>(*expiresAt));
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

std::optional<OAuthCredential> OAuthCredential::fromArchive(const std::string& bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(bytes));
    const QJsonObject object = document.object();
    // For anything but an object, object() gives an empty one, so the lookups above and here are
    // harmless. Both tokens are required; the expiry time is not.
    if (!document.isObject() || !object.value("access_token").isString() || !object.value("refresh_token").isString())
        return std::nullopt;
    OAuthCredential credential{object.value("access_token").toString().toStdString(),
                               object.value("refresh_token").toString().toStdString(), std::nullopt};
    if (object.value("expires_at").isDouble()) {
        // Our own archive holds whole seconds within a double's exact range; anything else is not our credential,
        // and casting it would be undefined.
        const double expiresAt = object.value("expires_at").toDouble();
        // Written as a negated comparison so that a NaN would fail it too. 1700000000 passes,
        // while 1700000000.5 rejects the whole credential.
        if (!(std::abs(expiresAt) <= 0x1p53) || expiresAt != std::trunc(expiresAt))
            return std::nullopt;
        credential.expiresAt = static_cast<std::int64_t>(expiresAt);
    }
    return credential;
}

std::optional<OAuthCredential> CredentialStore::load()
{
    // An entry in the keychain settles the matter even if it cannot be parsed: the legacy suite is
    // then not consulted.
    if (const auto stored = store().read(key))
        return OAuthCredential::fromArchive(*stored);
    const auto& legacy = legacyDefaults();
    if (!legacy)
        return std::nullopt;
    const auto archived = legacy->data(key);
    if (!archived)
        return std::nullopt;
    auto credential = OAuthCredential::fromArchive(*archived);
    if (credential)
        save(*credential);
    // Comes after the save, so the old entry is not given up before the new one is written. An
    // entry that does not parse is removed as well.
    legacy->remove(key);
    return credential;
}

void CredentialStore::save(const OAuthCredential& credential)
{
    store().write(key, credential.archive());
}

void CredentialStore::remove()
{
    store().remove(key);
    if (const auto& legacy = legacyDefaults())
        legacy->remove(key);
    // Called last, so a listener that loads the credential again no longer finds the one just
    // removed.
    if (const auto& listener = removalListener())
        listener();
}

void CredentialStore::setLegacyDefaults(std::shared_ptr<defaults::UserDefaults> suite)
{
    legacyDefaults() = std::move(suite);
}

void CredentialStore::setRemovalListener(std::function<void()> listener)
{
    removalListener() = std::move(listener);
}

} // namespace plumora
