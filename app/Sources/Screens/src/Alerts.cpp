#include "screens/Alerts.h"

#include "widgets/Images.h"
#include "widgets/Style.h"

#include <QLayout>
#include <QMessageBox>
#include <QPushButton>

#include <iostream>

namespace plumora {
namespace {

AlertPresenter& presenter()
{
    static AlertPresenter current;
    return current;
}

} // namespace

std::unique_ptr<QMessageBox> makeMessageBox(QWidget* parent, const Alert& alert)
{
    auto made = std::make_unique<QMessageBox>(parent);
    QMessageBox& box = *made;
    box.setWindowTitle("Plumora");
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    const char* icon = alert.style == Alert::Style::informational ? "logo" : "warning";
    const QColor colour = alert.style == Alert::Style::critical ? style::palette().error : style::palette().warning;
    box.setIconPixmap(QPixmap::fromImage(images::image(icon, QSize(40, 40), box.devicePixelRatioF(), colour)));
    QList<QPushButton*> buttons;
    for (const QString& title : alert.buttons)
        buttons.push_back(box.addButton(title, buttons.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (!buttons.isEmpty()) {
        style::setRole(buttons.front(), "primary");
        box.setDefaultButton(buttons.front());
    }
    for (int i = 1; i < buttons.size(); ++i)
        style::setRole(buttons[i], "outline");
    // Bold titles need more room than the box measures for its plain font.
    for (QPushButton* button : buttons)
        button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) * 115 / 100 + 44);
    if (box.layout())
        box.layout()->setContentsMargins(22, 20, 22, 18);
    // The box wraps its message only when the label asks for more room than half the screen; a minimum width on
    // that label hides its true width, and a long message then stays on one line, cut off.
    box.setStyleSheet("QLabel#qt_msgbox_label { font-weight: 600; }"
                      "QLabel#qt_msgbox_informativelabel { min-width: 300px; }");
    return made;
}

namespace {

int showMessageBox(QWidget* parent, const Alert& alert)
{
    const std::unique_ptr<QMessageBox> box = makeMessageBox(parent, alert);
    box->exec();
    const QList<QAbstractButton*> buttons = box->buttons();
    // The box lists its buttons by role; the answer follows the order they were given in.
    const auto* clicked = box->clickedButton();
    for (int i = 0; i < alert.buttons.size(); ++i)
        if (clicked && clicked->text() == alert.buttons[i])
            return firstButtonReturn + i;
    return firstButtonReturn + int(alert.buttons.size());
}

} // namespace

int runAlert(QWidget* parent, const Alert& alert)
{
    // What the user was told goes to the log too, for a report of what happened.
    std::cerr << "Alert: " << alert.messageText.toStdString()
              << (alert.informativeText.isEmpty() ? "" : " " + alert.informativeText.toStdString()) << std::endl;
    if (presenter())
        return presenter()(parent, alert);
    return showMessageBox(parent, alert);
}

void setAlertPresenter(AlertPresenter replacement)
{
    presenter() = std::move(replacement);
}

} // namespace plumora
