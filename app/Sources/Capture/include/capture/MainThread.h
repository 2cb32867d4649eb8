#pragma once

// The application's main thread is the thread of the Qt event loop. Capture objects deliver there, as the
// platform's main queue did, and keep a serial queue of their own for slow work.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QTimer;

namespace plumora::capture {

bool isMainThread();
/// Queues `work` on the main thread's event loop; it runs after the caller's turn.
void runOnMain(std::function<void()> work);
/// Runs `work` on a thread of Qt's global pool, which waits for it at exit.
void runInBackground(std::function<void()> work);

/// A repeating timer on the main thread's event loop. `invalidate` (or destruction) stops it for good.
class RepeatingTimer {
public:
    RepeatingTimer(double intervalSeconds, std::function<void()> action);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void invalidate();
    bool isValid() const { return timer_ != nullptr; }

private:
    QTimer* timer_;
};

/// Runs blocks one after another on a thread of its own.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue(); ///< runs what is queued, then ends the thread
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    /// Runs `work` on the queue and waits for it; runs it at once when called from the queue itself.
    void sync(const std::function<void()>& work);
    const std::string& label() const { return label_; }

private:
    void run();

    std::string label_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool ending_ = false;
    std::thread thread_;
};

/// Named notifications with a text object, delivered on the poster's thread to every observer.
class NotificationCenter {
public:
    using Observer = std::function<void(const std::string& object)>;
    /// Removes the observer when it ends.
    class Token {
    public:
        Token() = default;
        Token(NotificationCenter* center, long id) : center_(center), id_(id) {}
        ~Token();
        Token(Token&& other) noexcept : center_(other.center_), id_(other.id_) { other.center_ = nullptr; }
        Token& operator=(Token&& other) noexcept;

    private:
        NotificationCenter* center_ = nullptr;
        long id_ = 0;
    };

    static NotificationCenter& defaultCenter();
    [[nodiscard]] Token addObserver(const std::string& name, Observer observer);
    void post(const std::string& name, const std::string& object);

private:
    void remove(long id);

    std::mutex lock_;
    long nextId_ = 1;
    std::multimap<std::string, std::pair<long, std::shared_ptr<Observer>>> observers_;
};

} // namespace plumora::capture
