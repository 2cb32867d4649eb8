/*
 * Tests how contexts are handed out, reused and destroyed, and checks that the shader sources
 * build. The runtime is one shared instance, so its counts carry over between tests in the same
 * process. The shader test takes the stored base64 sources through decoding, compiling, linking
 * and disposal under one live context.
 */
#include "graphics/OpenglRuntime.h"
#include "graphics/Shaders.h"

#include "base/Check.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <thread>

namespace vendrill {
namespace {

TEST(OpenglRuntime, HandsEachThreadItsOwnContextAndDeletesReleasedOnes)
{
    OpenglRuntime& runtime = OpenglRuntime::instance();
    ContextHandle first = nullptr, second = nullptr;
    {
        const OpenglContextWrapper mine(true, 64, 64);
        first = mine.context();
        std::thread other([&] {
            const OpenglContextWrapper theirs(true, 64, 64);
            second = theirs.context();
            // The main thread is waiting in join() with its own context still held, which makes
            // two.
            EXPECT_EQ(runtime.busyCount(), 2u);
        });
        other.join();
        EXPECT_NE(first, second);
        EXPECT_EQ(runtime.busyCount(), 1u);
    }
    EXPECT_EQ(runtime.busyCount(), 0u);
    // A lower bound, because contexts released by earlier tests may still be waiting too.
    EXPECT_GE(runtime.pendingDestructionCount(), 2u);

    // A pre-made context is handed out in place of a new one.
    OpenglRuntime::allocateRenderingContext(100, 100);
    EXPECT_EQ(runtime.preallocatedCount(), 1u);
    {
        // The pre-made context is used up even though the requested size differs from its 100 x
        // 100.
        const OpenglContextWrapper reused(true, 640, 480);
        EXPECT_EQ(runtime.preallocatedCount(), 0u);
    }

    EXPECT_EQ(OpenglRuntime::ensureDeinitialized(), 0);
    EXPECT_EQ(runtime.pendingDestructionCount(), 0u);
    EXPECT_EQ(OpenglRuntime::ensureDeinitialized(), 0) << "a second deinitialisation does nothing";
}

TEST(OpenglRuntime, RefusesAReleaseByAThreadThatHoldsNoContext)
{
    try {
        // A null handle on a thread without a context must end in a CheckFailure; returning
        // normally reaches FAIL.
        OpenglRuntime::releaseRenderingContext(nullptr);
        FAIL() << "the release went through";
    } catch (const CheckFailure& failure) {
        EXPECT_NE(std::string(failure.what()).find("releaseContext could not find window handle to release!"),
                  std::string::npos)
            << failure.what();
    }
}

TEST(OpenglRuntime, JudgesTheDriverByVersionPair)
{
    EXPECT_TRUE(isOpenGLVersionSuitable());
}

TEST(Shaders, EveryProgramBuildsAndBadSourceLeavesNothing)
{
    // Declared first so that it outlives every loader and shader made below.
    const OpenglContextWrapper context(true, 64, 64);
    const std::string modelFragment = decodeShaderFromBase64(get_file_modelshader_fragment_glsl());
    const std::pair<std::string, std::string> programs[] = {
        {get_file_modelshader_vertex_glsl(), get_file_modelshader_fragment_glsl()},
        {get_file_animatedmodelshader_vertex_glsl(), get_file_modelshader_fragment_glsl()},
        {get_file_skeletonmodelshader_vertex_glsl(), get_file_modelshader_fragment_glsl()},
        {get_file_backgroundshader_vertex_glsl(), get_file_backgroundshader_fragment_glsl()},
        {get_file_outlinemodelshader_vertex_glsl(), get_file_outlinemodelshader_fragment_glsl()},
    };
    for (const auto& [vertex, fragment] : programs) {
        ShaderLoader loader(decodeShaderFromBase64(vertex), decodeShaderFromBase64(fragment), "");
        EXPECT_NE(loader.getProgram(), 0u);
        loader.disposeOpenGLResources();
        // A zero program shows that the loader has let go of its objects.
        EXPECT_EQ(loader.getProgram(), 0u);
    }
    // The ramp shaders need a vertex stage that gives the world position; each compiles on its own.
    for (const std::string& ramp :
         {get_file_rampmodelshader_fragment_glsl(), get_file_rampandrecoloringmodelshader_fragment_glsl()}) {
        const uint32_t shader = loadShader(GL_FRAGMENT_SHADER, decodeShaderFromBase64(ramp), "ramp");
        EXPECT_NE(shader, 0u);
        glDeleteShader(shader);
    }

    const std::string vertex = decodeShaderFromBase64(get_file_modelshader_vertex_glsl());
    // Searching backwards from position 0 makes this a starts-with test, and it pins the CR LF
    // line ends of the model shaders; the background shader below must have none.
    EXPECT_EQ(vertex.rfind("uniform mat4 modelViewProjectionMat;\r\n", 0), 0u);
    EXPECT_EQ(decodeShaderFromBase64(get_file_backgroundshader_vertex_glsl()).find('\r'), std::string::npos);

    try {
        // The vertex stage is valid, so the failure comes after one shader already exists and
        // exercises the constructor's cleanup path.
        ShaderLoader broken(vertex, "void main() { this is not glsl }", "");
        FAIL() << "a broken shader compiled";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to compile shader");
    }
    // Deleting a null loader must simply return.
    deleteShaderLoader(nullptr);
}

} // namespace
} // namespace vendrill
