#include "network/DownloadManager.h"

#include "network/NetworkManager.h"

#include <QDir>
#include <QStandardPaths>
#include <QTimer>

#include <set>

namespace plumora {
namespace {

std::map<QString, std::shared_ptr<DownloadManager::DownloadManagerResponseObject>>& responses()
{
    static std::map<QString, std::shared_ptr<DownloadManager::DownloadManagerResponseObject>> registry;
    return registry;
}

} // namespace

std::pair<bool, std::optional<NetworkError>> DownloadManager::DownloadManagerResponseObject::finishedState() const
{
    bool ended = true;
    std::optional<NetworkError> error;
    for (const auto& [file, entry] : downloadDict) {
        if (std::holds_alternative<std::monostate>(entry.second))
            ended = false;
        else if (const auto* failed = std::get_if<Failed>(&entry.second))
            error = failed->error;
    }
    return {ended, error};
}

void DownloadManager::DownloadManagerResponseObject::updateProgress(const QString& fileURL, int percent)
{
    downloadDict[fileURL].first = percent;
    int sum = 0;
    for (const auto& [file, entry] : downloadDict)
        sum += entry.first;
    if (downloadingProgressHandler && !downloadDict.empty())
        downloadingProgressHandler(sum / static_cast<int>(downloadDict.size()));
}

void DownloadManager::DownloadManagerResponseObject::downloadFinished(const RequestObject::Entity& entity,
                                                                      const Result<QString>& result)
{
    downloadDict[entity.fileURL] = result.ok() ? std::pair<int, DownloadState>{100, Downloaded{}}
                                               : std::pair<int, DownloadState>{100, Failed{result.error()}};
    checkCompletion();
}

void DownloadManager::DownloadManagerResponseObject::checkCompletion()
{
    const auto [ended, error] = finishedState();
    if (!ended || completed_)
        return;
    completed_ = true;
    if (completionHandler)
        completionHandler(error ? Result<QString>(*error) : Result<QString>(requestObject.identity));
}

void DownloadManager::DownloadManagerResponseObject::startDownloading()
{
    // One download per destination: two entries writing one file would race and end twice.
    std::set<QString> started;
    std::vector<RequestObject::Entity> entities;
    for (const auto& entity : requestObject.downloadingList)
        if (started.insert(entity.fileURL).second)
            entities.push_back(entity);
    for (const auto& entity : entities)
        downloadDict[entity.fileURL] = {0, std::monostate{}};

    const std::weak_ptr<DownloadManagerResponseObject> self =
        responses().at(requestObject.identity); // the registry owns this object
    if (entities.empty()) {
        // Nothing to fetch: the set is complete, once the caller has set its handlers.
        QTimer::singleShot(0, [self] {
            if (const auto object = self.lock())
                object->checkCompletion();
        });
        return;
    }
    for (const auto& entity : entities)
        NetworkManager::downloadFile(
            entity.link, entity.fileURL,
            [self](double fraction, const QString& destination) {
                if (const auto object = self.lock())
                    object->updateProgress(destination, static_cast<int>(fraction * 100));
            },
            [self, entity](Result<QString> result) {
                if (const auto object = self.lock())
                    object->downloadFinished(entity, result);
            });
}

std::shared_ptr<DownloadManager::DownloadManagerResponseObject>
DownloadManager::responseObject(const RequestObject& request)
{
    auto& registry = responses();
    if (const auto found = registry.find(request.identity); found != registry.end()) {
        const auto [ended, error] = found->second->finishedState();
        if (!ended || !error)
            return found->second;
    }
    auto object = std::make_shared<DownloadManagerResponseObject>(request);
    registry[request.identity] = object;
    object->startDownloading();
    return object;
}

QString DownloadManager::downloadsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/Downloads";
}

} // namespace plumora
