/*
 * Shows the user's avatars in a grid of three columns, with buttons to create, edit and sign out.
 * Each cell reports choosing and deleting through two handlers that the list installs; the list
 * asks before deleting, rebuilds its cells and passes choices to the coordinator. The surrounding
 * panel hands its coordinator to the list when its view loads, so the coordinator must be set
 * before that. Handlers may end the cell or the list that called them, which is why copies,
 * QPointer checks and deleteLater() appear throughout.
 */
#include "screens/SettingsViewController.h"

#include "screens/Alerts.h"
#include "widgets/Images.h"
#include "widgets/Style.h"
#include "widgets/Thumbnails.h"
#include "widgets/Views.h"

#include "kit/Kit.h"
#include "library/TarnwickWrapper.h"
#include "network/Localizator.h"
#include "settings/AnalyticsProvider.h"
#include "settings/SettingsManager.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <iostream>

namespace plumora {
namespace {

// Both callbacks write to a local variable by reference, so they must run before getAvatars()
// returns. If neither delivers a list, the result is empty.
std::vector<std::shared_ptr<kit::AvatarModel>> loadAvatars()
{
    std::vector<std::shared_ptr<kit::AvatarModel>> avatars;
    kit::AvatarManager::getAvatars(kit::CacheType::fromServer, std::nullopt, [&](const auto& result) {
        TarnwickWrapper::avatarsCompletion(result, [&](const TarnwickWrapper::Avatars& list) { avatars = list; });
    });
    return avatars;
}

QString localized(const char* key)
{
    return Localizator::shared().localized(key);
}

} // namespace

SettingsAvatarCell::SettingsAvatarCell(QWidget* parent)
    : QWidget(parent), avatarImageView_(new FillImageView(this)), deleteButton_(new QPushButton(this)),
      downloadImageView_(new QWidget(this))
{
    setObjectName("SettingsAvatarCell");
    avatarImageView_->setObjectName("avatarImageView");
    deleteButton_->setObjectName("deleteButton");
    downloadImageView_->setObjectName("downloadImageView");
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // Clicks on the picture have to reach the cell, which does the choosing.
    avatarImageView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    deleteButton_->setIcon(images::icon("remove"));
    deleteButton_->setIconSize(QSize(22, 22));
    deleteButton_->setFixedSize(26, 26);
    deleteButton_->setFlat(true);
    deleteButton_->setStyleSheet("QPushButton { background: transparent; border: none; padding: 0; }");
    deleteButton_->setToolTip(tr("Delete this avatar"));
    deleteButton_->setAccessibleName(tr("Delete avatar"));
    connect(deleteButton_, &QPushButton::clicked, this, &SettingsAvatarCell::deleteButtonPressed);
    auto* download = new QLabel(downloadImageView_);
    download->setPixmap(QPixmap::fromImage(images::image("download", QSize(16, 16), 2, Qt::white)));
    // A 16 pixel icon set 4 pixels in is centred in the 24 pixel badge, whose radius of 12 makes
    // it a circle.
    download->setGeometry(4, 4, 16, 16);
    downloadImageView_->setFixedSize(24, 24);
    downloadImageView_->setStyleSheet("background: rgba(31,26,46,0.6); border-radius: 12px;");
    downloadImageView_->setToolTip(tr("The model files of this avatar are not on this computer"));
    // The delete button starts hidden and appears only on hover.
    deleteButton_->hide();
    downloadImageView_->hide();
}

SettingsAvatarCell::~SettingsAvatarCell()
{
    std::cout << "deinit: SettingsAvatarCell" << std::endl;
}

// Shows another avatar in this cell; null is ignored and leaves the present one. The old picture
// is cleared at once, because the new thumbnail arrives through a callback and the cell would
// otherwise pair it with the wrong avatar.
void SettingsAvatarCell::setAvatarModel(std::shared_ptr<kit::AvatarModel> avatar)
{
    if (!avatar)
        return;
    avatarModel_ = std::move(avatar);
    auto* image = static_cast<FillImageView*>(avatarImageView_);
    image->setImage(QImage());
    // The callback keeps its own pointer to the avatar it was started for and can compare it with
    // the one shown by then.
    const auto shown = avatarModel_;
    loadThumbnail(shown, this, [this, shown](QImage thumbnail) {
        // A picture for an avatar this cell no longer shows is dropped.
        if (avatarModel_ != shown)
            return;
        auto* view = static_cast<FillImageView*>(avatarImageView_);
        view->setImage(std::move(thumbnail));
        setCornerRadius(view, 8);
    });
    // The badge marks avatars whose files are not downloaded.
    downloadImageView_->setVisible(!avatarModel_->isDownloaded());
    const auto& record = avatarModel_->responseAvatarModel();
    // Screen readers get the name, or the code if the avatar has no name; without a record the
    // text after "Avatar" is empty.
    setAccessibleName(tr("Avatar %1").arg(QString::fromStdString(record ? record->name.value_or(record->code) : "")));
}

void SettingsAvatarCell::setSelected(bool selected)
{
    selected_ = selected;
    update();
}

void SettingsAvatarCell::deleteButtonPressed()
{
    // Copies of the handler and the avatar: choosing may end this cell before the handler returns.
    if (const auto handler = deleteHandler; avatarModel_ && handler)
        handler(std::shared_ptr<kit::AvatarModel>(avatarModel_));
}

// Reached by mouse and keyboard alike. It copies the handler and the avatar for the same reason as
// deleteButtonPressed().
void SettingsAvatarCell::select()
{
    if (const auto handler = selectHandler; avatarModel_ && handler)
        handler(std::shared_ptr<kit::AvatarModel>(avatarModel_));
}

void SettingsAvatarCell::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    deleteButton_->show();
}

void SettingsAvatarCell::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    // A focused cell keeps its button when the pointer leaves, so that keyboard users still see
    // it.
    if (!hasFocus())
        deleteButton_->hide();
}

void SettingsAvatarCell::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    deleteButton_->show();
    update();
}

void SettingsAvatarCell::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    // Focus may have moved to the delete button itself; hiding it then would take it away just as
    // the user reaches it.
    if (!underMouse() && !deleteButton_->hasFocus())
        deleteButton_->hide();
    update();
}

// The picture is set in by 3 pixels, which leaves a rim for the selection ring. The button and the
// badge overlap the picture and are raised above it.
void SettingsAvatarCell::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    avatarImageView_->setGeometry(rect().adjusted(3, 3, -3, -3));
    setCornerRadius(avatarImageView_, 8);
    deleteButton_->move(width() - deleteButton_->width() - 1, 1);
    downloadImageView_->move(8, height() - downloadImageView_->height() - 8);
    deleteButton_->raise();
    downloadImageView_->raise();
}

void SettingsAvatarCell::mouseReleaseEvent(QMouseEvent* event)
{
    // A press that is dragged off the cell and released outside does not choose it.
    if (!rect().contains(event->position().toPoint()))
        return QWidget::mouseReleaseEvent(event);
    // Taken here: choosing may end this cell, so the event must not travel on to its parents.
    event->accept();
    select();
}

void SettingsAvatarCell::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Space)
        return select();
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace)
        return deleteButtonPressed();
    QWidget::keyPressEvent(event);
}

// Paints a muted tile where the picture goes, which shows until the thumbnail arrives, and a ring
// if the cell is selected or focused. The ring's pen is 2 wide and centred 1 pixel in, so it
// covers pixels 0 to 2 and stays clear of the picture, which starts at 3.
void SettingsAvatarCell::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(style::palette().surfaceMuted);
    painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 8, 8);
    if (selected_ || hasFocus()) {
        painter.setPen(QPen(style::palette().accent, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
    }
}

ModelsViewController::ModelsViewController(QWidget* parent) : ViewController(parent)
{
    setObjectName("ModelsViewController");
    // An invalid QVariant removes the dynamic property, so style rules that ask for a role do not
    // match this view.
    setProperty("role", QVariant());
}

// Builds the scrolling grid and the label for an empty list, then loads the avatars. reloadData()
// uses the grid and the label, so it comes last.
void ModelsViewController::viewDidLoad()
{
    collectionView_ = new QWidget;
    collectionView_->setObjectName("collectionView");
    grid_ = new QGridLayout(collectionView_);
    grid_->setContentsMargins(int(sectionInset / 2), 4, int(sectionInset / 2), 4);
    grid_->setSpacing(int(itemSpacing / 2));
    grid_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    auto* scroll = new QScrollArea;
    scroll->setWidget(collectionView_);
    // Lets the grid follow the width of the scroll area; the minimum height set in
    // viewWillLayout() is what makes it scroll.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    emptyLabel_ = new QLabel(tr("No avatars yet"));
    style::setRole(emptyLabel_, "caption");
    emptyLabel_->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
    layout->addWidget(emptyLabel_);
    avatars_ = loadAvatars();
    reloadData();
}

void ModelsViewController::reloadData()
{
    // Deleted later, not at once: a deletion starts in a cell's own handler and leads back here,
    // so that cell is still running.
    for (SettingsAvatarCell* cell : cells_)
        cell->deleteLater();
    cells_.clear();
    QPointer<ModelsViewController> self(this);
    const std::optional<std::string> current = AppSession::currentAvatarCode();
    for (size_t i = 0; i < avatars_.size(); ++i) {
        auto* cell = new SettingsAvatarCell;
        cell->setAvatarModel(avatars_[i]);
        cell->deleteHandler = [self](const std::shared_ptr<kit::AvatarModel>& avatar) {
            if (self)
                self->confirmDeletion(avatar);
        };
        cell->selectHandler = [self](const std::shared_ptr<kit::AvatarModel>& avatar) {
            if (!self)
                return;
            // Looked up by pointer at the time of the click, because an index stored when the cell
            // was made could be out of date.
            const auto found = std::find(self->avatars_.begin(), self->avatars_.end(), avatar);
            if (found != self->avatars_.end())
                self->didSelect(size_t(found - self->avatars_.begin()));
        };
        const auto& record = avatars_[i]->responseAvatarModel();
        cell->setSelected(record && current && record->code == *current);
        // Three cells to a row: index 4 goes to row 1, column 1.
        grid_->addWidget(cell, int(i / 3), int(i % 3));
        cells_.push_back(cell);
    }
    emptyLabel_->setVisible(avatars_.empty());
    // Called directly, since the new cells have no size of their own yet.
    viewWillLayout();
}

// Gives all cells the same square size for the current width, never below 40 pixels. It may run
// before viewDidLoad() has made the grid, and then does nothing.
void ModelsViewController::viewWillLayout()
{
    if (!collectionView_)
        return;
    const int side = std::max(40, int(itemSide(width())));
    for (SettingsAvatarCell* cell : cells_)
        cell->setFixedSize(side, side);
    // Rounded up to whole rows: 7 cells give (7 + 2) / 3 = 3, and none give 0. The 8 added to the
    // height below are the top and bottom margins of 4.
    const int rows = int((cells_.size() + 2) / 3);
    collectionView_->setMinimumHeight(rows * (side + int(itemSpacing / 2)) + 8);
}

void ModelsViewController::didSelect(size_t index)
{
    if (index >= avatars_.size())
        return;
    // A copy: the coordinator may end this list, and the avatar with it, before it is done with the avatar.
    const std::shared_ptr<kit::AvatarModel> avatar = avatars_[index];
    if (const auto delegate = coordinator.lock())
        delegate->showAvatarPressed(avatar);
}

// Asks the user and deletes on a yes. The list may end while the question is open, so self is
// checked before any member is used again.
void ModelsViewController::confirmDeletion(const std::shared_ptr<kit::AvatarModel>& avatar)
{
    QPointer<ModelsViewController> self(this);
    // The yes button has to stay first in the list, because firstButtonReturn is the answer that
    // lets the deletion go on.
    const int answer =
        runAlert(this, Alert{Alert::Style::warning,
                             localized("settings.delete_alert_title"),
                             {},
                             {localized("settings.delete_yes_button"), localized("settings.delete_no_button")}});
    if (answer != firstButtonReturn || !self)
        return;
    deleteAvatar(avatar);
}

// Removes the avatar from storage, then from the list, and tells the coordinator if it was the
// current one. The reference must not point into avatars_, as it is read again after the erase; a
// cell's handler passes a copy of its own.
void ModelsViewController::deleteAvatar(const std::shared_ptr<kit::AvatarModel>& avatar)
{
    if (avatars_.empty() || !avatar)
        return;
    // Matched by folder and not by pointer, so another object for the same avatar is found as
    // well.
    const auto found = std::find_if(avatars_.begin(), avatars_.end(), [&](const auto& candidate) {
        return candidate->folder->path() == avatar->folder->path();
    });
    if (found == avatars_.end())
        return;
    // Starts as false, so a callback that never reports success counts as a failure. It has to run
    // before deleteAvatar() returns, because the flag is read right after.
    bool deleted = false;
    kit::AvatarManager::deleteAvatar(*found, [&](const kit::Result<bool>& result) {
        TarnwickWrapper::deleteCompletion(result);
        deleted = result.isSuccess();
    });
    if (!deleted) {
        runAlert(this, Alert{Alert::Style::critical,
                             tr("The avatar could not be deleted."),
                             tr("Its folder could not be removed. Nothing was changed."),
                             {tr("OK")}});
        return;
    }
    // Erased only once the deletion has succeeded, so after a failure the list still shows the
    // avatar.
    avatars_.erase(found);
    reloadData();
    const std::optional<std::string> current = AppSession::currentAvatarCode();
    const auto& record = avatar->responseAvatarModel();
    // Deleting an avatar other than the current one concerns this list alone; the coordinator is
    // told only when the current one is gone, and gets a freshly loaded list.
    if (!current || !record || record->code != *current)
        return;
    if (const auto delegate = coordinator.lock())
        delegate->avatarsReloaded(loadAvatars());
}

// The children have no parent yet. viewDidLoad() places them in layouts, which makes them part of
// this view.
SettingsViewController::SettingsViewController(QWidget* parent)
    : ViewController(parent), modelsVC_(new ModelsViewController), modelsContainerView_(new QWidget),
      closeButton_(new QPushButton), newAvatarButton_(new SecondaryButton(tr("Create a new avatar"))),
      editAvatarButton_(new SecondaryButton(tr("Change background"))),
      logoutAvatarButton_(new SecondaryButton(tr("Sign out")))
{
    setObjectName("SettingsViewController");
    modelsContainerView_->setObjectName("modelsContainerView");
    closeButton_->setObjectName("closeButton");
    newAvatarButton_->setObjectName("newAvatarButton");
    editAvatarButton_->setObjectName("editAvatarButton");
    logoutAvatarButton_->setObjectName("logoutAvatarButton");
}

void SettingsViewController::viewDidLoad()
{
    setFixedWidth(360);
    auto* title = new QLabel(tr("Your avatars"));
    style::setRole(title, "heading");
    makeCloseButton(closeButton_, 30);
    connect(closeButton_, &QPushButton::clicked, this, &SettingsViewController::closeButtonPressed);
    auto* header = new QHBoxLayout;
    header->addWidget(title, 1);
    header->addWidget(closeButton_);

    modelsVC_->setParent(modelsContainerView_);
    // Copied once, here: a coordinator assigned to this view later does not reach the list. It is
    // set before the list loads.
    modelsVC_->coordinator = coordinator;
    auto* containerLayout = new QVBoxLayout(modelsContainerView_);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    containerLayout->addWidget(modelsVC_);
    // Loaded now, because the choice of the first focus at the end of this method looks at the
    // list's cells.
    modelsVC_->loadViewIfNeeded();
    modelsContainerView_->setMinimumHeight(130);

    auto* actions = new QVBoxLayout;
    actions->setSpacing(8);
    const std::pair<QPushButton*, const char*> buttons[] = {
        {newAvatarButton_, "addIcon"}, {editAvatarButton_, "editIcon"}, {logoutAvatarButton_, "logoutIcon"}};
    for (const auto& [button, icon] : buttons) {
        // Each button lies on a rounded row of its own.
        auto* row = new Surface("card");
        row->setStyleSheet("border-radius: 11px;");
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(4, 2, 4, 2);
        rowLayout->addWidget(button);
        button->setIcon(images::icon(icon, style::palette().text));
        button->setIconSize(QSize(18, 18));
        button->setMinimumHeight(36);
        actions->addWidget(row);
    }
    connect(newAvatarButton_, &QPushButton::clicked, this, &SettingsViewController::newButtonPressed);
    connect(editAvatarButton_, &QPushButton::clicked, this, &SettingsViewController::editButtonPressed);
    connect(logoutAvatarButton_, &QPushButton::clicked, this, &SettingsViewController::logoutButtonPressed);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 16);
    column->setSpacing(12);
    column->addLayout(header);
    column->addWidget(modelsContainerView_, 1);
    column->addLayout(actions);
    // Keyboard use starts at the first avatar, or at the button for a new one when there are none.
    if (!modelsVC_->cells().empty())
        modelsVC_->cells().front()->setFocus();
    else
        newAvatarButton_->setFocus();
}

void SettingsViewController::viewWillAppear()
{
    AnalyticsProvider::send({{"t", "pageview"}, {"dp", "Settings"}});
}

// Like the two handlers below, it logs the press whether or not a coordinator is left to act on
// it.
void SettingsViewController::newButtonPressed()
{
    AnalyticsProvider::logEvent("Settings", "Generate New Avatar");
    if (const auto target = coordinator.lock())
        target->createAvatarPressed();
}

void SettingsViewController::editButtonPressed()
{
    AnalyticsProvider::logEvent("Settings", "Edit Avatar");
    if (const auto target = coordinator.lock())
        target->editAvatarPressed();
}

void SettingsViewController::logoutButtonPressed()
{
    AnalyticsProvider::logEvent("Settings", "Logout");
    if (const auto target = coordinator.lock())
        target->logoutPressed();
}

void SettingsViewController::closeButtonPressed()
{
    // Shown as a popup, the popover closes; the window that holds it otherwise decides itself.
    if (window()->windowFlags().testFlag(Qt::Popup))
        window()->close();
}

} // namespace plumora
