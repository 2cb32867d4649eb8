#pragma once

// Bytes that travel beside a message: a memory file. Ours are sealed before they leave, so that nobody can change or
// shrink them; a peer's are read with pread, since a mapping of a file that the peer shrinks faults (SIGBUS).

#include "ipc/Fd.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace plumora::ipc {

/// A new memory file holding `bytes`, sealed against every change. Throws `std::system_error`.
UniqueFd sealedMemory(std::span<const std::uint8_t> bytes, const char* name = "plumora");

/// A writable memory file of `size` bytes that the caller fills through `map()`, then seals.
class MemoryFileWriter {
public:
    MemoryFileWriter(size_t size, const char* name);
    ~MemoryFileWriter();
    MemoryFileWriter(const MemoryFileWriter&) = delete;
    MemoryFileWriter& operator=(const MemoryFileWriter&) = delete;

    std::span<std::uint8_t> bytes() { return {data_, size_}; }
    /// Unmaps, seals and hands over the file.
    UniqueFd seal();

private:
    UniqueFd fd_;
    std::uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

/// A memory file of `size` bytes whose pages are already allocated, so that filling it costs only the copy.
UniqueFd blankMemory(size_t size, const char* name = "plumora");

/// Copies the first `size` bytes of a peer's memory file into `blank` (from `blankMemory`) and seals it. The copy
/// stays in the kernel and never maps the peer's file. None when the peer's file holds fewer bytes.
std::optional<UniqueFd> sealedCopy(int source, size_t size, UniqueFd blank);

/// Reads exactly `size` bytes from the start of a peer's memory file into `destination`; false when the file is
/// shorter or cannot be read.
bool readMemory(int fd, std::span<std::uint8_t> destination);

/// The first `size` bytes of a peer's memory file, or none when it holds fewer or `size` exceeds `cap`.
std::optional<std::vector<std::uint8_t>> readMemory(int fd, size_t size, size_t cap);

/// A read-only view of a memory file that is sealed against shrinking, so the mapping cannot fault. Throws
/// `std::system_error` (EPERM) for a file without that seal or shorter than `size`.
class SealedView {
public:
    SealedView(int fd, size_t size);
    ~SealedView();
    SealedView(const SealedView&) = delete;
    SealedView& operator=(const SealedView&) = delete;

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    const std::uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace plumora::ipc
