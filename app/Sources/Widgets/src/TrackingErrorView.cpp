/*
 * Shows a tracking problem as a round icon whose explanation opens beside it on hover or keyboard
 * focus. setType picks the icon, while setError fills in the texts and shows or hides the whole
 * view. An event filter on the icon button opens and closes the text, which starts hidden.
 */
#include "widgets/TrackingErrorView.h"

#include "widgets/Images.h"
#include "widgets/Style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace plumora {

TrackingErrorView::TrackingErrorView(QWidget* parent)
    : QWidget(parent), imageView_(new QToolButton), errorView_(new QWidget), titleLabel_(new QLabel),
      warningLabel_(new QLabel)
{
    setObjectName("TrackingErrorView");
    // A plain QWidget subclass needs this attribute to paint the background and border from its
    // style sheet.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("#TrackingErrorView { background: rgba(255,255,255,0.92); border: 1px solid #DDD8E8;"
                  " border-radius: 14px; }"
                  "#imageView { background: #FBE3E5; border: none; border-radius: 23px; }"
                  "#imageView:focus { border: 2px solid #744BD8; }");
    imageView_->setObjectName("imageView");
    imageView_->setFixedSize(46, 46);
    imageView_->setIconSize(QSize(24, 24));
    imageView_->setFocusPolicy(Qt::StrongFocus);
    // Enter, leave and focus events go to the button rather than to this view, hence the filter.
    imageView_->installEventFilter(this);
    errorView_->setObjectName("errorView");
    titleLabel_->setObjectName("titleLabel");
    warningLabel_->setObjectName("warningLabel");
    titleLabel_->setStyleSheet("font-weight: 600;");
    style::setRole(warningLabel_, "caption");
    warningLabel_->setWordWrap(true);
    warningLabel_->setMinimumWidth(220);
    warningLabel_->setMaximumWidth(300);

    // The widgets are created without a parent; adding them to the layouts gives them one, which
    // then owns them. Both labels end up inside errorView_, so hiding it hides them together.
    auto* bubble = new QVBoxLayout(errorView_);
    bubble->setContentsMargins(0, 0, 6, 0);
    bubble->setSpacing(2);
    bubble->addWidget(titleLabel_);
    bubble->addWidget(warningLabel_);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 6, 10, 6);
    row->setSpacing(10);
    row->addWidget(imageView_, 0, Qt::AlignTop);
    row->addWidget(errorView_, 1);
    errorView_->hide();
    // Both setters use the child widgets, so they come last. The view starts as a hidden camera
    // view without an error.
    setType(TrackingErrorType::video);
    setError(std::nullopt);
}

void TrackingErrorView::setType(TrackingErrorType type)
{
    type_ = type;
    const bool video = type == TrackingErrorType::video;
    imageView_->setIcon(images::icon(video ? "arIcon" : "micIcon", style::palette().error));
    imageView_->setAccessibleName(video ? tr("Camera tracking status") : tr("Microphone tracking status"));
}

// Without an error the view is hidden and the labels keep their old texts. With one, the text
// panel's own visibility is left alone, so a panel already open changes in place and a closed one
// stays closed.
void TrackingErrorView::setError(std::optional<TrackingError> error)
{
    error_ = std::move(error);
    if (!error_) {
        hide();
        return;
    }
    titleLabel_->setText(error_->isError ? "Error" : "Warning");
    warningLabel_->setText(error_->message);
    imageView_->setAccessibleDescription(titleLabel_->text() + ": " + error_->message);
    imageView_->setToolTip(error_->message);
    show();
}

// The latest event decides: Leave closes the text even if the button still has focus. The event is
// then passed on, so the button reacts to it as usual.
bool TrackingErrorView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == imageView_) {
        switch (event->type()) {
        case QEvent::Enter:
        case QEvent::FocusIn: errorView_->show(); break;
        case QEvent::Leave:
        case QEvent::FocusOut: errorView_->hide(); break;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace plumora
