#pragma once

// The process-wide text of the latest failure of an exported function, and the boundary that every exported
// function which can fail wraps around its body.

#include <string>
#include <type_traits>

namespace vendrill {

/// Replaces the text; the latest writer wins.
void setLibraryError(const std::string& text);
/// A copy of the text, empty before the first failure. Reading does not clear it.
std::string getLibraryError();

/// For a `catch (...)` block of an exported function: logs the exception that is being handled with the function's
/// name, stores "Error occurred in native library. Error code: <code>" as the last error and returns the code:
/// -1 for a logic error, -2 for a runtime error, -3 for any other standard exception (a failed check among them) and
/// -42 for anything else.
int reportExportFailure(const char* functionName) noexcept;

/// Runs the body of the exported function `functionName`; an exception becomes `onFailure` and a last error.
template <typename Result, typename Body>
Result callExportedOr(const char* functionName, Result onFailure, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        reportExportFailure(functionName);
        return onFailure;
    }
}

/// The same for a body that gives a result code (or nothing, which counts as 0): an exception becomes its code.
template <typename Body>
int callExported(const char* functionName, Body&& body) noexcept
{
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
            body();
            return 0;
        } else {
            return body();
        }
    } catch (...) {
        return reportExportFailure(functionName);
    }
}

} // namespace vendrill
