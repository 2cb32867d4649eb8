// Plumora [--camera] [plumoraapp://oauth/?code=..&state=..]
//
// The application. With --camera (the assistant's start, when a call wants frames) the window stays behind unless
// onboarding must be shown. A sign-in address goes to the running instance when there is one.

#include "capture/CameraXPCService.h"
#include "capture/MainThread.h"
#include "kit/Queues.h"
#include "scene/Renderer.h"
#include "shell/AppDelegate.h"
#include "widgets/Style.h"

#include <QApplication>
#include <QUrl>

int main(int argc, char** argv)
{
    // The window's view and the call's frames share the software rasteriser, where one draws: half the cores keep
    // them as quick and leave the rest to the tracker and the main thread. The avatar generation draws nothing there.
    plumora::scene::preferRasteriserThreads();
    QApplication application(argc, argv);
    QApplication::setApplicationName("Plumora");
    QApplication::setDesktopFileName("plumora");
    plumora::style::apply(application);

    bool camera = false;
    QString signInAddress;
    for (const QString& argument : QApplication::arguments().mid(1)) {
        if (argument == "--camera")
            camera = true;
        else if (argument.startsWith("plumoraapp:"))
            signInAddress = argument;
    }

    plumora::SingleInstance instance(plumora::SingleInstance::defaultName());
    if (instance.forwardToRunningInstance(signInAddress.isEmpty() ? (camera ? "camera" : "show") : signInAddress))
        return 0;

    // The kit's results arrive on the main thread through the event loop.
    plumora::kit::MainQueue::setPoster([](plumora::kit::Task task) { plumora::capture::runOnMain(std::move(task)); });

    plumora::AppDelegate delegate;
    instance.listen([&delegate](const QString& message) {
        if (message == "show")
            delegate.activateApplication();
        else if (message.startsWith("plumoraapp:"))
            delegate.handleURL(QUrl(message));
    });
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
        plumora::capture::CameraXPCService::shared().setApplicationIsActive(state == Qt::ApplicationActive);
    });
    delegate.applicationDidFinishLaunching(camera);
    if (!signInAddress.isEmpty())
        delegate.handleURL(QUrl(signInAddress));
    const int status = QApplication::exec();
    plumora::kit::MainQueue::setPoster({});
    return status;
}
