/*
 * Makes memory files that are handed to other processes as descriptors, and reads those received.
 * A file is filled through a mapping or by a copy between descriptors and then sealed, after which
 * neither its bytes nor its size can change. A receiver copies the content out with readMemory or
 * maps it with SealedView, which insists that the file cannot shrink.
 */
#include "ipc/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace plumora::ipc {
namespace {

// F_SEAL_SEAL closes the set itself: no seal can be added afterwards.
constexpr int allSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

[[noreturn]] void raise(int error, const char* what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Sealing has to be allowed when the file is made; a memory file made without it refuses seals
// later.
UniqueFd newMemoryFile(size_t size, const char* name)
{
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd)
        raise(errno, "Cannot make a memory file");
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        raise(errno, "Cannot size a memory file");
    return fd;
}

} // namespace

UniqueFd sealedMemory(std::span<const std::uint8_t> bytes, const char* name)
{
    MemoryFileWriter writer(bytes.size(), name);
    if (!bytes.empty())
        std::memcpy(writer.bytes().data(), bytes.data(), bytes.size());
    return writer.seal();
}

MemoryFileWriter::MemoryFileWriter(size_t size, const char* name) : fd_(newMemoryFile(size, name)), size_(size)
{
    // mmap refuses a length of zero, so an empty file has no mapping and `data_` stays null.
    if (size == 0)
        return;
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (mapping == MAP_FAILED)
        raise(errno, "Cannot map a memory file");
    data_ = static_cast<std::uint8_t*>(mapping);
}

MemoryFileWriter::~MemoryFileWriter()
{
    if (data_)
        ::munmap(data_, size_);
}

UniqueFd MemoryFileWriter::seal()
{
    // The pointer is cleared as it is unmapped, so the destructor does not unmap it again.
    if (data_)
        ::munmap(std::exchange(data_, nullptr), size_);
    // A writable shared mapping would keep F_SEAL_WRITE from being set; there is none left.
    if (::fcntl(fd_.get(), F_ADD_SEALS, allSeals) != 0)
        raise(errno, "Cannot seal a memory file");
    // The descriptor goes to the caller, so a writer can be sealed once.
    return std::move(fd_);
}

UniqueFd blankMemory(size_t size, const char* name)
{
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd)
        raise(errno, "Cannot make a memory file");
    // fallocate reserves the memory now instead of at the first write. Where that fails, setting
    // the size alone will do. Zero is left out because fallocate refuses it.
    if (size > 0 && ::fallocate(fd.get(), 0, 0, static_cast<off_t>(size)) != 0 &&
        ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        raise(errno, "Cannot size a memory file");
    return fd;
}

// Returns none when the source ends before `size` bytes; a failure to seal throws.
std::optional<UniqueFd> sealedCopy(int source, size_t size, UniqueFd blank)
{
    loff_t from = 0, to = 0;
    while (static_cast<size_t>(from) < size) {
        // The kernel advances both offsets: of 10000 bytes, a first copy of 4096 leaves 5904 to
        // ask for.
        const ssize_t copied = ::copy_file_range(source, &from, blank.get(), &to, size - static_cast<size_t>(from), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) && from == 0) {
            // A kernel that cannot copy between these files: through our memory instead.
            std::vector<std::uint8_t> bytes(size);
            if (!readMemory(source, bytes) ||
                ::pwrite(blank.get(), bytes.data(), size, 0) != static_cast<ssize_t>(size))
                return std::nullopt;
            break;
        }
        if (copied <= 0)
            return std::nullopt;
    }
    if (::fcntl(blank.get(), F_ADD_SEALS, allSeals) != 0)
        raise(errno, "Cannot seal a memory file");
    return blank;
}

// Fills the whole destination or returns false, perhaps with part of it written: 10 bytes wanted
// from a file of 6 reads 6, then 0, and fails.
bool readMemory(int fd, std::span<std::uint8_t> destination)
{
    size_t done = 0;
    while (done < destination.size()) {
        const ssize_t count =
            ::pread(fd, destination.data() + done, destination.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> readMemory(int fd, size_t size, size_t cap)
{
    // Checked before the allocation, so a huge stated size costs no memory.
    if (size > cap)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(size);
    if (!readMemory(fd, bytes))
        return std::nullopt;
    return bytes;
}

SealedView::SealedView(int fd, size_t size) : size_(size)
{
    // Reading a mapping beyond the end of a file that was cut short raises SIGBUS. The seal is
    // checked before the size, as only then is the size known not to fall afterwards.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat status {};
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(fd, &status) != 0 ||
        static_cast<size_t>(status.st_size) < size)
        raise(EPERM, "A memory file that may shrink cannot be mapped");
    if (size == 0)
        return;
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED)
        raise(errno, "Cannot map a memory file");
    data_ = static_cast<const std::uint8_t*>(mapping);
}

SealedView::~SealedView()
{
    if (data_)
        ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

} // namespace plumora::ipc
