/*
 * Holds one error text for the whole process behind a mutex, and translates the exception being
 * handled into a log entry, that text and a negative code. reportExportFailure has to be called
 * from inside a catch block, because it rethrows the current exception to find its type.
 */
#include "base/LibraryError.h"

#include "base/Check.h"

#include <mutex>
#include <stdexcept>

namespace vendrill {
namespace {

struct LibraryError {
    std::mutex mutex;
    std::string text;
};

LibraryError& libraryError()
{
    static LibraryError error;
    return error;
}

} // namespace

void setLibraryError(const std::string& text)
{
    LibraryError& error = libraryError();
    std::string copy = text;
    // Copying before the lock and swapping under it keeps allocation, and the release of the old
    // text, outside the locked section.
    const std::scoped_lock lock(error.mutex);
    error.text.swap(copy);
}

std::string getLibraryError()
{
    LibraryError& error = libraryError();
    const std::scoped_lock lock(error.mutex);
    return error.text;
}

int reportExportFailure(const char* functionName) noexcept
{
    int code = 0;
    try {
        // The derived types are caught before std::exception: std::out_of_range gives -1,
        // std::bad_alloc -3, a thrown int -42.
        throw;
    } catch (const std::logic_error& e) {
        LOG(ERROR) << "Logic error in " << functionName << ": " << e.what();
        code = -1;
    } catch (const std::runtime_error& e) {
        LOG(ERROR) << "Runtime error in " << functionName << ": " << e.what();
        code = -2;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception in " << functionName << ": " << e.what();
        code = -3;
    } catch (...) {
        LOG(ERROR) << "Unknown exception in " << functionName;
        code = -42;
    }
    // A caller that sees the code may look for the reason at once; glog would hold it back for a while.
    google::FlushLogFiles(google::GLOG_INFO);
    setLibraryError("Error occurred in native library. Error code: " + std::to_string(code));
    return code;
}

} // namespace vendrill
