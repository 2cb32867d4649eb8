#pragma once
// The customization drawer's body: item cells on round discs, the option tile, and the content view that holds
// the row of items, a colour strip, a background and the option's action button, and takes dropped pictures.

#include "screens/CustomizationProviding.h"
#include "widgets/DNDView.h"

#include <QColor>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QGridLayout;
class QLabel;
class QPushButton;

namespace plumora {

class FillImageView;
class ItemAnimationView;

/// The picture of an item named in the application's resources: a vector picture, or a bundled file.
QImage itemImage(const std::string& name, QSize size);

class AvatarCustomizationItemCell : public QWidget {
    Q_OBJECT
public:
    explicit AvatarCustomizationItemCell(QWidget* parent = nullptr);

    std::function<void(const std::string&)> deleteHandler;
    std::function<void(const std::string&)> selectHandler;

    const std::optional<CustomizationItem>& item() const { return item_; }
    void setItem(CustomizationItem item);
    QColor selectionColor() const { return selectionColor_; }
    /// Paints the disc at once when selected; no pop.
    void setSelectionColor(QColor colour);
    bool isSelected() const { return selected_; }
    /// Paints and pops the disc when the state changes; the same state again changes nothing.
    void setSelected(bool selected);

    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* emojiLabel() const { return emojiLabel_; }
    QPushButton* removeButton() const { return removeButton_; }
    FillImageView* itemImageView() const { return itemImageView_; }
    ItemAnimationView* emojiBackground() const { return emojiBackground_; }

public slots:
    void removeButtonPressed();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void updateItem();

    QLabel* titleLabel_;
    QLabel* emojiLabel_;
    QPushButton* removeButton_;
    FillImageView* itemImageView_;
    ItemAnimationView* emojiBackground_;
    QColor selectionColor_ = Qt::white;
    bool previousSelectionState_ = false;
    bool selected_ = false;
    std::optional<CustomizationItem> item_;
};

/// The tile of one option; its background takes the option's colour while selected, black otherwise.
class AvatarCustomizationOptionCell : public QWidget {
    Q_OBJECT
public:
    explicit AvatarCustomizationOptionCell(QWidget* parent = nullptr);

    AvatarCustomizationOption option = AvatarCustomizationOption::emotion;
    void setSelected(bool selected);
    QColor backgroundColor() const { return background_; }

    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* emojiLabel() const { return emojiLabel_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* titleLabel_;
    QLabel* emojiLabel_;
    QColor background_ = Qt::black;
};

class AvatarCustomizationContentView : public DNDView {
    Q_OBJECT
public:
    explicit AvatarCustomizationContentView(QWidget* parent = nullptr);

    std::function<void()> actionHandler;
    std::function<void(const QImage&)> dndHandler;

    QWidget* collectionView() const { return collectionView_; }
    QWidget* colorView() const { return colorView_; }
    QWidget* backgroundView() const { return backgroundView_; }
    QPushButton* actionButton() const { return actionButton_; }
    std::vector<AvatarCustomizationItemCell*> cells() const { return cells_; }

    /// Fills the row from the manager and hands its action and drop handlers over; the manager is held weakly.
    void attachItemManager(const std::shared_ptr<AvatarCustomizationItemManaging>& manager);
    void reloadData();
    /// Marks the cell of the row's selected item, and only that one, without rebuilding the row.
    void refreshSelection();
    /// Whether the action button carries the drop tint now.
    bool isActionTinted() const { return actionTinted_; }

public slots:
    void actionButtonPressed();

protected:
    void dragStateChanged() override;
    void handleDroppedURLs(const QList<QUrl>& urls, QPointF point) override;

private:
    std::weak_ptr<AvatarCustomizationItemManaging> manager_;
    QWidget* collectionView_;
    QGridLayout* grid_;
    QWidget* scroll_;
    QWidget* colorView_;
    QWidget* backgroundView_;
    QPushButton* actionButton_;
    std::vector<AvatarCustomizationItemCell*> cells_;
    bool actionTinted_ = false;
};

} // namespace plumora
