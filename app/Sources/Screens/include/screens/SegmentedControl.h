#pragma once

#include <QButtonGroup>
#include <QStringList>
#include <QWidget>

class QHBoxLayout;

namespace plumora {

/// A row of mutually exclusive segments on a pill; arrow keys move between them.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(QWidget* parent = nullptr);

    int segmentCount() const { return int(group_.buttons().size()); }
    void setSegmentCount(int count);
    void setLabel(int segment, const QString& label);
    QString label(int segment) const;
    /// -1 when none is selected.
    int selectedSegment() const { return group_.checkedId(); }
    /// Selects without sending `selectionChanged`; out of range changes nothing.
    void setSelectedSegment(int segment);

signals:
    /// The user chose a segment.
    void selectionChanged(int segment);

private:
    QButtonGroup group_;
    QHBoxLayout* row_;
};

} // namespace plumora
