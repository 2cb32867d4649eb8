#include "network/Browser.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <iostream>
#include <memory>
#include <utility>

namespace plumora {
namespace {

/// A browser that the opener runs in the foreground keeps it running; by then it has the page.
constexpr std::chrono::seconds browserStartTime{3};

} // namespace

void openInBrowser(const QUrl& page, PageOpened opened)
{
    // The process ends the object; an opener still running when the application ends (a browser it started in the
    // foreground) is stopped then, and the browser, a process of its own, stays.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    auto report = std::make_shared<PageOpened>(std::move(opened));
    const auto answer = [report](bool tookPage) {
        if (*report)
            std::exchange(*report, {})(tookPage);
    };
    QObject::connect(
        process, &QProcess::finished, process,
        [process, answer](int code, QProcess::ExitStatus status) {
            answer(status == QProcess::NormalExit && code == 0);
            process->deleteLater();
        },
        Qt::QueuedConnection);
    QObject::connect(
        process, &QProcess::errorOccurred, process,
        [process, answer](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            answer(false);
            process->deleteLater();
        },
        Qt::QueuedConnection);
    QTimer::singleShot(browserStartTime, process, [answer] { answer(true); });
    process->start("xdg-open", {page.toString(QUrl::FullyEncoded)});
}

QString copyForBrowser(const QUrl& page)
{
    // The address of a sign-in page is long and carries a one-time state: too long to read off the screen.
    const QString address = page.toString(QUrl::FullyEncoded);
    QGuiApplication::clipboard()->setText(address);
    // A sign-in page's query carries its one-time state, which stays out of the log.
    std::cout << "No browser opened " << page.toString(QUrl::RemoveQuery | QUrl::FullyEncoded).toStdString()
              << "; its address is on the clipboard" << std::endl;
    return QObject::tr("No browser opened the page. Its address is on the clipboard: paste it into your browser.");
}

} // namespace plumora
