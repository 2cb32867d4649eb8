#include "kit/Storage.h"

#include "kit/AvatarModel.h"

#include <mutex>

namespace plumora::kit {
namespace {

struct Memory {
    std::mutex lock;
    std::shared_ptr<defaults::UserDefaults> store;
    bool userRead = false; // a present in-memory user, or the null user read from the store
    std::shared_ptr<ResponseUserModel> user;
    std::optional<AvatarRecords> avatars;
};

Memory& memory()
{
    static Memory state;
    return state;
}

defaults::UserDefaults& storeLocked(Memory& state)
{
    if (!state.store)
        state.store = std::make_shared<defaults::UserDefaults>("standard");
    return *state.store;
}

} // namespace

defaults::UserDefaults& customUserDefaults()
{
    Memory& state = memory();
    const std::lock_guard<std::mutex> guard(state.lock);
    return storeLocked(state);
}

void Storage::setUserDefaults(std::shared_ptr<defaults::UserDefaults> store)
{
    Memory& state = memory();
    const std::lock_guard<std::mutex> guard(state.lock);
    state.store = std::move(store);
    state.userRead = false;
    state.user.reset();
    state.avatars.reset();
}

std::shared_ptr<ResponseUserModel> Storage::user()
{
    Memory& state = memory();
    const std::lock_guard<std::mutex> guard(state.lock);
    if (state.user)
        return state.user;
    const std::optional<std::string> bytes = storeLocked(state).data(userKey);
    if (!bytes)
        return nullptr;
    if (std::optional<std::shared_ptr<ResponseUserModel>> user = archive::decodeUser(*bytes))
        state.user = *user;
    return state.user;
}

void Storage::setUser(std::shared_ptr<ResponseUserModel> user)
{
    Memory& state = memory();
    const std::lock_guard<std::mutex> guard(state.lock);
    storeLocked(state).setData(userKey, archive::encode(user.get()));
    state.user = std::move(user);
}

std::optional<AvatarRecords> Storage::avatars()
{
    Memory& state = memory();
    const std::lock_guard<std::mutex> guard(state.lock);
    if (state.avatars)
        return state.avatars;
    if (const std::optional<std::string> bytes = storeLocked(state).data(avatarsKey))
        state.avatars = archive::decodeAvatars(*bytes);
    return state.avatars;
}

void Storage::setAvatars(std::optional<AvatarRecords> avatars)
{
    Memory& state = memory();
    const std::lock_guard<std::mutex> guard(state.lock);
    if (!avatars) {
        state.avatars.reset();
        return;
    }
    storeLocked(state).setData(avatarsKey, archive::encode(*avatars));
    state.avatars = std::move(avatars);
}

void Storage::addAvatar(std::shared_ptr<ResponseAvatarModel> avatar)
{
    Memory& state = memory();
    const std::lock_guard<std::mutex> guard(state.lock);
    AvatarRecords updated;
    storeLocked(state).updateData(avatarsKey, [&](const defaults::UserDefaults::StoredData& stored) {
        std::optional<AvatarRecords> current;
        if (stored.bytes)
            current = archive::decodeAvatars(*stored.bytes);
        updated = {avatar};
        if (current)
            updated.insert(updated.end(), current->begin(), current->end());
        return defaults::UserDefaults::DataUpdate{archive::encode(updated), stored.present && !current};
    });
    state.avatars = std::move(updated);
}

void Storage::removeAvatars(const std::string& code)
{
    Memory& state = memory();
    const std::lock_guard<std::mutex> guard(state.lock);
    defaults::UserDefaults& store = storeLocked(state);
    std::optional<AvatarRecords> kept;
    struct NothingStored {};
    try {
        store.updateData(avatarsKey, [&](const defaults::UserDefaults::StoredData& stored) {
            std::optional<AvatarRecords> current;
            if (stored.bytes)
                current = archive::decodeAvatars(*stored.bytes);
            if (!current)
                throw NothingStored{}; // leaves whatever is stored as it is
            kept.emplace();
            for (const auto& record : *current)
                if (record->code != code)
                    kept->push_back(record);
            return defaults::UserDefaults::DataUpdate{archive::encode(*kept), false};
        });
    } catch (const NothingStored&) {
        return;
    }
    state.avatars = std::move(kept);
}

std::optional<HaircutRecords> Storage::haircuts(const AvatarModel& avatar)
{
    const std::string key = "vendrill_avatar_id_" + avatar.responseAvatarModel()->code + "_haircuts";
    const std::optional<std::string> bytes = customUserDefaults().data(key);
    if (!bytes)
        return std::nullopt;
    return archive::decodeHaircuts(*bytes);
}

} // namespace plumora::kit
