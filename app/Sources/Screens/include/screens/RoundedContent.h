#pragma once

#include <QWidget>

namespace plumora {

/// A content area whose children are shown within its corner radius: a smooth mask, painted in the window colour
/// over the corners, lies above every child.
class RoundedContent : public QWidget {
    Q_OBJECT
public:
    explicit RoundedContent(QWidget* parent = nullptr);

    /// Adds a child that fills the area and resizes with it, below the corner mask.
    void addContent(QWidget* child);
    /// Removes and deletes every child but the mask.
    void clearContent();
    /// Follows the "cornerRadius" property; call after changing it.
    void updateCorners();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    QWidget* corners_ = nullptr;
};

} // namespace plumora
