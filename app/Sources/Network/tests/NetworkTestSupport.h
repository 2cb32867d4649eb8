#pragma once

#include <account_service/ServiceProcess.h>
#include <test_support/Files.h>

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
    {
        server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            const std::lock_guard lock(mutex_);
            seen_.push_back(
                {request.path, request.get_header_value("Authorization"), request.get_header_value("User-Agent")});
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.set_keep_alive_max_count(1); // so that stopping never waits for an idle connection
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            ended_ = true;
        });
        // A stop before the loop runs is lost, and the loop would then never end: wait until it runs.
        while (!server_.is_running() && !ended_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~RecordingServer()
    {
        server_.stop();
        thread_.join();
    }

    httplib::Server& routes() { return server_; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::vector<Seen> seen() const
    {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::atomic<bool> ended_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

} // namespace plumora::testing_support
