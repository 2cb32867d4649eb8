/*
 * Filters a drag when it enters and remembers the answer until it leaves or drops.
 * `dragEnterEvent` runs the filter and stores the result in `isReceivingDrag_`; `dragMoveEvent`
 * only reads that flag, so files are not sniffed again at each pointer move. `dropEvent` filters
 * once more because it needs the list itself, then hands it to `handleDroppedURLs`, which does
 * nothing here.
 */
#include "widgets/DNDView.h"

#include <QDragEnterEvent>
#include <QImageReader>
#include <QMimeData>
#include <QMimeDatabase>

namespace plumora {

bool isImageFile(const QString& path)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchContent);
    if (!type.name().startsWith("image/"))
        return false;
    return QImageReader::supportedMimeTypes().contains(type.name().toLatin1());
}

bool isZipFile(const QString& path)
{
    // `inherits` also accepts types derived from zip, not just plain archives.
    return QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchContent).inherits("application/zip");
}

DNDView::DNDView(QWidget* parent) : QWidget(parent)
{
    setAcceptDrops(true);
}

QList<QUrl> DNDView::acceptedURLs(const QMimeData* data) const
{
    QList<QUrl> accepted;
    if (!data || !data->hasUrls())
        return accepted;
    // Without a filter nothing passes; remote URLs are skipped before it runs.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && filteringOptions && filteringOptions(url.toLocalFile()))
            accepted.push_back(url);
    return accepted;
}

void DNDView::handleDroppedURLs(const QList<QUrl>&, QPointF) {}

void DNDView::setReceivingDrag(bool receiving)
{
    // The flag changes before `dragStateChanged`, so an override already reads the new state.
    isReceivingDrag_ = receiving;
    update();
    dragStateChanged();
}

void DNDView::dragEnterEvent(QDragEnterEvent* event)
{
    const bool acceptable = shouldAllowDrag(event->mimeData());
    setReceivingDrag(acceptable);
    if (acceptable)
        event->acceptProposedAction();
    else
        event->ignore();
}

void DNDView::dragMoveEvent(QDragMoveEvent* event)
{
    if (isReceivingDrag_)
        event->acceptProposedAction();
    else
        event->ignore();
}

void DNDView::dragLeaveEvent(QDragLeaveEvent* event)
{
    setReceivingDrag(false);
    QWidget::dragLeaveEvent(event);
}

void DNDView::dropEvent(QDropEvent* event)
{
    setReceivingDrag(false);
    const QList<QUrl> urls = acceptedURLs(event->mimeData());
    if (urls.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    handleDroppedURLs(urls, event->position());
}

} // namespace plumora
