#pragma once
// A view that accepts files dragged onto it. Which files pass is a content-type filter; what happens with them is
// the derived view's.

#include <QMimeData>
#include <QPointF>
#include <QStringList>
#include <QUrl>
#include <QWidget>

namespace plumora {

/// Whether the file's content (sniffed, then named) is one of the image types the application reads.
bool isImageFile(const QString& path);
/// Whether the file's content is a zip archive.
bool isZipFile(const QString& path);

class DNDView : public QWidget {
    Q_OBJECT
public:
    /// Decides which local files a drag may carry; by default images only.
    using Filter = bool (*)(const QString& path);

    explicit DNDView(QWidget* parent = nullptr);

    Filter filteringOptions = &isImageFile;
    bool isReceivingDrag() const { return isReceivingDrag_; }

    /// The local files of a drag that pass the filter, in pasteboard order.
    QList<QUrl> acceptedURLs(const QMimeData* data) const;
    bool shouldAllowDrag(const QMimeData* data) const { return !acceptedURLs(data).isEmpty(); }

protected:
    virtual void dragStateChanged() {}
    /// The accepted files in order and the drop point in the view's coordinates.
    virtual void handleDroppedURLs(const QList<QUrl>& urls, QPointF point);

    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

    void setReceivingDrag(bool receiving);

private:
    bool isReceivingDrag_ = false;
};

} // namespace plumora
