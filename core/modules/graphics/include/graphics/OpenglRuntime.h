#pragma once

// OpenGL contexts for the preview renderers. The contexts have no window and no surface: a caller binds its own
// framebuffer. One runtime per process hands each thread that asks a context of its own and takes it back; released
// contexts are deleted by the next clean-up, never handed out again.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vendrill {

class OpenglContext {
public:
    virtual ~OpenglContext() = default;
    /// Makes the context current on the calling thread.
    virtual bool Initialize(bool flag) = 0;
    /// Releases the platform context; the object itself stays until it is deleted.
    virtual void Deinitialize() = 0;

    /// A new display-less context, owned by the caller. The size is not used: there is no drawable.
    static OpenglContext* CreateContext(int width, int height);
};

using ContextHandle = OpenglContext*;

class OpenglRuntime {
public:
    static OpenglRuntime& instance();

    static int ensureInitialized();
    static int ensureDeinitialized();
    static int allocateRenderingContext(int width, int height);
    static ContextHandle acquireRenderingContextForThisThread(int width, int height);
    static int releaseRenderingContext(ContextHandle context);
    static int cleanupUnusedResources();

    int initialize();
    /// Deletes every context; fails while a thread still holds one.
    int deinitialize();
    int allocateContext(int width, int height);
    ContextHandle acquireContextForThread(std::thread::id thread, int width, int height);
    int releaseContext(std::thread::id thread, ContextHandle context);
    void scheduleContextForDestruction(std::thread::id thread, ContextHandle context);
    int cleanupResources();

    size_t preallocatedCount() const;
    size_t busyCount() const;
    size_t pendingDestructionCount() const;

    OpenglRuntime(const OpenglRuntime&) = delete;
    OpenglRuntime& operator=(const OpenglRuntime&) = delete;

private:
    OpenglRuntime() = default;
    ~OpenglRuntime();

    bool initialized_ = false;
    mutable std::recursive_mutex mutex_;
    std::vector<ContextHandle> preallocatedContexts_;
    std::set<ContextHandle> contextsToDestroy_;
    std::map<std::thread::id, ContextHandle> busyContextsByThread_;
};

/// Holds a context of the runtime, current on the constructing thread, for the wrapper's lifetime. It must be
/// destroyed on the same thread.
class OpenglContextWrapper {
public:
    OpenglContextWrapper(bool flag, int width, int height);
    ~OpenglContextWrapper();
    OpenglContextWrapper(const OpenglContextWrapper&) = delete;
    OpenglContextWrapper& operator=(const OpenglContextWrapper&) = delete;

    static std::unique_ptr<OpenglContextWrapper> create(bool flag, int width, int height);

    ContextHandle context() const { return context_; }

private:
    ContextHandle context_ = nullptr;
};

/// True when the driver offers OpenGL 3.3 or later. Makes and releases a context of its own on the calling thread.
bool isOpenGLVersionSuitable();

} // namespace vendrill
