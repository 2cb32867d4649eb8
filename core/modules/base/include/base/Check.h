#pragma once

// Logging (`LOG(INFO)`, `LOG(WARNING)`, `LOG(ERROR)`) and checks. Include this, never glog itself.
//
// glog ends the process when a check fails. Here `CHECK`, its comparison forms and `LOG(FATAL)` log the same text at
// error level and then throw `CheckFailure`, so none of them may stand in a destructor.

#include <glog/logging.h>

#include <exception>
#include <sstream>
#include <string>

namespace vendrill {

/// Neither a runtime error nor a logic error: the exported interface reports the three kinds apart.
class CheckFailure : public std::exception {
public:
    explicit CheckFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

[[noreturn]] void failWithException(std::string message);

namespace detail {

/// Collects the text that is streamed after a failed check.
class FailureText {
public:
    [[gnu::cold]] FailureText();
    /// Starts with the text of a failed comparison, which it takes over from glog.
    [[gnu::cold]] explicit FailureText(std::string* comparison);
    ~FailureText();
    std::ostream& stream() { return stream_; }

private:
    std::ostringstream stream_;
};

/// `&` binds more loosely than `<<`, so it sees the whole text.
struct Failure {
    Failure(const char* sourceFile, int sourceLine) : file(sourceFile), line(sourceLine) {}
    const char* file;
    int line;
    [[noreturn, gnu::cold]] void operator&(std::ostream& text) const;
};

} // namespace detail
} // namespace vendrill

#define VENDRILL_FAILURE(...)                                                                                          \
    ::vendrill::detail::Failure(__FILE__, __LINE__) & ::vendrill::detail::FailureText(__VA_ARGS__).stream()

#undef COMPACT_GOOGLE_LOG_FATAL
#define COMPACT_GOOGLE_LOG_FATAL ::vendrill::detail::Failure(__FILE__, __LINE__) & ::vendrill::detail::FailureText()

#undef CHECK
#define CHECK(condition)                                                                                               \
    while (__builtin_expect(!(condition), 0))                                                                          \
    VENDRILL_FAILURE() << "Check failed: " #condition " "

#undef CHECK_OP
#define CHECK_OP(name, op, a, b)                                                                                       \
    while (std::string* failedComparison = ::google::Check##name##Impl(                                                \
               ::google::GetReferenceableValue(a), ::google::GetReferenceableValue(b), #a " " #op " " #b))             \
    VENDRILL_FAILURE(failedComparison)

// These would still end the process.
#undef CHECK_NOTNULL
#undef PCHECK
#undef LOG_IF
