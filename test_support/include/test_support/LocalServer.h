#pragma once
// An HTTP server for tests on a free loopback port. Header only: its users bring cpp-httplib.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace test_support {

/// Answers on a thread of its own from construction to destruction. `setUp` adds what must be in place before the
/// first request can arrive.
class LocalServer {
public:
    explicit LocalServer(const std::function<void(httplib::Server&)>& setUp = {})
    {
        if (setUp)
            setUp(server_);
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

    ~LocalServer()
    {
        server_.stop();
        thread_.join();
    }

    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    httplib::Server& routes() { return server_; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

} // namespace test_support
