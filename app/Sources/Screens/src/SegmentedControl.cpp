/*
 * Builds a row of checkable buttons of which one at a time can be selected. Segments are known by
 * their index, which is also their id in the button group; the group keeps the choice exclusive
 * and reports clicks as selectionChanged. Call setSegmentCount() before setting labels, since it
 * replaces the buttons with blank ones.
 */
#include "screens/SegmentedControl.h"

#include "widgets/Style.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPushButton>

namespace plumora {

SegmentedControl::SegmentedControl(QWidget* parent) : QWidget(parent), row_(new QHBoxLayout(this))
{
    // A plain QWidget subclass paints its style sheet background only with this attribute. In the
    // selectors below, "--" stands for the "::" of the namespace.
    setAttribute(Qt::WA_StyledBackground);
    setObjectName("segmentedControl");
    const style::Palette& p = style::palette();
    // Selected by type, so that a screen may name its control as it likes.
    setStyleSheet(
        QString("plumora--SegmentedControl { background: %1; border-radius: 10px; }"
                // One weight and one border width in every state, so that selecting or focusing a segment never
                // needs more room than its size was made for.
                "plumora--SegmentedControl QPushButton { background: transparent; border: 2px solid transparent;"
                " border-radius: 8px; padding: 4px 14px; color: %2; font-weight: 600; }"
                "plumora--SegmentedControl QPushButton:checked { background: %3; color: %4; }"
                "plumora--SegmentedControl QPushButton:focus { border: 2px solid %5; }")
            .arg(p.surfaceMuted.name(), p.secondaryText.name(), p.surface.name(), p.text.name(), p.accent.name()));
    row_->setContentsMargins(3, 3, 3, 3);
    row_->setSpacing(2);
    group_.setExclusive(true);
    connect(&group_, &QButtonGroup::idClicked, this, &SegmentedControl::selectionChanged);
}

void SegmentedControl::setSegmentCount(int count)
{
    // Read before the buttons leave the group. The same index is selected again at the end; if
    // index 2 was chosen and 2 segments remain, no button has that id and none is checked.
    const int selected = selectedSegment();
    for (QAbstractButton* button : group_.buttons()) {
        group_.removeButton(button);
        button->deleteLater();
    }
    for (int i = 0; i < count; ++i) {
        auto* button = new QPushButton;
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        group_.addButton(button, i);
        row_->addWidget(button);
    }
    setSelectedSegment(selected);
}

void SegmentedControl::setLabel(int segment, const QString& label)
{
    if (QAbstractButton* button = group_.button(segment)) {
        button->setText(label);
        button->setAccessibleName(label);
    }
}

QString SegmentedControl::label(int segment) const
{
    const QAbstractButton* button = group_.button(segment);
    return button ? button->text() : QString();
}

// An index without a button is ignored. Checking a button from code does not emit idClicked, so
// selectionChanged stays silent. The focus proxy sends focus given to the control to the chosen
// segment.
void SegmentedControl::setSelectedSegment(int segment)
{
    if (QAbstractButton* button = group_.button(segment)) {
        button->setChecked(true);
        setFocusProxy(button);
    }
}

} // namespace plumora
