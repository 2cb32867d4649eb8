#pragma once

#include "network/Result.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <variant>
#include <vector>

namespace plumora {

/// Downloads a set of files that belong together, named by an identity, and reports the set as one: an overall
/// percentage while it runs and exactly one completion when every file has ended. Asking again for a running or
/// finished identity gives the same object; a failed set is started anew. Main thread only.
class DownloadManager {
public:
    struct RequestObject {
        struct Entity {
            QUrl link;
            QString fileURL; ///< The destination; also the key of its progress entry.
        };
        QString identity;
        std::vector<Entity> downloadingList;
    };

    struct Downloaded {};
    struct Failed {
        NetworkError error;
    };
    /// `std::monostate` while the file has not ended.
    using DownloadState = std::variant<std::monostate, Downloaded, Failed>;

    class DownloadManagerResponseObject {
    public:
        explicit DownloadManagerResponseObject(RequestObject request) : requestObject(std::move(request)) {}

        RequestObject requestObject;
        std::map<QString, std::pair<int, DownloadState>> downloadDict;
        std::function<void(int percent)> downloadingProgressHandler;
        /// The identity when every file arrived, else the error of a failed one.
        std::function<void(Result<QString>)> completionHandler;

        /// Every entry has ended, and the error of a failed one.
        std::pair<bool, std::optional<NetworkError>> finishedState() const;

    private:
        friend class DownloadManager;
        void updateProgress(const QString& fileURL, int percent);
        void downloadFinished(const RequestObject::Entity& entity, const Result<QString>& result);
        void checkCompletion();
        void startDownloading();

        bool completed_ = false;
    };

    /// The object that runs or ran this identity. Set its handlers in the same turn of the main thread.
    static std::shared_ptr<DownloadManagerResponseObject> responseObject(const RequestObject& request);

    /// The application's own folder for downloaded files, such as the photo from the phone.
    static QString downloadsFolder();
};

} // namespace plumora
