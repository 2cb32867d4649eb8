#pragma once
// Two views for a camera-capture layout: a panel with start, shot, retake and finish actions, a round picture and a
// ring of 60 bars; and a plain container for a camera preview. Owners set the handlers.

#include "kit/ImageFrame.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>

class QMenu;
class QMimeData;
class QPushButton;

namespace plumora {

class FillImageView;

class CaptureProgressView : public QWidget {
    Q_OBJECT
public:
    static constexpr int instanceCount = 60;
    static constexpr double margin = 4.0;
    static constexpr double layerWidth = 4.0;
    static constexpr double layerMaxHeight = 22.0;
    static constexpr double layerMinHeight = 10.0;

    explicit CaptureProgressView(QWidget* parent = nullptr);

    std::function<void()> startHandler, retakeHandler, finishHandler, shotHandler;
    std::function<void(const QImage&)> imageHandler;
    kit::FrameCheckStatus previousState = kit::FrameCheckStatus::of(kit::FrameCheckStatus::Case::unknown);
    double currentLayerHeight = 4.0;
    /// Fills the camera menu before it opens; the application installs the device list.
    static std::function<void(QMenu&)>& fillCameraMenu();

    FillImageView* imageView() const { return imageView_; }
    QPushButton* cameraButton() const { return cameraButton_; }
    /// The bars of the ring: their centres and their angle in radians, in drawing order.
    std::vector<std::pair<QPointF, double>> ringBars() const;

    QObject* validRequestor(const QString& sendType, const QString& returnType);
    bool readSelectionFromPasteboard(const QMimeData* pasteboard);

public slots:
    void startButtonPressed();
    void shotButtonPressed();
    void finishButtonPressed();
    void retakeButtonPressed();
    void showMenuPressed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    FillImageView* imageView_;
    QPushButton* cameraButton_;
};

/// A container for a camera preview widget set by its owner.
class CapturePreviewView : public QWidget {
    Q_OBJECT
public:
    explicit CapturePreviewView(QWidget* parent = nullptr);
    QPointer<QWidget> instanceLayer;
};

} // namespace plumora
