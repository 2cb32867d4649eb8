#pragma once
// The settings popover of the viewer: the user's avatars, three to a row, and the new, edit and log-out actions.

#include "widgets/ViewExtensions.h"

#include "kit/AvatarModel.h"

#include <QPointer>

#include <memory>
#include <vector>

class QGridLayout;
class QLabel;
class QPushButton;

namespace plumora {

class ModelsViewControllerDelegate {
public:
    virtual ~ModelsViewControllerDelegate() = default;
    virtual void showAvatarPressed(const std::shared_ptr<kit::AvatarModel>& avatar) = 0;
    /// The list loaded after the current avatar was deleted.
    virtual void avatarsReloaded(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars) = 0;
};

class SettingsViewControllerDelegate : public ModelsViewControllerDelegate {
public:
    virtual void createAvatarPressed() = 0;
    virtual void editAvatarPressed() = 0;
    virtual void logoutPressed() = 0;
};

/// One avatar of the list: its thumbnail, a delete button while the pointer is over it, and a download mark while
/// its model files are missing.
class SettingsAvatarCell : public QWidget {
    Q_OBJECT
public:
    explicit SettingsAvatarCell(QWidget* parent = nullptr);
    ~SettingsAvatarCell() override;

    std::function<void(const std::shared_ptr<kit::AvatarModel>&)> deleteHandler;
    std::function<void(const std::shared_ptr<kit::AvatarModel>&)> selectHandler;
    const std::shared_ptr<kit::AvatarModel>& avatarModel() const { return avatarModel_; }
    /// Shows the avatar; none changes nothing.
    void setAvatarModel(std::shared_ptr<kit::AvatarModel> avatar);
    void setSelected(bool selected);

    QWidget* avatarImageView() const { return avatarImageView_; }
    QPushButton* deleteButton() const { return deleteButton_; }
    QWidget* downloadImageView() const { return downloadImageView_; }

public slots:
    void deleteButtonPressed();
    /// Hands the avatar to the select handler, as a click or Return does.
    void select();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<kit::AvatarModel> avatarModel_;
    QWidget* avatarImageView_;
    QPushButton* deleteButton_;
    QWidget* downloadImageView_;
    bool selected_ = false;
};

class ModelsViewController : public ViewController {
    Q_OBJECT
public:
    static constexpr double sectionInset = 32;
    static constexpr double itemSpacing = 12;

    explicit ModelsViewController(QWidget* parent = nullptr);

    std::weak_ptr<ModelsViewControllerDelegate> coordinator;
    const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars() const { return avatars_; }
    /// The side of one square item for a list of that width.
    static double itemSide(double width) { return (width - sectionInset - itemSpacing) / 3; }
    std::vector<SettingsAvatarCell*> cells() const { return cells_; }

    void confirmDeletion(const std::shared_ptr<kit::AvatarModel>& avatar);
    /// Deletes through the kit; the avatar leaves the list only when the kit removed it.
    void deleteAvatar(const std::shared_ptr<kit::AvatarModel>& avatar);
    void didSelect(size_t index);

protected:
    void viewDidLoad() override;
    void viewWillLayout() override;

private:
    void reloadData();

    std::vector<std::shared_ptr<kit::AvatarModel>> avatars_;
    std::vector<SettingsAvatarCell*> cells_;
    QWidget* collectionView_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QLabel* emptyLabel_ = nullptr;
};

class SettingsViewController : public ViewController {
    Q_OBJECT
public:
    explicit SettingsViewController(QWidget* parent = nullptr);

    std::weak_ptr<SettingsViewControllerDelegate> coordinator;

    ModelsViewController* modelsVC() const { return modelsVC_; }
    QWidget* modelsContainerView() const { return modelsContainerView_; }
    QPushButton* closeButton() const { return closeButton_; }
    QPushButton* newAvatarButton() const { return newAvatarButton_; }
    QPushButton* editAvatarButton() const { return editAvatarButton_; }
    QPushButton* logoutAvatarButton() const { return logoutAvatarButton_; }

public slots:
    void newButtonPressed();
    void editButtonPressed();
    void logoutButtonPressed();
    void closeButtonPressed();

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

private:
    ModelsViewController* modelsVC_;
    QWidget* modelsContainerView_;
    QPushButton* closeButton_;
    QPushButton* newAvatarButton_;
    QPushButton* editAvatarButton_;
    QPushButton* logoutAvatarButton_;
};

} // namespace plumora
