#pragma once

#include "base/Check.h"

#include <mutex>
#include <string>

/// Collects the log lines written while it lives, one per line of `text()`.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
              size_t length) override
    {
        const std::lock_guard lock(mutex_);
        text_.append(message, length) += '\n';
    }

    std::string text() const
    {
        const std::lock_guard lock(mutex_);
        return text_;
    }

    size_t count(const std::string& part) const
    {
        const std::string all = text();
        size_t found = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1))
            ++found;
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};
