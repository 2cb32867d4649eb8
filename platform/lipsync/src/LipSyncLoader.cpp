/*
 * Loads the lip sync library at run time and forwards calls to it through function pointers looked
 * up by name. The first initialize opens the library, and the other calls report an invalid
 * context until that has worked. One mutex is held through every forwarded call, so calls through
 * one loader run one after another and the library cannot be unloaded in the middle of one. After
 * shutdown, another initialize opens it again.
 */
#include "lipsync/LipSyncLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace plumora::lipsync {

// Stores the path without touching the file, so a wrong path shows up as a result of initialize
// and not here.
LipSyncLoader::LipSyncLoader(std::string libraryPath) : path_(std::move(libraryPath)) {}

LipSyncLoader::~LipSyncLoader()
{
    std::lock_guard guard(lock_);
    closeLocked();
}

std::string LipSyncLoader::besideExecutable()
{
    std::error_code error;
    // On Linux this link names the running program, so the result does not depend on the working
    // directory. If it cannot be read, the plain library name is returned.
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return libraryName;
    return (program.parent_path() / libraryName).string();
}

// The caller must hold the lock. Opening an already loaded library succeeds at once.
int LipSyncLoader::openLocked()
{
    if (handle_)
        return ovrLipSyncSuccess;
    // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
    // library's symbols out of the lookups of libraries loaded afterwards.
    void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "[LipSync] Cannot load %s: %s\n", path_.c_str(), dlerror());
        return ovrLipSyncError_CannotLoadLibrary;
    }
    EntryPoints entry;
    entry.initialize = reinterpret_cast<decltype(entry.initialize)>(dlsym(handle, "ovrLipSync_Initialize"));
    entry.shutdown = reinterpret_cast<decltype(entry.shutdown)>(dlsym(handle, "ovrLipSync_Shutdown"));
    entry.createContextEx =
        reinterpret_cast<decltype(entry.createContextEx)>(dlsym(handle, "ovrLipSync_CreateContextEx"));
    entry.destroyContext = reinterpret_cast<decltype(entry.destroyContext)>(dlsym(handle, "ovrLipSync_DestroyContext"));
    entry.processFrameEx = reinterpret_cast<decltype(entry.processFrameEx)>(dlsym(handle, "ovrLipSync_ProcessFrameEx"));
    if (!entry.initialize || !entry.shutdown || !entry.createContextEx || !entry.destroyContext ||
        !entry.processFrameEx) {
        std::fprintf(stderr, "[LipSync] %s lacks an entry point\n", path_.c_str());
        dlclose(handle);
        return ovrLipSyncError_Unknown;
    }
    // Stored only once all five entry points are found, so a non-null handle means that every
    // pointer can be called.
    handle_ = handle;
    entry_ = entry;
    return ovrLipSyncSuccess;
}

void LipSyncLoader::closeLocked()
{
    if (!handle_)
        return;
    // Shutdown has to run while the library's code is still mapped, hence before dlclose.
    entry_.shutdown();
    dlclose(handle_);
    handle_ = nullptr;
    entry_ = {};
}

int LipSyncLoader::initialize(int sampleRate, int bufferSize)
{
    std::lock_guard guard(lock_);
    if (int result = openLocked(); result != ovrLipSyncSuccess)
        return result;
    // If the library rejects these arguments it stays loaded, and contexts from an earlier
    // initialize keep working.
    return entry_.initialize(sampleRate, bufferSize);
}

int LipSyncLoader::createContextEx(ovrLipSyncContext* context, ovrLipSyncContextProvider provider, int sampleRate,
                                   bool enableAcceleration)
{
    std::lock_guard guard(lock_);
    if (!handle_)
        return ovrLipSyncError_InvalidContext;
    return entry_.createContextEx(context, provider, sampleRate, enableAcceleration);
}

int LipSyncLoader::processFrameEx(ovrLipSyncContext context, const void* audioBuffer, int sampleCount,
                                  ovrLipSyncAudioDataType dataType, ovrLipSyncFrame* frame)
{
    std::lock_guard guard(lock_);
    if (!handle_)
        return ovrLipSyncError_InvalidContext;
    return entry_.processFrameEx(context, audioBuffer, sampleCount, dataType, frame);
}

int LipSyncLoader::destroyContext(ovrLipSyncContext context)
{
    std::lock_guard guard(lock_);
    if (!handle_)
        return ovrLipSyncError_InvalidContext;
    return entry_.destroyContext(context);
}

void LipSyncLoader::shutdown()
{
    std::lock_guard guard(lock_);
    closeLocked();
}

} // namespace plumora::lipsync
