#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumora::defaults {

/// The folder that holds the application's settings: $XDG_CONFIG_HOME/plumora, or ~/.config/plumora.
std::string standardSettingsFolder();

/// One suite of typed settings, kept as a JSON object in "<folder>/<suite name>.json".
///
/// Every read looks at the file, so a change that another process makes is seen at once. A value of another type than
/// the one asked for reads as missing (an integer still reads as a number). Every change locks the file against other
/// processes and threads, reads it afresh, and writes it whole and atomically. A file that cannot be parsed is moved
/// aside to "<file>.unreadable" (numbered when that exists) before it is replaced, so nothing in it is lost.
class UserDefaults {
public:
    /// The suite name must be a plain file name. Throws `std::runtime_error` otherwise.
    explicit UserDefaults(std::string suiteName, std::string folder = standardSettingsFolder());

    const std::string& suiteName() const { return suiteName_; }
    const std::string& filePath() const { return path_; }

    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    /// Missing, too, for NaN or an infinity in the file, which no `set` stores.
    std::optional<double> number(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::vector<std::string>> stringList(std::string_view key) const;
    /// Bytes stored with `setData`; a text value is not data.
    std::optional<std::string> data(std::string_view key) const;
    std::vector<std::string> keys() const;

    /// These throw `std::runtime_error` when the file cannot be written; the old file then stays.
    void set(std::string_view key, bool value);
    void set(std::string_view key, std::int64_t value);
    void set(std::string_view key, int value) { set(key, static_cast<std::int64_t>(value)); }
    void set(std::string_view key, double value);
    void set(std::string_view key, std::string_view value);
    void set(std::string_view key, const char* value) { set(key, std::string_view(value)); }
    void set(std::string_view key, const std::vector<std::string>& value);
    void setData(std::string_view key, std::string_view bytes);
    void remove(std::string_view key);

    /// What `updateData` finds under its key: whether anything is stored, and the bytes when it is data.
    struct StoredData {
        bool present = false;
        std::optional<std::string> bytes;
    };
    /// The new bytes of `updateData`; with `setAside` the old value is first kept under "<key>.unreadable"
    /// (numbered when that is taken), so that a value the caller cannot read is not lost.
    struct DataUpdate {
        std::string bytes;
        bool setAside = false;
    };
    /// Reads and replaces one data value under the lock, so that no other change of any thread or process comes
    /// between the two. Nothing is written when `change` throws.
    void updateData(std::string_view key, const std::function<DataUpdate(const StoredData&)>& change);

private:
    class Edit;

    std::string suiteName_;
    std::string folder_;
    std::string path_;
};

} // namespace plumora::defaults
