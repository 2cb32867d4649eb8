// Uses the library as its callers do: loaded at run time, through its C functions only.

// It links nothing of the library, so that glog loads only with it.

#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <opencv2/core/types.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

using testing::Contains;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Each test opens the built shared library at run time, looks up symbols by name and uses them
// through pointer types spelled out at the lookup. LoadedLibrary holds the handle, and small
// helpers turn folders, log text and the last-error buffer into values to compare. The library
// stays mapped between tests in one process, so its log settings, started state and last error
// carry over. The first test therefore has to run before the others: it sets an environment
// variable that is read at load, and it expects an empty last error.
const std::string libraryPath = test_support::buildPath("lib/libtarnwick.so");

/// Stays mapped after the handle is closed, so that the leak checker still sees what the library keeps.
class LoadedLibrary {
public:
    // RTLD_NOW resolves every function the library needs at once, so a missing dependency fails
    // here and not in the middle of a test.
    LoadedLibrary() : handle_(dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE))
    {
        // Throwing from the constructor means the destructor does not run, so dlclose is not given
        // a null handle.
        if (!handle_)
            throw std::runtime_error(dlerror());
    }
    ~LoadedLibrary() { dlclose(handle_); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // Function is the type behind the symbol: a function type such as int(), a data type for a
    // variable, or void when only presence matters. Nothing checks it against the library, so a
    // wrong type compiles and then misbehaves at the call.
    template <typename Function>
    Function* function(const char* name) const
    {
        void* symbol = dlsym(handle_, name);
        if (!symbol)
            throw std::runtime_error(std::string("libtarnwick.so lacks ") + name);
        return reinterpret_cast<Function*>(symbol);
    }

private:
    void* handle_;
};

// Bare names of the direct entries, in no fixed order, so callers compare them without regard to
// order.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    return names;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The buffer starts full of '#', so an empty result proves that the library wrote a terminator at
// the front. Returning c_str() cuts the text at that terminator and drops the filling behind it.
std::string lastError(const LoadedLibrary& library, int size)
{
    std::string buffer(static_cast<size_t>(size), '#');
    library.function<void(char*, int)>("getLastError")(buffer.data(), size);
    return buffer.c_str();
}

} // namespace

TEST(LoadedLibrary, AFailedCheckLandsInTheNamedLogFileAndTheLibraryCarriesOn)
{
    test_support::TemporaryDirectory folder;
    // Where glog would put files of its own choosing. It reads the setting when it loads, with the library.
    const std::string strayFolder = folder / "stray";
    std::filesystem::create_directory(strayFolder);
    // Has to come before the LoadedLibrary below, and the folder has to exist by then, or the
    // later check that it stayed empty would prove nothing.
    setenv("GLOG_log_dir", strayFolder.c_str(), 1);
    const std::string logFile = folder / "tarnwick.log";

    const LoadedLibrary library;
    EXPECT_EQ(lastError(library, 10), "");
    library.function<void(const char*)>("setLoggingFile")(logFile.c_str());
    library.function<void(bool)>("setAdvancedLogs")(true);
    EXPECT_EQ(library.function<int(const char*, const char*)>("initTarnwick")("plumora_tests", folder.path().c_str()),
              0);
    EXPECT_TRUE(library.function<bool()>("isHardwareSupported")());
    library.function<void(int, const char*)>("setResourcesPath")(3, "/resources");

    // The null buffer makes the call fail on purpose. That failure becomes the last error, which
    // the next calls read back with good buffers.
    library.function<void(char*, int)>("getLastError")(nullptr, 10);
    const std::string failure = "Error occurred in native library. Error code: -3";
    EXPECT_EQ(lastError(library, 64), failure);
    // Eleven bytes of room are expected to give the nine characters "Error occ"; one byte, below,
    // leaves room for the terminator alone.
    EXPECT_EQ(lastError(library, 11), failure.substr(0, 9));
    EXPECT_EQ(lastError(library, 1), "");
    library.function<void(bool)>("setAdvancedLogs")(false);
    library.function<void(const char*)>("setLoggingFile")(logFile.c_str());

    EXPECT_THAT(filesIn(folder.path()), testing::UnorderedElementsAre("tarnwick.log", "stray"));
    EXPECT_THAT(filesIn(strayFolder), IsEmpty());
    const std::vector<std::string> lines = linesOf(test_support::readFile(logFile));
    EXPECT_THAT(lines, Contains(EndsWith("] Check failed: buffer != nullptr getLastError needs a buffer")));
    EXPECT_THAT(lines, Contains(testing::MatchesRegex(".*\\] Vendrill version: [0-9a-f]{40}")));
    EXPECT_THAT(lines, Contains(EndsWith("] setResourcesPath pipelineType=3 path=/resources")));
    EXPECT_THAT(lines, Contains(EndsWith("] Exception in getLastError: Check failed: buffer != nullptr getLastError "
                                         "needs a buffer")));
}

TEST(LoadedLibrary, StartsAndStopsAgainAndAgain)
{
    test_support::TemporaryDirectory resources;
    const LoadedLibrary library;
    const auto init = library.function<int(const char*, const char*)>("initTarnwick");
    const auto release = library.function<int()>("releaseTarnwick");
    // Run after the first test in one process, this ends the start that test left behind; run
    // alone, there is nothing to end. Both have to give 0.
    EXPECT_EQ(release(), 0);
    // Two starts are undone by one stop, and the second round shows that a stopped library can
    // start again.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(init("plumora_tests", resources.path().c_str()), 0);
        EXPECT_EQ(init("plumora_tests", resources.path().c_str()), 0);
        EXPECT_EQ(release(), 0);
    }
    EXPECT_EQ(release(), 0);
    EXPECT_EQ(init("plumora_tests", nullptr), -3);
    EXPECT_EQ(lastError(library, 64), "Error occurred in native library. Error code: -3");
}

TEST(LoadedLibrary, HasNothingToReadBackBeforeAResult)
{
    const LoadedLibrary library;
    // Starting at -1 shows that the zeros below were written by the library.
    int count = -1, width = -1, height = -1;
    EXPECT_EQ(library.function<const float*(int*, const char*)>("getAvatarVertices")(&count, nullptr), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(
        library.function<const unsigned char*(int*, int*, const char*)>("getAvatarTexture")(&width, &height, nullptr),
        nullptr);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
}

TEST(LoadedLibrary, ExportsOnlyItsInterface)
{
    const test_support::CommandResult symbols = test_support::run({"nm", "-D", "--defined-only", "-C", libraryPath});
    // Fatal, since the loop below would find nothing wrong with the lines of a failed command.
    ASSERT_EQ(symbols.exitCode, 0) << symbols.output;
    std::string headers;
    for (const auto& header : std::filesystem::directory_iterator(TEST_SOURCE_DIR "/../include/tarnwick"))
        headers += test_support::readFile(header.path());
    const std::vector<std::string> lines = linesOf(symbols.output);
    for (const std::string& line : lines) {
        // A line reads "address type name", so the name starts after the second space: in
        // "0000000000001130 T getLastError" the spaces are at 16 and 18 and the name begins at 19.
        // Later spaces, as between argument types, stay in the name.
        const std::string name = line.substr(line.find(' ', line.find(' ') + 1) + 1);
        const bool qualified = name.starts_with("tarnwick::");
        // A C++ function shows with its argument types; its header declares it by name.
        const std::string declaredName = name.substr(0, name.find('('));
        // The leading space and the closing "(" or ";" keep a name from matching inside a longer
        // one; the ";" form accepts variables.
        bool declared = headers.find(" " + declaredName + "(") != std::string::npos ||
                        headers.find(" " + declaredName + ";") != std::string::npos;
        // A member is declared by its own name inside its class.
        if (const size_t colons = declaredName.rfind("::"); colons != std::string::npos && !declared) {
            // "MotionCapturePostprocessor::getCurrentState" splits into its class and
            // "getCurrentState". The class has to carry the export macro in a header, and the
            // member has to appear in some header.
            const std::string owner = declaredName.substr(0, colons), member = declaredName.substr(colons + 2);
            declared = headers.find("class TARNWICK_CLASS_API " + owner + " {") != std::string::npos &&
                       headers.find(" " + member + "(") != std::string::npos;
        }
        EXPECT_TRUE(qualified || declared) << name;
    }
    EXPECT_GE(lines.size(), 3u);
    // The typed haircut function, which C++ hosts built with the library call by its signature.
    const LoadedLibrary library;
    // The mangled name carries the parameter types, so a changed signature makes this lookup throw
    // even if the function keeps its name.
    EXPECT_NO_THROW(library.function<void>(
        "_Z26generateAdditionalHaircutsR30AnimatedFacePipelineParametersPKcS2_18TarnwickMeshFormatb"));
    // The mixer, which hosts make with `new` and call by symbol.
    for (const char* member : {"MotionCapturePostprocessor::MotionCapturePostprocessor()",
                               "MotionCapturePostprocessor::~MotionCapturePostprocessor()",
                               "MotionCapturePostprocessor::getCurrentState(float*, MotionCapturePoses&, bool)"})
        EXPECT_THAT(symbols.output, HasSubstr(member));
}

TEST(LoadedLibrary, TheTemplateFaceHasItsLandmarksInPlace)
{
    const LoadedLibrary library;
    // This symbol is a variable, so the lookup gives the address of the library's own vector and
    // nothing is copied.
    const auto& points = *library.function<const std::vector<cv::Point3f>>("faceLandmarks3d_default");
    ASSERT_EQ(points.size(), 68u);
    EXPECT_EQ(points[30], cv::Point3f(1.16465e-4f, 1.51797f, 0.159554f));
    EXPECT_EQ(points[57], cv::Point3f(3.15324e-4f, 1.47822f, 0.149346f));
    // Each extreme belongs to the landmark that should have it: jaw ends, chin, brow, jaw side, nose tip.
    const auto extreme = [&](float cv::Point3f::*axis, bool largest) {
        const auto order = [&](const cv::Point3f& a, const cv::Point3f& b) { return a.*axis < b.*axis; };
        const auto found = largest ? std::max_element(points.begin(), points.end(), order)
                                   : std::min_element(points.begin(), points.end(), order);
        // The index of the extreme point; on a tie, the first one.
        return found - points.begin();
    };
    EXPECT_EQ(extreme(&cv::Point3f::x, false), 0);
    EXPECT_EQ(extreme(&cv::Point3f::x, true), 16);
    EXPECT_EQ(extreme(&cv::Point3f::y, false), 8);
    EXPECT_EQ(extreme(&cv::Point3f::y, true), 20);
    EXPECT_EQ(extreme(&cv::Point3f::z, false), 2);
    EXPECT_EQ(extreme(&cv::Point3f::z, true), 30);
    // Landmark 0 pairs with 16 and 1 with 15. Landmark 8 pairs with itself, so its x has to lie
    // within 0.001 of zero.
    for (int side = 0; side < 17; ++side)
        EXPECT_NEAR(points[side].x, -points[16 - side].x, 0.002) << "the jaw is nearly symmetric";
}
