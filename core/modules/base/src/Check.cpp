#include "base/Check.h"

#include <memory>

namespace vendrill {

void failWithException(std::string message)
{
    throw CheckFailure(std::move(message));
}

namespace detail {

FailureText::FailureText() = default;

FailureText::FailureText(std::string* comparison)
{
    const std::unique_ptr<std::string> owned(comparison);
    stream_ << "Check failed: " << *owned << ' ';
}

FailureText::~FailureText() = default;

void Failure::operator&(std::ostream& text) const
{
    std::string message = static_cast<std::ostringstream&>(text).str();
    google::LogMessage(file, line, google::GLOG_ERROR).stream() << message;
    failWithException(std::move(message));
}

} // namespace detail
} // namespace vendrill
