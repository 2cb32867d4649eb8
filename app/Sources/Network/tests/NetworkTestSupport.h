#pragma once

#include <account_service/ServiceProcess.h>
#include <test_support/Files.h>
#include <test_support/LocalServer.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QUrl>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

/// An HTTP server on a free loopback port that records the requests it was sent (before their bodies arrive).
class RecordingServer {
public:
    struct Seen {
        std::string path;
        std::string authorization;
        std::string userAgent;
    };

    RecordingServer()
        : server_([this](httplib::Server& server) {
              server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
                  const std::lock_guard lock(mutex_);
                  seen_.push_back({request.path, request.get_header_value("Authorization"),
                                   request.get_header_value("User-Agent")});
                  return httplib::Server::HandlerResponse::Unhandled;
              });
          })
    {}

    httplib::Server& routes() { return server_.routes(); }
    std::string address() const { return server_.address(); }
    std::vector<Seen> seen() const
    {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    test_support::LocalServer server_; // last, so that it stops before what its handler records into goes
};

} // namespace plumora::testing_support
