/*
 * Starts a program directly, without a shell, waits for it to end and can collect its standard
 * output through a pipe. The order is pipe, spawn, close the parent's write end, read to the end,
 * then wait. Small owner classes release the descriptors and spawn actions when an exception
 * leaves early.
 */
#include "base/Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace vendrill {
namespace {

/// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return descriptor_; }
    // Closes the descriptor held so far before taking the new one; -1 means that nothing is held.
    void reset(int descriptor = -1)
    {
        if (descriptor_ >= 0)
            close(descriptor_);
        descriptor_ = descriptor;
    }

private:
    int descriptor_ = -1;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

int waitFor(pid_t child)
{
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR just tries again.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "Cannot wait for a child process");
    return status;
}

} // namespace

int runProgram(const std::vector<std::string>& arguments, std::string* output)
{
    if (arguments.empty())
        throw std::invalid_argument("runProgram needs the program's name");
    std::vector<char*> argv;
    // The pointers borrow the caller's strings, which must stay unchanged until the spawn returns.
    // The list has to end with a null pointer.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnActions actions;
    Descriptor readEnd, writeEnd;
    if (output) {
        std::array<int, 2> ends{};
        // O_CLOEXEC closes both original ends in the new program; the copy made by dup2 as its
        // standard output stays open.
        if (pipe2(ends.data(), O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "Cannot open a pipe");
        readEnd.reset(ends[0]);
        writeEnd.reset(ends[1]);
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    }

    pid_t child = 0;
    if (const int error = posix_spawnp(&child, argv[0], actions.get(), nullptr, argv.data(), environ))
        throw std::system_error(error, std::generic_category(), "Cannot run " + arguments.front());
    // While the parent still held a write end, the read loop below would never see the end of the
    // output.
    writeEnd.reset();

    if (output) {
        output->clear();
        std::array<char, 4096> block;
        for (;;) {
            const ssize_t count = read(readEnd.get(), block.data(), block.size());
            if (count > 0)
                output->append(block.data(), static_cast<size_t>(count));
            else if (count == 0 || errno != EINTR)
                break;
        }
        readEnd.reset();
    }
    // Waiting comes after reading, since a child blocked on a full pipe would never exit. The
    // result is the raw wait status, not the bare exit code.
    return waitFor(child);
}

} // namespace vendrill
