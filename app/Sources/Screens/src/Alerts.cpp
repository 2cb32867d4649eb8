#include "screens/Alerts.h"

#include "widgets/Images.h"
#include "widgets/Style.h"

#include <QMessageBox>
#include <QPushButton>

namespace plumora {
namespace {

AlertPresenter& presenter()
{
    static AlertPresenter current;
    return current;
}

int showMessageBox(QWidget* parent, const Alert& alert)
{
    QMessageBox box(parent);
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
    box.exec();
    const int index = buttons.indexOf(static_cast<QPushButton*>(box.clickedButton()));
    return index < 0 ? firstButtonReturn + int(buttons.size()) : firstButtonReturn + index;
}

} // namespace

int runAlert(QWidget* parent, const Alert& alert)
{
    if (presenter())
        return presenter()(parent, alert);
    return showMessageBox(parent, alert);
}

void setAlertPresenter(AlertPresenter replacement)
{
    presenter() = std::move(replacement);
}

} // namespace plumora
