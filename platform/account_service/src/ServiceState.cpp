/*
 * Keeps accounts, sessions, one-time grants and selfie records in maps guarded by one mutex. The
 * constructor loads accounts and tokens from their JSON files, and later changes to them go to the
 * maps first and then to disk through the save methods. Bearer secrets are looked up by their
 * SHA-256, so the plain value exists only in the caller's hands. The mutex is not recursive:
 * public methods lock it themselves, while the save methods expect it to be held. Password hashing
 * is done outside the lock because it is slow.
 */
#include "ServiceState.h"

#include "Crypto.h"

#include <base/WholeFile.h>

#include <json/json.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace plumora::account_service {
namespace {

constexpr std::chrono::minutes codeLifetime{10};
constexpr std::chrono::hours resetLifetime{1};
constexpr const char* accountsFile = "accounts.json";
constexpr const char* tokensFile = "tokens.json";
constexpr const char* photosFolder = "selfies";

// A file that does not exist yet reads as an empty object, which is the normal first start. A
// damaged file throws instead, so the service does not start with empty maps and then write them
// over the old data.
Json::Value readJsonFile(const std::string& path)
{
    const auto bytes = vendrill::tryReadFile(path);
    if (!bytes)
        return Json::Value(Json::objectValue);
    Json::Value root;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(bytes->data(), bytes->data() + bytes->size(), &root, &errors) || !root.isObject())
        throw std::runtime_error(path + " is not a JSON object: " + errors);
    return root;
}

void writeJsonFile(const std::string& path, const Json::Value& root)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    vendrill::writeFileAtomically(path, Json::writeString(builder, root), vendrill::FileAccess::ownerOnly);
}

// Uses the system clock because the value is stored in the token file and compared again after a
// restart, which a steady clock would not allow.
std::int64_t secondsNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The permissions are set separately because a folder that exists already keeps its old mode, and
// a new one gets a mode that depends on the umask.
void makeOwnerOnlyFolder(const std::string& path)
{
    namespace fs = std::filesystem;
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

} // namespace

// The dummy hash is made with the same number of rounds as real ones, so checking against it takes
// the same work. The folders come before the two loads, which run without the lock because no
// other thread can know the object yet.
ServiceState::ServiceState(std::string folder, int passwordRounds)
    : folder_(std::move(folder)), passwordRounds_(passwordRounds),
      dummyHash_(hashPassword(randomToken(), passwordRounds))
{
    if (folder_.empty())
        throw std::runtime_error("The account service needs a data folder");
    if (passwordRounds_ < 1)
        throw std::runtime_error("The password hash needs at least one round");
    makeOwnerOnlyFolder(folder_);
    makeOwnerOnlyFolder(folder_ + '/' + photosFolder);
    loadAccounts();
    loadTokens();
}

void ServiceState::loadAccounts()
{
    const Json::Value root = readJsonFile(folder_ + '/' + accountsFile);
    // On a const value, looking up a missing member gives null instead of adding it, so an absent
    // file and an absent member both end at the check below.
    const Json::Value& accounts = root["accounts"];
    if (!accounts.isObject())
        return;
    for (const auto& user : accounts.getMemberNames())
        if (accounts[user].isString())
            passwordHashes_[user] = accounts[user].asString();
}

void ServiceState::loadTokens()
{
    const Json::Value root = readJsonFile(folder_ + '/' + tokensFile);
    const std::int64_t now = secondsNow();
    const Json::Value& access = root["access"];
    if (access.isObject())
        for (const auto& hash : access.getMemberNames()) {
            const Json::Value& entry = access[hash];
            // Tokens that ran out while the service was down are dropped here, and an entry of the
            // wrong shape is skipped without failing the start.
            if (entry["user"].isString() && entry["expires"].isInt64() && entry["expires"].asInt64() > now)
                accessTokens_[hash] = {entry["user"].asString(), entry["expires"].asInt64()};
        }
    const Json::Value& refresh = root["refresh"];
    if (refresh.isObject())
        for (const auto& hash : refresh.getMemberNames())
            if (refresh[hash].isString())
                refreshTokens_[hash] = refresh[hash].asString();
}

// The caller holds the mutex. The whole map is written each time, so the file matches memory after
// every successful call.
void ServiceState::saveAccounts() const
{
    Json::Value root(Json::objectValue);
    Json::Value& accounts = root["accounts"] = Json::Value(Json::objectValue);
    for (const auto& [user, hash] : passwordHashes_)
        accounts[user] = hash;
    writeJsonFile(folder_ + '/' + accountsFile, root);
}

// The caller holds the mutex. This is also the place where expired access tokens leave the map,
// which is why the method is not const.
void ServiceState::saveTokens()
{
    const std::int64_t now = secondsNow();
    std::erase_if(accessTokens_, [now](const auto& entry) { return entry.second.expires <= now; });
    Json::Value root(Json::objectValue);
    Json::Value& access = root["access"] = Json::Value(Json::objectValue);
    for (const auto& [hash, token] : accessTokens_) {
        access[hash]["user"] = token.user;
        access[hash]["expires"] = Json::Int64(token.expires);
    }
    Json::Value& refresh = root["refresh"] = Json::Value(Json::objectValue);
    for (const auto& [hash, user] : refreshTokens_)
        refresh[hash] = user;
    writeJsonFile(folder_ + '/' + tokensFile, root);
}

// Returns a copy, so the caller can run the slow verification after the lock has been released.
std::optional<std::string> ServiceState::storedHash(const std::string& user) const
{
    const std::lock_guard lock(mutex_);
    const auto found = passwordHashes_.find(user);
    return found == passwordHashes_.end() ? std::nullopt : std::optional(found->second);
}

bool ServiceState::createAccount(const std::string& user, const std::string& password)
{
    const std::string hash = hashPassword(password, passwordRounds_);
    const std::lock_guard lock(mutex_);
    // An existing user makes emplace fail and leaves the stored hash untouched, and nothing is
    // written.
    if (!passwordHashes_.emplace(user, hash).second)
        return false;
    try {
        saveAccounts();
    } catch (...) {
        // Memory must not hold an account that the file lacks, or it would work until the next
        // restart and then vanish.
        passwordHashes_.erase(user);
        throw;
    }
    return true;
}

bool ServiceState::checkPassword(const std::string& user, const std::string& password) const
{
    const auto hash = storedHash(user);
    // The verification runs before the result of the lookup is considered. For an unknown user it
    // runs against the dummy hash, and the check for a stored hash below keeps a match with the
    // dummy from counting.
    const bool matches = verifyPassword(password, hash.value_or(dummyHash_));
    return hash && matches;
}

void ServiceState::setPassword(const std::string& user, const std::string& password)
{
    const std::string hash = hashPassword(password, passwordRounds_);
    const std::lock_guard lock(mutex_);
    const auto found = passwordHashes_.find(user);
    if (found == passwordHashes_.end())
        throw std::runtime_error("No such account");
    // The old hash is kept until the file is written, so that a failed write can put it back and
    // the old password stays valid.
    std::string old = std::exchange(found->second, hash);
    try {
        saveAccounts();
    } catch (...) {
        found->second = std::move(old);
        throw;
    }
    // A new password ends every session of the account.
    std::erase_if(accessTokens_, [&](const auto& entry) { return entry.second.user == user; });
    std::erase_if(refreshTokens_, [&](const auto& entry) { return entry.second == user; });
    // Without this write the ended sessions would come back from the token file at the next start.
    saveTokens();
}

bool ServiceState::hasAccount(const std::string& user) const
{
    return storedHash(user).has_value();
}

TokenPair ServiceState::issueTokens(const std::string& user)
{
    TokenPair pair{randomToken(), randomToken(), accessTokenLifetime};
    const std::lock_guard lock(mutex_);
    // Only the hash and the expiry are kept. A token issued at second 1000 expires at 4600, and
    // userOfAccessToken refuses it from 4600 on.
    accessTokens_[sha256Hex(pair.accessToken)] = {user, secondsNow() + accessTokenLifetime.count()};
    refreshTokens_[sha256Hex(pair.refreshToken)] = user;
    saveTokens();
    return pair;
}

std::optional<TokenPair> ServiceState::renewTokens(const std::string& refreshToken)
{
    std::string user;
    {
        // The lock is limited to this block because issueTokens takes the same mutex again and
        // would otherwise deadlock. Finding and erasing under one lock lets only one of two
        // simultaneous renewals succeed.
        const std::lock_guard lock(mutex_);
        const auto found = refreshTokens_.find(sha256Hex(refreshToken));
        if (found == refreshTokens_.end())
            return std::nullopt;
        user = found->second;
        refreshTokens_.erase(found);
    }
    return issueTokens(user);
}

std::optional<std::string> ServiceState::userOfAccessToken(const std::string& accessToken) const
{
    const std::lock_guard lock(mutex_);
    const auto found = accessTokens_.find(sha256Hex(accessToken));
    // Expired entries stay in the map until the next saveTokens, so the time has to be checked on
    // each lookup.
    if (found == accessTokens_.end() || found->second.expires <= secondsNow())
        return std::nullopt;
    return found->second.user;
}

std::string ServiceState::issueCode(const std::string& user, const std::string& clientId,
                                    const std::string& redirectUri)
{
    std::string code = randomToken();
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Codes that nobody exchanged are cleared out here, which keeps the map from growing with
    // abandoned sign-ins.
    std::erase_if(codes_, [now](const auto& entry) { return entry.second.expires <= now; });
    codes_[sha256Hex(code)] = {user, clientId, redirectUri, now + codeLifetime};
    return code;
}

std::optional<std::string> ServiceState::redeemCode(const std::string& code, const std::string& clientId,
                                                    const std::string& redirectUri)
{
    const std::lock_guard lock(mutex_);
    const auto found = codes_.find(sha256Hex(code));
    if (found == codes_.end())
        return std::nullopt;
    // A code is spent by its first exchange, even a refused one.
    const Grant grant = found->second;
    codes_.erase(found);
    // The client and the address must equal those given to issueCode exactly; an address that
    // lacks a final slash is refused.
    if (grant.expires <= Clock::now() || grant.clientId != clientId || grant.redirectUri != redirectUri)
        return std::nullopt;
    return grant.user;
}

std::optional<std::string> ServiceState::issueResetToken(const std::string& user)
{
    // hasAccount locks the mutex itself, so it must be called before the lock below is taken.
    if (!hasAccount(user))
        return std::nullopt;
    std::string token = randomToken();
    const std::lock_guard lock(mutex_);
    // The client and redirect fields of the shared grant type stay empty, as redeemResetToken does
    // not look at them.
    resetTokens_[sha256Hex(token)] = {user, {}, {}, Clock::now() + resetLifetime};
    return token;
}

std::optional<std::string> ServiceState::redeemResetToken(const std::string& token)
{
    const std::lock_guard lock(mutex_);
    const auto found = resetTokens_.find(sha256Hex(token));
    if (found == resetTokens_.end())
        return std::nullopt;
    const Grant grant = found->second;
    // Erased before the expiry check, so a late attempt also removes the entry.
    resetTokens_.erase(found);
    if (grant.expires <= Clock::now())
        return std::nullopt;
    return grant.user;
}

Selfie ServiceState::createSelfie(const std::string& user)
{
    Selfie selfie{randomToken(16)};
    const std::lock_guard lock(mutex_);
    // Keyed by the plain code and not by a hash, since storePhoto also uses the code as the file
    // name.
    selfies_[selfie.code] = {user, false, std::nullopt};
    return selfie;
}

std::optional<Selfie> ServiceState::selfie(const std::string& code, const std::string& user) const
{
    const std::lock_guard lock(mutex_);
    const auto found = selfies_.find(code);
    // An unknown code and another user's code give the same answer, so a caller cannot tell that a
    // foreign record exists.
    if (found == selfies_.end() || found->second.owner != user)
        return std::nullopt;
    return Selfie{code, found->second.visited, found->second.photoPath.has_value()};
}

bool ServiceState::markUploadPageVisited(const std::string& code)
{
    const std::lock_guard lock(mutex_);
    const auto found = selfies_.find(code);
    if (found == selfies_.end())
        return false;
    found->second.visited = true;
    return true;
}

bool ServiceState::storePhoto(const std::string& code, const std::string& bytes)
{
    // Codes are made of hexadecimal digits only, so the path stays in the photo folder.
    const std::lock_guard lock(mutex_);
    const auto found = selfies_.find(code);
    if (found == selfies_.end())
        return false;
    const std::string path = folder_ + '/' + photosFolder + '/' + code;
    vendrill::writeFileAtomically(path, bytes, vendrill::FileAccess::ownerOnly);
    // Set only after the write has succeeded, so a record never claims a photo that failed to be
    // stored. A second upload replaces the file under the same path.
    found->second.photoPath = path;
    return true;
}

std::optional<std::string> ServiceState::photo(const std::string& code, const std::string& user) const
{
    std::string path;
    {
        const std::lock_guard lock(mutex_);
        const auto found = selfies_.find(code);
        if (found == selfies_.end() || found->second.owner != user || !found->second.photoPath)
            return std::nullopt;
        // The path is copied so that the file can be read without holding up other requests.
        path = *found->second.photoPath;
    }
    return vendrill::tryReadFile(path);
}

} // namespace plumora::account_service
