#pragma once

// The kit's current user and avatar list, kept as archives in the settings store. Every write locks the store
// against other threads and processes and replaces the file atomically, so a kill at any moment leaves a readable
// list; a change that reads the list first (adding, removing) holds the lock from the read to the write.

#include "base/Export.h"
#include "defaults/UserDefaults.h"
#include "kit/Records.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumora::kit {

class AvatarModel;

using AvatarRecords = std::vector<std::shared_ptr<ResponseAvatarModel>>;
using HaircutRecords = std::vector<std::shared_ptr<ResponseAvatarHaircutModel>>;

/// The settings suite "standard" in the standard folder, made on first use; the application keeps its own keys there.
VENDRILL_EXPORT defaults::UserDefaults& customUserDefaults();

class VENDRILL_EXPORT Storage {
public:
    static constexpr const char* userKey = "vendrill_user_id";
    static constexpr const char* avatarsKey = "vendrill_avatars_id";

    /// The current user, or null.
    static std::shared_ptr<ResponseUserModel> user();
    /// Null stores the null archive, which reads back as no user.
    static void setUser(std::shared_ptr<ResponseUserModel> user);

    /// Every stored avatar record, newest first; nothing when no readable list is stored.
    static std::optional<AvatarRecords> avatars();
    /// Nothing changes nothing stored: the stored list is read again next time.
    static void setAvatars(std::optional<AvatarRecords> avatars);
    /// Puts the record at the front of the stored list. A stored value that is not a readable list is kept aside
    /// under "vendrill_avatars_id.unreadable" before the new list of one record replaces it.
    static void addAvatar(std::shared_ptr<ResponseAvatarModel> avatar);
    /// Drops the records with this code from the stored list; nothing happens when no readable list is stored.
    static void removeAvatars(const std::string& code);

    /// The haircut records stored under "vendrill_avatar_id_" + code + "_haircuts", or nothing.
    static std::optional<HaircutRecords> haircuts(const AvatarModel& avatar);

    /// Uses another store from now on and forgets what was read (for tools and tests).
    static void setUserDefaults(std::shared_ptr<defaults::UserDefaults> store);
};

} // namespace plumora::kit
