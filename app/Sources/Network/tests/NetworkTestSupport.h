#pragma once

#include <account_service/ServiceProcess.h>
#include <test_support/Files.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QUrl>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

namespace plumora::testing_support {

/// Runs the event loop until `done` holds; fails the test after the time-out.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 30'000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            ADD_FAILURE() << "timed out";
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

/// An httplib client for an address such as "http://127.0.0.1:8123/...".
inline std::unique_ptr<httplib::Client> clientFor(const QUrl& url)
{
    return std::make_unique<httplib::Client>(url.host().toStdString(), url.port());
}

inline std::string pathAndQuery(const QUrl& url)
{
    return url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded).toStdString();
}

} // namespace plumora::testing_support
