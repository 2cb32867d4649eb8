#pragma once
// One row of the viewer's error stack: the icon of a tracking channel and a bubble with a title and a message that
// opens while the pointer is over the icon (or the icon has keyboard focus). The row hides while it has nothing
// to report.

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QToolButton;

namespace plumora {

enum class TrackingErrorType { video, audio };

struct TrackingError {
    bool isError = false; ///< false: a warning or hint
    QString message;
};

class TrackingErrorView : public QWidget {
    Q_OBJECT
public:
    explicit TrackingErrorView(QWidget* parent = nullptr);

    TrackingErrorType type() const { return type_; }
    /// Shows the camera icon ("arIcon") for video, the microphone ("micIcon") for audio.
    void setType(TrackingErrorType type);
    const std::optional<TrackingError>& error() const { return error_; }
    /// Shows the row titled "Error" or "Warning" with the message; none hides it, keeping the last texts.
    void setError(std::optional<TrackingError> error);

    QToolButton* imageView() const { return imageView_; }
    QWidget* errorView() const { return errorView_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* warningLabel() const { return warningLabel_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TrackingErrorType type_ = TrackingErrorType::video;
    std::optional<TrackingError> error_;
    QToolButton* imageView_;
    QWidget* errorView_;
    QLabel* titleLabel_;
    QLabel* warningLabel_;
};

} // namespace plumora
