#pragma once
// Modal alerts of the screens. Every alert goes through one presenter, so that a test or a scripted run can answer
// it; by default it is a modal message box over the given parent.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QMessageBox;
class QWidget;

namespace plumora {

struct Alert {
    enum class Style { warning, informational, critical };
    Style style = Style::warning;
    QString messageText;
    QString informativeText;
    QStringList buttons; ///< in the order they are added; the first is the default
};

/// The first button's answer; the n-th button answers `firstButtonReturn + n`.
inline constexpr int firstButtonReturn = 1000;

using AlertPresenter = std::function<int(QWidget* parent, const Alert& alert)>;

/// Shows the alert modally and answers the button chosen.
int runAlert(QWidget* parent, const Alert& alert);
/// The message box the default presenter runs, styled and with its buttons, not yet shown.
std::unique_ptr<QMessageBox> makeMessageBox(QWidget* parent, const Alert& alert);
/// Replaces the presenter; an empty one goes back to the message box.
void setAlertPresenter(AlertPresenter presenter);

} // namespace plumora
