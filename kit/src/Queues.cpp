/*
 * Carries tasks between threads. MainQueue keeps tasks until some thread calls runPending or
 * runUntil, or passes them straight to a poster when one is set; a SerialQueue runs its tasks in
 * order on its own worker thread. Both take a task out under the lock and run it after releasing
 * it, so a task may post or queue further ones. An exception that leaves such a task is logged and
 * the queue goes on.
 */
#include "kit/Queues.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace plumora::kit {
namespace {

struct MainState {
    std::mutex lock;
    std::condition_variable posted;
    std::deque<Task> tasks;
    MainQueue::Poster poster;
};

MainState& mainState()
{
    // Never destroyed: a queue's thread may still post while the process exits.
    static MainState& state = *new MainState;
    return state;
}

void runGuarded(const Task& task, const char* where)
{
    try {
        task();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: a task failed: %s\n", where, error.what());
    } catch (...) {
        std::fprintf(stderr, "%s: a task failed\n", where);
    }
}

} // namespace

void MainQueue::setPoster(Poster poster)
{
    MainState& state = mainState();
    const std::lock_guard<std::mutex> guard(state.lock);
    // Affects later posts only; tasks already waiting in `tasks` still need runPending.
    state.poster = std::move(poster);
}

void MainQueue::post(Task task)
{
    MainState& state = mainState();
    std::unique_lock<std::mutex> guard(state.lock);
    if (state.poster) {
        Poster poster = state.poster;
        // The poster runs without the lock, so it may itself call post or setPoster without a
        // deadlock.
        guard.unlock();
        poster(std::move(task));
        return;
    }
    state.tasks.push_back(std::move(task));
    state.posted.notify_all();
}

int MainQueue::runPending()
{
    MainState& state = mainState();
    int count = 0;
    for (;;) {
        Task task;
        {
            const std::lock_guard<std::mutex> guard(state.lock);
            if (state.tasks.empty())
                return count;
            task = std::move(state.tasks.front());
            state.tasks.pop_front();
        }
        runGuarded(task, "main queue");
        // Failed tasks count too, as do tasks posted while this loop runs.
        ++count;
    }
}

bool MainQueue::runUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    MainState& state = mainState();
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        runPending();
        if (done())
            return true;
        std::unique_lock<std::mutex> guard(state.lock);
        // A task posted since runPending returned makes the predicate true at once, so it is not
        // missed. At the deadline done() gets one last look.
        if (!state.posted.wait_until(guard, deadline, [&state] { return !state.tasks.empty(); }))
            return done();
    }
}

struct SerialQueue::State {
    std::string label;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Task> tasks;
    bool stopping = false;
    std::thread worker;

    void run()
    {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [this] { return stopping || !tasks.empty(); });
                // Stopping alone does not end the loop: tasks still queued are run first.
                if (tasks.empty())
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            runGuarded(task, label.c_str());
        }
    }
};

SerialQueue::SerialQueue(const char* label) : state_(std::make_unique<State>())
{
    state_->label = label;
}

SerialQueue::~SerialQueue()
{
    {
        const std::lock_guard<std::mutex> guard(state_->lock);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    if (state_->worker.joinable())
        state_->worker.join();
}

void SerialQueue::async(Task task)
{
    const std::lock_guard<std::mutex> guard(state_->lock);
    state_->tasks.push_back(std::move(task));
    // The thread starts with the first task. Its raw state pointer stays valid because the
    // destructor joins the worker before the state is freed.
    if (!state_->worker.joinable())
        state_->worker = std::thread([state = state_.get()] { state->run(); });
    state_->changed.notify_all();
}

SerialQueue& SerialQueue::jobs()
{
    static SerialQueue queue("com.vendrill.kit.jobs");
    return queue;
}

} // namespace plumora::kit
