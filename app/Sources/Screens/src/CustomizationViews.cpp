/*
 * Shows the customization items of one row as a grid of round cells, with an action button and
 * picture drops beside them. attachItemManager connects the content view to an item manager, and
 * reloadData builds one cell per item from it. Clicks and keys in a cell go through its handlers
 * to the manager; the view then refreshes the selection, or rebuilds the cells when the manager
 * reports changed items. The view holds the manager weakly, so its owner must keep it alive.
 * Pictures given by path load in the background and reach their cell on the main thread.
 */
#include "screens/CustomizationViews.h"

#include "screens/ImageConversion.h"

#include "widgets/Images.h"
#include "widgets/ItemAnimationView.h"
#include "widgets/Style.h"
#include "widgets/Thumbnails.h"
#include "widgets/ViewExtensions.h"
#include "widgets/Views.h"

#include "capture/MainThread.h"
#include "kit/TarnwickWrapper.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace plumora {
namespace {

// Five cells of 56, four gaps of 4 and side margins of 2 make a row of 300. Changing any of these
// changes the width the drawer has to offer.
constexpr int cellSize = 56;
constexpr int columns = 5;

} // namespace

// Looks among the named images first, then among the bundled files, and returns a null image when
// neither has the name.
QImage itemImage(const std::string& name, QSize size)
{
    const QString text = QString::fromStdString(name);
    if (images::has(text))
        return images::image(text, size, 2);
    // The catalogue's background previews are the bundled backgrounds themselves.
    std::string file = name;
    // For example, "preview_bg_12" becomes "bg12.jpg".
    if (text.startsWith("preview_bg_"))
        file = "bg" + name.substr(std::string("preview_bg_").size()) + ".jpg";
    // The name is tried as it stands and then with each extension. A file that is found but cannot
    // be decoded does not end the search.
    for (const std::string& candidate : {file, file + ".png", file + ".jpg"})
        if (const auto path = kit::pathForResource(candidate)) {
            const QImage picture = loadImageUpright(QString::fromStdString(*path));
            // Expanding makes the picture cover the whole area at double density: for a size of 38
            // by 38, a 1000 by 500 picture becomes 152 by 76.
            if (!picture.isNull())
                return picture.scaled(size * 2, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        }
    return {};
}

AvatarCustomizationItemCell::AvatarCustomizationItemCell(QWidget* parent)
    : QWidget(parent), titleLabel_(new QLabel(this)), emojiLabel_(new QLabel(this)),
      removeButton_(new QPushButton(this)), itemImageView_(new FillImageView(this)),
      emojiBackground_(new ItemAnimationView(this))
{
    setObjectName("AvatarCustomizationItemCell");
    titleLabel_->setObjectName("titleLabel");
    emojiLabel_->setObjectName("emojiLabel");
    removeButton_->setObjectName("removeButton");
    itemImageView_->setObjectName("itemImageView");
    emojiBackground_->setObjectName("emojiBackground");
    setFixedSize(cellSize, cellSize);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    const QPoint centre(cellSize / 2, cellSize / 2);
    emojiBackground_->move(centre - QPoint(emojiBackground_->width() / 2, emojiBackground_->height() / 2));
    itemImageView_->setGeometry(QRect(centre - QPoint(19, 19), QSize(38, 38)));
    // The picture and the emoji let the mouse through, so a click on them reaches the cell itself.
    itemImageView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The emoji takes the picture's exact place; updateItem shows one and hides the other.
    emojiLabel_->setGeometry(itemImageView_->geometry());
    emojiLabel_->setAlignment(Qt::AlignCenter);
    emojiLabel_->setStyleSheet("font-size: 22px;");
    emojiLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    removeButton_->setIcon(images::icon("remove"));
    removeButton_->setIconSize(QSize(18, 18));
    removeButton_->setFixedSize(20, 20);
    removeButton_->setStyleSheet("QPushButton { background: transparent; border: none; padding: 0; }");
    removeButton_->setToolTip(tr("Remove"));
    removeButton_->setAccessibleName(tr("Remove"));
    removeButton_->move(cellSize - 21, 1);
    connect(removeButton_, &QPushButton::clicked, this, &AvatarCustomizationItemCell::removeButtonPressed);
    // The disc lies behind the picture, so that a selection shows as a ring around it.
    emojiBackground_->lower();
    titleLabel_->hide();
    removeButton_->hide();
}

void AvatarCustomizationItemCell::setItem(CustomizationItem item)
{
    item_ = std::move(item);
    updateItem();
}

// Reads item_ without a test, so setItem must have stored an item first. An emoji wins over a
// named image, and a named image over a picture path.
void AvatarCustomizationItemCell::updateItem()
{
    titleLabel_->hide();
    titleLabel_->setText(QString::fromStdString(item_->title()));
    // A picture without a title still needs a name for screen readers.
    setAccessibleName(item_->title().empty() ? tr("Your picture") : QString::fromStdString(item_->title()));
    setCornerRadius(itemImageView_, itemImageView_->height() / 2.0);
    if (item_->emoji()) {
        emojiLabel_->setText(QString::fromStdString(*item_->emoji()));
        emojiLabel_->show();
        itemImageView_->hide();
    } else if (item_->image()) {
        itemImageView_->setImage(itemImage(*item_->image(), itemImageView_->size()));
        emojiLabel_->hide();
        itemImageView_->show();
    } else if (item_->imageURL()) {
        // Clears the earlier picture, which would otherwise stand for the new item until loading
        // ends.
        itemImageView_->setImage(QImage());
        const std::string url = *item_->imageURL();
        // The cell may be deleted while the picture loads. The background task only carries this
        // pointer along; it is tested and used on the main thread, where widgets live.
        QPointer<AvatarCustomizationItemCell> self(this);
        capture::runInBackground([self, url] {
            QImage picture = loadImageUpright(QString::fromStdString(url));
            capture::runOnMain([self, url, picture = std::move(picture)] {
                // A picture that arrives after the cell took another item is dropped.
                if (!self || !self->item_ || self->item_->imageURL() != url)
                    return;
                self->itemImageView_->setImage(picture);
                setCornerRadius(self->itemImageView_, self->itemImageView_->height() / 2.0);
            });
        });
        emojiLabel_->hide();
        itemImageView_->show();
    }
    removeButton_->hide();
}

void AvatarCustomizationItemCell::setSelectionColor(QColor colour)
{
    selectionColor_ = colour;
    // Applied at once for a selected cell, so the colour may be set before or after the selection.
    emojiBackground_->setBackgroundColor(selected_ ? selectionColor_ : QColor(Qt::transparent));
}

void AvatarCustomizationItemCell::setSelected(bool selected)
{
    selected_ = selected;
    setProperty("selected", selected);
    // refreshSelection calls this on all cells, so an unchanged state stops here and the animation
    // does not play again.
    if (selected == previousSelectionState_)
        return;
    emojiBackground_->setBackgroundColor(selected ? selectionColor_ : QColor(Qt::transparent));
    if (selected)
        emojiBackground_->animate();
    previousSelectionState_ = selected;
    update();
}

void AvatarCustomizationItemCell::removeButtonPressed()
{
    // Handler and id are copied, because removing the item may rebuild the row while the call is
    // still running.
    if (const auto handler = deleteHandler; handler && item_)
        handler(std::string(item_->id()));
}

void AvatarCustomizationItemCell::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    // The button appears only under the pointer, and only for an item that can be removed.
    removeButton_->setVisible(item_ && item_->canBeRemoved());
    removeButton_->raise();
}

void AvatarCustomizationItemCell::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    removeButton_->hide();
}

void AvatarCustomizationItemCell::mouseReleaseEvent(QMouseEvent* event)
{
    // A release outside the cell does not select, so a press can be cancelled by dragging away.
    if (!selectHandler || !item_ || !rect().contains(event->position().toPoint()))
        return QWidget::mouseReleaseEvent(event);
    // Taken here, and the handler and id copied: choosing may rebuild the row that holds this cell.
    event->accept();
    const auto handler = selectHandler;
    handler(std::string(item_->id()));
}

void AvatarCustomizationItemCell::keyPressEvent(QKeyEvent* event)
{
    // Gives the keyboard the same choices as the mouse: Return or Space selects, and Delete or
    // Backspace removes where the item allows it. Removal by key does not need the hover button to
    // be visible.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Space) && selectHandler && item_) {
        const auto handler = selectHandler;
        return handler(std::string(item_->id()));
    }
    if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && item_ && item_->canBeRemoved())
        return removeButtonPressed();
    QWidget::keyPressEvent(event);
}

// Paints only the keyboard focus; the selection is shown by the disc behind the picture.
void AvatarCustomizationItemCell::paintEvent(QPaintEvent*)
{
    if (!hasFocus())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(style::palette().accent, 2, Qt::DotLine));
    // The pen is 2 wide and centred on the outline, so the inset of 2 keeps the whole stroke
    // inside the widget.
    painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
}

AvatarCustomizationOptionCell::AvatarCustomizationOptionCell(QWidget* parent)
    : QWidget(parent), titleLabel_(new QLabel), emojiLabel_(new QLabel)
{
    setObjectName("AvatarCustomizationOptionCell");
    auto* column = new QVBoxLayout(this);
    column->addWidget(emojiLabel_, 0, Qt::AlignCenter);
    column->addWidget(titleLabel_, 0, Qt::AlignCenter);
    titleLabel_->setStyleSheet("color: white;");
}

void AvatarCustomizationOptionCell::setSelected(bool selected)
{
    // The colour is worked out from option at this moment, so a later change of option shows only
    // after another call.
    const RGBColor tile = color(option);
    background_ = selected ? QColor::fromRgbF(float(tile.red), float(tile.green), float(tile.blue)) : QColor(Qt::black);
    update();
}

void AvatarCustomizationOptionCell::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background_);
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

AvatarCustomizationContentView::AvatarCustomizationContentView(QWidget* parent)
    : DNDView(parent), collectionView_(new QWidget), grid_(new QGridLayout(collectionView_)), scroll_(new QScrollArea),
      colorView_(new QWidget), backgroundView_(new Surface("card")), actionButton_(new QPushButton)
{
    setObjectName("contentView");
    collectionView_->setObjectName("collectionView");
    colorView_->setObjectName("colorView");
    backgroundView_->setObjectName("backgroundView");
    actionButton_->setObjectName("actionButton");
    // Five cells and their gaps fit the drawer's width with the same room on either side.
    grid_->setContentsMargins(2, 8, 2, 8);
    grid_->setSpacing(4);
    grid_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    // The cast relies on the constructor having made scroll_ as a QScrollArea.
    auto* area = static_cast<QScrollArea*>(scroll_);
    area->setWidget(collectionView_);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    colorView_->setFixedWidth(0);
    colorView_->hide();
    style::setRole(actionButton_, "outline");
    actionButton_->setIcon(images::icon("addIcon"));
    actionButton_->setCursor(Qt::PointingHandCursor);
    // Drops on the button land on this view.
    actionButton_->setAcceptDrops(false);
    connect(actionButton_, &QPushButton::clicked, this, &AvatarCustomizationContentView::actionButtonPressed);

    auto* inner = new QHBoxLayout(backgroundView_);
    inner->setContentsMargins(4, 4, 4, 4);
    inner->addWidget(colorView_);
    inner->addWidget(scroll_, 1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(backgroundView_, 1);
    column->addWidget(actionButton_);
    auto* hint = new QLabel(tr("Tip: drop a picture here to make it a background."));
    style::setRole(hint, "caption");
    hint->setObjectName("dropHint");
    column->addWidget(hint, 0, Qt::AlignHCenter);
}

// Connects the view to a manager, or with null disconnects it and empties the grid. The handlers
// hold the manager weakly, so they neither keep it alive nor call it once it is gone.
void AvatarCustomizationContentView::attachItemManager(const std::shared_ptr<AvatarCustomizationItemManaging>& manager)
{
    manager_ = manager;
    if (!manager) {
        actionHandler = nullptr;
        dndHandler = nullptr;
        reloadData();
        return;
    }
    colorView_->setVisible(manager->hasColors());
    const std::optional<QString> action = manager->actionTitle();
    // A manager without an action title has no action, so the button is hidden.
    actionButton_->setVisible(bool(action));
    if (action) {
        actionButton_->setText(*action);
        actionButton_->setAccessibleName(*action);
    }
    // The hint is not a member and is found by its object name. Renaming it in the constructor
    // alone would make this lookup return null and crash here.
    findChild<QLabel*>("dropHint")->setVisible(manager->option() == AvatarCustomizationOption::background);
    std::weak_ptr<AvatarCustomizationItemManaging> weak = manager;
    QPointer<AvatarCustomizationContentView> self(this);
    actionHandler = [weak] {
        if (const auto row = weak.lock())
            row->performAction();
    };
    dndHandler = [weak](const QImage& image) {
        if (const auto row = weak.lock())
            row->handleDroppedImage(toMat(image));
    };
    // The manager may outlive this view, so its callback holds a guarded pointer.
    manager->itemsChanged = [self] {
        if (self)
            self->reloadData();
    };
    reloadData();
}

void AvatarCustomizationContentView::reloadData()
{
    // A reload can start inside a cell's own handler, so the old cells are deleted later, from the
    // event loop, and not under the running call.
    for (AvatarCustomizationItemCell* cell : cells_)
        cell->deleteLater();
    // Emptied at once, so that refreshSelection does not reach cells that are waiting for
    // deletion.
    cells_.clear();
    const auto manager = manager_.lock();
    if (!manager)
        return;
    const std::optional<std::string> selected = manager->selectedItemID();
    const std::vector<CustomizationItem> items = manager->items();
    std::weak_ptr<AvatarCustomizationItemManaging> weak = manager;
    for (size_t i = 0; i < items.size(); ++i) {
        auto* cell = new AvatarCustomizationItemCell;
        cell->setItem(items[i]);
        cell->setSelectionColor(manager->selectionColor());
        cell->deleteHandler = [weak](const std::string& id) {
            if (const auto row = weak.lock())
                row->removeItemPressed(id);
        };
        // selectItem may itself trigger a reload or end this view. The guard is therefore tested
        // afterwards, and refreshSelection then works on whatever cells exist by that time.
        cell->selectHandler = [weak, self = QPointer<AvatarCustomizationContentView>(this)](const std::string& id) {
            if (const auto row = weak.lock())
                row->selectItem(id);
            if (self)
                self->refreshSelection();
        };
        cell->setSelected(selected && *selected == items[i].id());
        // Fills the rows from left to right: the seventh item has i = 6 and lands in row 1, column
        // 1. Adding the cell to the grid also gives it its parent.
        grid_->addWidget(cell, int(i / columns), int(i % columns));
        cells_.push_back(cell);
    }
}

// Updates the existing cells without rebuilding them, which keeps their pictures and the keyboard
// focus. With no manager or no selected id, all of them become unselected.
void AvatarCustomizationContentView::refreshSelection()
{
    const auto manager = manager_.lock();
    const std::optional<std::string> selected = manager ? manager->selectedItemID() : std::nullopt;
    for (AvatarCustomizationItemCell* cell : cells_)
        cell->setSelected(selected && cell->item() && cell->item()->id() == *selected);
}

void AvatarCustomizationContentView::actionButtonPressed()
{
    if (actionHandler)
        actionHandler();
}

void AvatarCustomizationContentView::dragStateChanged()
{
    actionTinted_ = isReceivingDrag();
    actionButton_->setIcon(images::icon("addIcon", actionTinted_ ? style::palette().accent : QColor()));
    // An empty style sheet removes the tint and lets the button's usual style show again.
    actionButton_->setStyleSheet(
        actionTinted_ ? QString("color: %1; border-color: %1;").arg(style::palette().accent.name()) : QString());
    backgroundView_->setStyleSheet(actionTinted_ ? QString("border: 2px dashed %1;").arg(style::palette().accent.name())
                                                 : QString());
}

void AvatarCustomizationContentView::handleDroppedURLs(const QList<QUrl>& urls, QPointF)
{
    for (const QUrl& url : urls) {
        // A URL that is not a local file gives an empty path. Each picture that loads is passed on
        // separately, in the order of the drop.
        const QImage image = loadImageUpright(url.toLocalFile());
        if (!image.isNull() && dndHandler)
            dndHandler(image);
    }
}

} // namespace plumora
