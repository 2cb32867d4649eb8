/*
 * Creates OpenGL contexts without a window system and keeps account of which thread uses which. A
 * context moves from the idle list to the busy map when a thread acquires it, and on release to a
 * set of contexts awaiting deletion, not back to the idle list. `OpenglContextWrapper` ties this
 * to a scope: its constructor acquires a context and makes it current, its destructor undoes both
 * on the same thread. Methods call one another while holding `mutex_`, so it has to be a mutex
 * that its owner can lock again.
 */
#include "graphics/OpenglRuntime.h"

#include "base/Check.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <exception>
#include <sstream>

namespace vendrill {
namespace {

/// The one display-less EGL display of the process, opened on first use.
EGLDisplay surfacelessDisplay()
{
    // A static local is initialised once even when several threads arrive together, so they all
    // share one opened display.
    static const EGLDisplay display = [] {
        const EGLDisplay opened = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (opened == EGL_NO_DISPLAY || !eglInitialize(opened, nullptr, nullptr))
            LOG(FATAL) << "eglGetPlatformDisplay failure";
        return opened;
    }();
    return display;
}

/// An OpenGL 3.3 core context on the display-less EGL platform.
class EglOpenglContext final : public OpenglContext {
public:
    EglOpenglContext()
    {
        // A list of name and value pairs that EGL reads up to `EGL_NONE`; the terminator has to
        // stay last.
        const EGLint attributes[] = {
            EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        display_ = surfacelessDisplay();
        // The client API is a per-thread choice, so each creating thread makes it.
        if (!eglBindAPI(EGL_OPENGL_API))
            LOG(FATAL) << "eglBindAPI failure";
        // Created without a framebuffer configuration, which is possible because the context is
        // not meant for a window or pixel surface.
        context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (context_ == EGL_NO_CONTEXT)
            LOG(FATAL) << "eglCreateContext failure: " << std::hex << eglGetError();
    }

    // Makes the context current on the calling thread with no surface attached. There is no
    // default framebuffer to draw into, so rendering needs a framebuffer object. The flag has no
    // effect here.
    bool Initialize(bool) override
    {
        if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
            LOG(FATAL) << "eglMakeCurrent failure";
        return true;
    }

    // May be called repeatedly: after the first time `context_` is `EGL_NO_CONTEXT` and it returns
    // at once.
    void Deinitialize() override
    {
        if (context_ == EGL_NO_CONTEXT)
            return;
        // The context is detached first, because EGL puts off the destruction of a context that is
        // still current on a thread.
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display_, context_);
        context_ = EGL_NO_CONTEXT;
        if (VLOG_IS_ON(1))
            LOG(INFO) << "eglDestroyContext success";
    }

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
};

} // namespace

// The caller owns the returned object. The size arguments are not used, since a context without a
// surface has no size.
OpenglContext* OpenglContext::CreateContext(int, int)
{
    if (VLOG_IS_ON(1))
        LOG(INFO) << "static vendrill::OpenglContext *vendrill::OpenglContext::CreateContext(int, int)";
    return new EglOpenglContext();
}

// The single runtime, built on first use and destroyed at process exit, when its destructor
// deletes the contexts still kept.
OpenglRuntime& OpenglRuntime::instance()
{
    static OpenglRuntime runtime;
    return runtime;
}

OpenglRuntime::~OpenglRuntime()
{
    // An exception leaving a destructor would end the process, so it is logged instead.
    try {
        deinitialize();
    } catch (const std::exception& error) {
        LOG(ERROR) << error.what();
    }
}

int OpenglRuntime::ensureInitialized()
{
    return instance().initialize();
}
int OpenglRuntime::ensureDeinitialized()
{
    return instance().deinitialize();
}

// Adds an idle context in advance, so that a later acquire can take it without creating one.
int OpenglRuntime::allocateRenderingContext(int width, int height)
{
    ensureInitialized();
    return instance().allocateContext(width, height);
}

ContextHandle OpenglRuntime::acquireRenderingContextForThisThread(int width, int height)
{
    ensureInitialized();
    return instance().acquireContextForThread(std::this_thread::get_id(), width, height);
}

// Uses the id of the calling thread, so it has to be called on the thread that acquired the
// context.
int OpenglRuntime::releaseRenderingContext(ContextHandle context)
{
    ensureInitialized();
    return instance().releaseContext(std::this_thread::get_id(), context);
}

int OpenglRuntime::cleanupUnusedResources()
{
    ensureInitialized();
    return instance().cleanupResources();
}

// Just marks the runtime as in use and may be repeated at no cost, which is why the static entry
// points call it each time. Contexts are created on demand.
int OpenglRuntime::initialize()
{
    const std::lock_guard lock(mutex_);
    if (VLOG_IS_ON(1))
        LOG(INFO) << "int vendrill::OpenglRuntime::initialize()";
    initialized_ = true;
    return 0;
}

int OpenglRuntime::deinitialize()
{
    const std::lock_guard lock(mutex_);
    if (!initialized_)
        return 0;
    // A busy context may still be current on its thread, so the runtime does not close down until
    // each one has been released.
    CHECK(busyContextsByThread_.empty()) << "there should not be any unreleased contexts!";
    // Idle contexts join those awaiting deletion, so one call to `cleanupResources` deals with
    // both. The list is emptied before that, and no pointer to a deleted context stays in it.
    contextsToDestroy_.insert(preallocatedContexts_.begin(), preallocatedContexts_.end());
    preallocatedContexts_.clear();
    cleanupResources();
    initialized_ = false;
    return 0;
}

int OpenglRuntime::allocateContext(int width, int height)
{
    const std::lock_guard lock(mutex_);
    LOG(INFO) << "int vendrill::OpenglRuntime::allocateContext(int, int)";
    std::unique_ptr<OpenglContext> context(OpenglContext::CreateContext(width, height));
    // The smart pointer lets go after the list has taken the pointer: if `push_back` throws, the
    // context is still deleted.
    preallocatedContexts_.push_back(context.get());
    static_cast<void>(context.release()); // the list owns it now
    return 0;
}

// Takes an idle context or, if there is none, creates one, and books it to the thread. The size
// matters for a new context at most; an idle one is handed out whatever size is asked for.
ContextHandle OpenglRuntime::acquireContextForThread(std::thread::id thread, int width, int height)
{
    const std::lock_guard lock(mutex_);
    if (!preallocatedContexts_.empty())
        LOG(INFO) << "acquireContextForThread"
                  << " reusing available context, resolution provided is ignored!";
    else
        allocateRenderingContext(width, height);
    CHECK(!preallocatedContexts_.empty()) << "Could not find available context!";
    // A context created just above was appended, so the back of the list is right in both cases.
    const ContextHandle context = preallocatedContexts_.back();
    preallocatedContexts_.pop_back();
    // The map has one entry per thread id, and `releaseContext` looks for this entry to see that
    // the thread holds a context.
    busyContextsByThread_[thread] = context;
    return context;
}

// Checks that the caller is the thread named and that it holds a context, then hands the context
// over for deletion. The object stays alive until `cleanupResources` or `deinitialize` runs.
int OpenglRuntime::releaseContext(std::thread::id thread, ContextHandle context)
{
    const std::lock_guard lock(mutex_);
    std::ostringstream id;
    id << thread;
    LOG(INFO) << "int vendrill::OpenglRuntime::releaseContext(std::thread::id, vendrill::ContextHandle)"
              << " releasing context"
              << " tid: " << id.str();
    if (thread != std::this_thread::get_id())
        LOG(FATAL) << "Context acquired from one thread, and release from another! This is bad!";
    if (busyContextsByThread_.find(thread) == busyContextsByThread_.end())
        LOG(FATAL) << "releaseContext"
                   << " could not find window handle to release!";
    scheduleContextForDestruction(thread, context);
    return 0;
}

void OpenglRuntime::scheduleContextForDestruction(std::thread::id thread, ContextHandle context)
{
    const std::lock_guard lock(mutex_);
    // Removes the context from every place that could hand it out before it enters the deletion
    // set, so it cannot be acquired and deleted at once.
    std::erase(preallocatedContexts_, context);
    busyContextsByThread_.erase(thread);
    contextsToDestroy_.insert(context);
    LOG(INFO) << "void vendrill::OpenglRuntime::scheduleContextForDestruction(std::thread::id, vendrill::ContextHandle)"
              << " " << preallocatedContexts_.size() << " " << busyContextsByThread_.size() << " "
              << contextsToDestroy_.size();
}

// Deletes the released contexts and empties the set under the same lock, so no other thread sees
// pointers to deleted objects.
int OpenglRuntime::cleanupResources()
{
    const std::lock_guard lock(mutex_);
    for (const ContextHandle context : contextsToDestroy_)
        delete context;
    contextsToDestroy_.clear();
    return 0;
}

// Like the two counts below, a snapshot taken under the lock; another thread may change the number
// right after the return.
size_t OpenglRuntime::preallocatedCount() const
{
    const std::lock_guard lock(mutex_);
    return preallocatedContexts_.size();
}

size_t OpenglRuntime::busyCount() const
{
    const std::lock_guard lock(mutex_);
    return busyContextsByThread_.size();
}

size_t OpenglRuntime::pendingDestructionCount() const
{
    const std::lock_guard lock(mutex_);
    return contextsToDestroy_.size();
}

// On return the context is current on the constructing thread, and OpenGL calls made there go to
// it for as long as the wrapper lives.
OpenglContextWrapper::OpenglContextWrapper(bool flag, int width, int height)
{
    if (VLOG_IS_ON(1))
        LOG(INFO) << "vendrill::OpenglContextWrapper::OpenglContextWrapper(bool, int, int)";
    context_ = OpenglRuntime::acquireRenderingContextForThisThread(width, height);
    if (context_ == nullptr)
        LOG(FATAL) << "Context is null!";
    context_->Initialize(flag);
}

OpenglContextWrapper::~OpenglContextWrapper()
{
    if (VLOG_IS_ON(1))
        LOG(INFO) << "vendrill::OpenglContextWrapper::~OpenglContextWrapper()";
    // Detached and destroyed while this thread still owns it; after the release another thread may
    // delete the object.
    context_->Deinitialize();
    try {
        if (OpenglRuntime::releaseRenderingContext(context_) != 0)
            LOG(ERROR) << "Check failed: OpenglRuntime::releaseRenderingContext(context) == 0";
    } catch (const std::exception& error) {
        LOG(ERROR) << error.what();
    }
}

std::unique_ptr<OpenglContextWrapper> OpenglContextWrapper::create(bool flag, int width, int height)
{
    return std::make_unique<OpenglContextWrapper>(flag, width, height);
}

// Opens a temporary context to ask the driver for its version, and answers false when that throws.
// On return the wrapper's context is gone and none is current on this thread.
bool isOpenGLVersionSuitable()
{
    try {
        const OpenglContextWrapper wrapper(true, 640, 480);
        // Starting from zero, a query that writes nothing gives 0.0, which counts as unsuitable.
        GLint major = 0, minor = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        LOG(INFO) << "Detected OpenGL version: " << major << "." << minor;
        // Versions compare as pairs: 4.0 to 4.2 are later than 3.3.
        const bool suitable = major > 3 || (major == 3 && minor >= 3);
        if (!suitable)
            LOG(ERROR) << "OpenGL version is not appropriate: " << major << "." << minor;
        return suitable;
    } catch (const std::exception& error) {
        LOG(ERROR) << "Exception during OpenGL version obtaining: " << error.what();
    } catch (...) {
        LOG(ERROR) << "Exception during OpenGL version obtaining";
    }
    return false;
}

} // namespace vendrill
