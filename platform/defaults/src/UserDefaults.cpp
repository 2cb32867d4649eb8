/*
 * Keeps the settings of one suite as a JSON object in a file of its own. A getter loads and parses
 * the file anew, takes no lock, and gives nothing when the stored value has another type. A change
 * goes through an Edit, which holds a mutex and a file lock from before it reads the current
 * settings until after it has written them, so that writers in other threads and processes cannot
 * overwrite each other's changes. Nothing is stored until commit runs. Content that is no JSON
 * object reads as empty and is renamed aside by the next commit.
 */
#include "defaults/UserDefaults.h"

#include "base/Base64.h"
#include "base/SafePath.h"
#include "base/UserFolders.h"
#include "base/WholeFile.h"

#include <json/json.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace plumora::defaults {
namespace {

/// Bytes are stored as {"data": "<hexadecimal digits>"}, so that they cannot be mistaken for text.
constexpr const char* dataMember = "data";

// Shared by the edits of this process, whatever their suite. It is not recursive, so a thread that
// holds an Edit must not start another.
std::mutex& processLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<Json::Value> parseObject(const std::string& text)
{
    Json::CharReaderBuilder builder;
    // Lets NaN and Infinity through, so that one such number does not make the whole file count as
    // unreadable.
    builder["allowSpecialFloats"] = true;
    // Text after the closing brace is an error too, and a valid document such as [1] is refused
    // below because it is not an object.
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject())
        return std::nullopt;
    return root;
}

/// The settings as stored; an empty object for a missing or unreadable file.
Json::Value load(const std::string& path)
{
    const std::optional<std::string> text = vendrill::tryReadFile(path);
    if (!text)
        return Json::Value(Json::objectValue);
    return parseObject(*text).value_or(Json::Value(Json::objectValue));
}

// Looks the key up by its two ends, so it needs no terminating zero. As the file is loaded again
// for each call, a change committed by another process shows at the next read.
std::optional<Json::Value> member(const std::string& path, std::string_view key)
{
    const Json::Value root = load(path);
    const Json::Value* found = root.find(key.data(), key.data() + key.size());
    if (found == nullptr)
        return std::nullopt;
    return *found;
}

// The value of a lower-case hexadecimal digit, -1 for any other character: 'f' gives 'f' - 'a' +
// 10 = 15, while 'F' gives -1.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Two digits make one byte, the high half first: "ff10" gives 15 * 16 + 15 = 255, then 1 * 16 + 0
// = 16. An odd length or a single bad digit refuses the whole text, and an empty text gives empty
// bytes, not a missing value.
std::optional<std::string> decodeHex(const std::string& text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string bytes(text.size() / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[i] = static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// Finds the first free name: "s.json.unreadable", then "s.json.unreadable-1", and so on, so
// earlier damaged files are kept. Call it with the locks held, or two writers could pick the same
// name.
std::string asideName(const std::string& path)
{
    std::string candidate = path + ".unreadable";
    for (int number = 1; std::filesystem::exists(candidate); ++number)
        candidate = path + ".unreadable-" + std::to_string(number);
    return candidate;
}

} // namespace

std::string standardSettingsFolder()
{
    return vendrill::userFolder("XDG_CONFIG_HOME", ".config", "a folder for the settings") + "/plumora";
}

/// Holds the locks for one change, and writes the settings when the change is committed.
class UserDefaults::Edit {
public:
    explicit Edit(const UserDefaults& defaults) : path_(defaults.path_), guard_(processLock())
    {
        std::filesystem::create_directories(defaults.folder_);
        // The lock has a file of its own because commit may rename the settings file, and a lock
        // held on that file would move away with it.
        const std::string lockPath = path_ + ".lock";
        lockFile_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFile_ < 0 || ::flock(lockFile_, LOCK_EX) != 0) {
            // The reason is taken before close, which may change errno. The descriptor is closed
            // by hand because the destructor does not run for a constructor that throws.
            const std::string reason = std::strerror(errno);
            if (lockFile_ >= 0)
                ::close(lockFile_);
            throw std::runtime_error("Cannot lock the settings " + lockPath + ": " + reason);
        }
        // Must follow the lock: settings read earlier could be out of date by the time they are
        // written back.
        readCurrent();
    }
    // Closing the descriptor gives up the file lock, and guard_ then frees the mutex. An edit that
    // was not committed leaves the settings file as it was.
    ~Edit() { ::close(lockFile_); }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    Json::Value& root() { return root_; }

    void commit()
    {
        // The unreadable file is moved before the new one is written, since the write would
        // otherwise replace its content. The flag is cleared afterwards so that a second commit
        // does not set the good file aside.
        if (unreadable_)
            std::filesystem::rename(path_, asideName(path_));
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "  ";
        vendrill::writeFileAtomically(path_, Json::writeString(builder, root_) + "\n");
        unreadable_ = false;
    }

private:
    void readCurrent()
    {
        // Without any text, root_ stays the empty object it began as and there is nothing to set
        // aside.
        const std::optional<std::string> text = vendrill::tryReadFile(path_);
        if (!text)
            return;
        if (std::optional<Json::Value> parsed = parseObject(*text))
            root_ = std::move(*parsed);
        else
            unreadable_ = true;
    }

    std::string path_;
    std::lock_guard<std::mutex> guard_;
    int lockFile_ = -1;
    Json::Value root_{Json::objectValue};
    bool unreadable_ = false;
};

UserDefaults::UserDefaults(std::string suiteName, std::string folder)
    : suiteName_(std::move(suiteName)), folder_(std::move(folder))
{
    // The name becomes part of a path, so it is checked before path_ is built; ".." is refused by
    // a test of its own.
    if (!vendrill::isSafeFileName(suiteName_) || suiteName_ == "..")
        throw std::runtime_error("The settings suite name \"" + suiteName_ + "\" is not a plain file name");
    path_ = folder_ + "/" + suiteName_ + ".json";
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const
{
    const auto value = member(path_, key);
    if (!value || !value->isBool())
        return std::nullopt;
    return value->asBool();
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const
{
    const auto value = member(path_, key);
    // Asks for the stored type because isInt64 is also true for a real number such as 3.0, which
    // must read as missing here. An unsigned value is taken when it fits: 9223372036854775808 is
    // one too large.
    const bool integral =
        value && (value->type() == Json::intValue || (value->type() == Json::uintValue && value->isInt64()));
    if (!integral)
        return std::nullopt;
    return value->asInt64();
}

std::optional<double> UserDefaults::number(std::string_view key) const
{
    const auto value = member(path_, key);
    // The file may hold NaN or Infinity, which `set` refuses to store: they read as missing, as for any other type.
    if (!value || !value->isNumeric() || value->isBool() || !std::isfinite(value->asDouble()))
        return std::nullopt;
    return value->asDouble();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const
{
    const auto value = member(path_, key);
    if (!value || !value->isString())
        return std::nullopt;
    return value->asString();
}

std::optional<std::vector<std::string>> UserDefaults::stringList(std::string_view key) const
{
    const auto value = member(path_, key);
    if (!value || !value->isArray())
        return std::nullopt;
    std::vector<std::string> list;
    for (const Json::Value& item : *value) {
        // One item that is not text makes the whole list missing; the other items are not returned
        // on their own.
        if (!item.isString())
            return std::nullopt;
        list.push_back(item.asString());
    }
    return list;
}

std::optional<std::string> UserDefaults::data(std::string_view key) const
{
    const auto value = member(path_, key);
    // The object must hold the one member and nothing else. Indexing a const value gives null for
    // an absent member and does not add it.
    if (!value || !value->isObject() || value->size() != 1 || !(*value)[dataMember].isString())
        return std::nullopt;
    return decodeHex((*value)[dataMember].asString());
}

std::vector<std::string> UserDefaults::keys() const
{
    return load(path_).getMemberNames();
}

void UserDefaults::set(std::string_view key, bool value)
{
    Edit edit(*this);
    edit.root()[std::string(key)] = value;
    edit.commit();
}

void UserDefaults::set(std::string_view key, std::int64_t value)
{
    Edit edit(*this);
    edit.root()[std::string(key)] = Json::Int64(value);
    edit.commit();
}

void UserDefaults::set(std::string_view key, double value)
{
    // Checked before the Edit exists, so a refused value takes no lock and touches no file.
    if (!std::isfinite(value))
        throw std::runtime_error("The setting \"" + std::string(key) + "\" cannot hold a value that is not finite");
    Edit edit(*this);
    edit.root()[std::string(key)] = value;
    edit.commit();
}

void UserDefaults::set(std::string_view key, std::string_view value)
{
    Edit edit(*this);
    edit.root()[std::string(key)] = std::string(value);
    edit.commit();
}

void UserDefaults::set(std::string_view key, const std::vector<std::string>& value)
{
    Json::Value list(Json::arrayValue);
    for (const std::string& item : value)
        list.append(item);
    Edit edit(*this);
    edit.root()[std::string(key)] = std::move(list);
    edit.commit();
}

void UserDefaults::setData(std::string_view key, std::string_view bytes)
{
    Json::Value wrapped(Json::objectValue);
    wrapped[dataMember] = vendrill::base16Encode(bytes.data(), bytes.size());
    Edit edit(*this);
    edit.root()[std::string(key)] = std::move(wrapped);
    edit.commit();
}

// Reads, changes and writes one value under a single Edit. The locks are held while change runs,
// so it must not set or remove settings itself. If it throws, nothing is written.
void UserDefaults::updateData(std::string_view key, const std::function<DataUpdate(const StoredData&)>& change)
{
    Edit edit(*this);
    Json::Value& root = edit.root();
    const std::string name(key);
    StoredData stored;
    if (const Json::Value* found = root.find(name.data(), name.data() + name.size())) {
        // Present without bytes tells change that the key holds something that is not valid stored
        // bytes, which differs from a missing key.
        stored.present = true;
        if (found->isObject() && found->size() == 1 && (*found)[dataMember].isString())
            stored.bytes = decodeHex((*found)[dataMember].asString());
    }
    DataUpdate update = change(stored);
    // The old value is copied to a free key, such as "avatar.unreadable" for "avatar", before the
    // key is overwritten. Both land in the same commit, so neither is stored without the other.
    if (update.setAside && stored.present) {
        std::string aside = name + ".unreadable";
        for (int number = 1; root.isMember(aside); ++number)
            aside = name + ".unreadable-" + std::to_string(number);
        root[aside] = root[name];
    }
    Json::Value wrapped(Json::objectValue);
    wrapped[dataMember] = vendrill::base16Encode(update.bytes.data(), update.bytes.size());
    root[name] = std::move(wrapped);
    edit.commit();
}

void UserDefaults::remove(std::string_view key)
{
    Edit edit(*this);
    // Writes only when the key was there. An unreadable file yields no members, so removing a key
    // from it leaves it in place.
    if (edit.root().removeMember(key.data(), key.data() + key.size(), nullptr))
        edit.commit();
}

} // namespace plumora::defaults
