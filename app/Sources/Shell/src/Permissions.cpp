#include "shell/Permissions.h"

#include "defaults/UserDefaults.h"
#include "scene/Renderer.h"
#include "settings/SettingsManager.h"

#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QUrl>
#include <QWidget>

#include <stdexcept>

namespace plumora {

bool Permissions::checkMetal(const std::function<bool()>& probe, const std::function<void()>& alert)
{
    const bool usable = probe ? probe() : [] {
        try {
            scene::Renderer renderer(1);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }();
    if (usable)
        return true;
    if (alert) {
        alert();
    } else {
        QMessageBox box(QMessageBox::Critical, "Error", "Plumora requires GPU with Metal support", QMessageBox::Ok);
        box.exec();
    }
    QCoreApplication::exit(1);
    return false;
}

std::optional<QString> Permissions::websiteAddress()
{
    const auto stored = SettingsManager::sharedDefaults().string("website_url");
    if (!stored)
        return std::nullopt;
    const QUrl url(QString::fromStdString(*stored), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty())
        return std::nullopt;
    return url.toString();
}

void Permissions::fillShareMenu(QMenu& menu)
{
    menu.clear();
    const auto address = websiteAddress();
    QAction* copy = menu.addAction(QIcon::fromTheme("edit-copy"), "Copy Link");
    copy->setEnabled(address.has_value());
    QObject::connect(copy, &QAction::triggered, &menu, [address] {
        if (address)
            QGuiApplication::clipboard()->setText(*address);
    });
}

void Permissions::shareApplication(QWidget* view, const QRect& rect)
{
    if (!view)
        return;
    auto* menu = new QMenu(view);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillShareMenu(*menu);
    menu->popup(view->mapToGlobal(rect.bottomLeft()));
}

} // namespace plumora
