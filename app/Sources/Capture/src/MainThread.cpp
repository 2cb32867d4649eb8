#include "capture/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <cmath>
#include <vector>

namespace plumora::capture {

bool isMainThread()
{
    auto* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

namespace {

/// Work on its way to another thread. Qt's event queue and thread pool order the sender's writes before the
/// receiver's reads, but with locks that a race detector cannot see in an uninstrumented Qt, and Qt may destroy what
/// it carried on either thread. So the work waits here, under a mutex of ours, and each event or pool job that Qt
/// carries, which holds nothing, takes the oldest. The queues are never destroyed: work still waiting at exit is
/// dropped, not run.
struct WaitingWork {
    std::mutex lock;
    std::deque<std::function<void()>> waiting;

    void runOldest()
    {
        std::function<void()> next;
        {
            std::lock_guard guard(lock);
            if (waiting.empty())
                return;
            next = std::move(waiting.front());
            waiting.pop_front();
        }
        next();
    }
};

WaitingWork& mainWork()
{
    static auto* work = new WaitingWork;
    return *work;
}

WaitingWork& backgroundWork()
{
    static auto* work = new WaitingWork;
    return *work;
}

} // namespace

void runOnMain(std::function<void()> work)
{
    auto* application = QCoreApplication::instance();
    if (!application)
        return; // no event loop: nothing would ever run it
    // Queued and posted under one lock, so the events come in the order of the work they stand for.
    std::lock_guard guard(mainWork().lock);
    mainWork().waiting.push_back(std::move(work));
    QMetaObject::invokeMethod(
        application, [] { mainWork().runOldest(); }, Qt::QueuedConnection);
}

void runInBackground(std::function<void()> work)
{
    {
        std::lock_guard guard(backgroundWork().lock);
        backgroundWork().waiting.push_back(std::move(work));
    }
    QThreadPool::globalInstance()->start([] { backgroundWork().runOldest(); });
}

RepeatingTimer::RepeatingTimer(double intervalSeconds, std::function<void()> action) : timer_(new QTimer)
{
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(int(std::lround(intervalSeconds * 1000)));
    QObject::connect(timer_, &QTimer::timeout, std::move(action));
    timer_->start();
}

RepeatingTimer::~RepeatingTimer()
{
    invalidate();
}

void RepeatingTimer::invalidate()
{
    if (!timer_)
        return;
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work)
{
    {
        std::lock_guard guard(lock_);
        work_.push_back(std::move(work));
    }
    wake_.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work)
{
    if (std::this_thread::get_id() == thread_.get_id()) {
        work();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        work();
        std::lock_guard guard(doneLock);
        done = true;
        doneSignal.notify_all();
    });
    std::unique_lock guard(doneLock);
    doneSignal.wait(guard, [&] { return done; });
}

void SerialQueue::run()
{
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return ending_ || !work_.empty(); });
            if (work_.empty())
                return;
            next = std::move(work_.front());
            work_.pop_front();
        }
        next();
    }
}

NotificationCenter::Token::~Token()
{
    if (center_)
        center_->remove(id_);
}

NotificationCenter::Token& NotificationCenter::Token::operator=(Token&& other) noexcept
{
    if (this != &other) {
        if (center_)
            center_->remove(id_);
        center_ = other.center_;
        id_ = other.id_;
        other.center_ = nullptr;
    }
    return *this;
}

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Observer observer)
{
    std::lock_guard guard(lock_);
    long id = nextId_++;
    observers_.emplace(name, std::make_pair(id, std::make_shared<Observer>(std::move(observer))));
    return Token(this, id);
}

void NotificationCenter::post(const std::string& name, const std::string& object)
{
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard guard(lock_);
        auto [first, last] = observers_.equal_range(name);
        for (auto it = first; it != last; ++it)
            targets.push_back(it->second.second);
    }
    for (const auto& target : targets)
        (*target)(object);
}

void NotificationCenter::remove(long id)
{
    std::lock_guard guard(lock_);
    std::erase_if(observers_, [id](const auto& entry) { return entry.second.first == id; });
}

} // namespace plumora::capture
