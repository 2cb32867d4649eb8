/*
 * Exercises the ways a resource is read and stored: from a folder, from memory, through a host
 * callback and as a decoded image. The folder tests write real files into a temporary directory
 * and compare bytes, thrown messages or captured log lines. The slot tests share one process-wide
 * current manager, so they undo their own installations, by hand or through scope objects, and
 * compare managers by pointer. The host test answers from inside the request callback, so an
 * answer arrives while `getResource` is still running.
 */
#include "resource_system/InstalledResources.h"
#include "resource_system/ResourceImage.h"
#include "resource_system/ResourceManager.h"

#include "base/Check.h"

#include "LogCapture.h"

#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>

using namespace vendrill;
using test_support::TemporaryDirectory;
using testing::HasSubstr;
using testing::ThrowsMessage;

namespace {

// Builds a new manager on every call, so tests can tell two of them apart by pointer as well as by
// root. The slot tests pass roots that they never read from.
std::shared_ptr<ResourceManagerFilesystem> plainManager(const std::string& root)
{
    return std::make_shared<ResourceManagerFilesystem>(root, std::make_unique<ResourcePolicyPlain>());
}

/// Runs in the folder while it lives.
class WorkingFolder {
public:
    // With a null buffer `getcwd` allocates the string by `malloc`, hence `free` as the deleter.
    explicit WorkingFolder(const std::string& path) : previous_(getcwd(nullptr, 0), free)
    {
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    // Declare this object after the `TemporaryDirectory` it enters: it is then destroyed first,
    // and the process has left the folder before that object goes. The check is an EXPECT because
    // an ASSERT returns from the function, which does not compile in a constructor or destructor.
    ~WorkingFolder() { EXPECT_EQ(chdir(previous_.get()), 0); }

private:
    std::unique_ptr<char, void (*)(void*)> previous_;
};

} // namespace

TEST(ResourceFilesystem, ReadsAFileWholeOrAsAStream)
{
    const TemporaryDirectory folder;
    test_support::writeFile(folder / "a/b.txt", "line one\nline two");
    const auto manager = plainManager(folder.path());

    auto resource = manager->getResource("a/b.txt");
    ASSERT_TRUE(resource->good());
    EXPECT_EQ(resource->getName(), "a/b.txt");
    EXPECT_EQ(resource->extractData(), "line one\nline two");
    EXPECT_EQ(resource->extractData(), "line one\nline two"); // each read starts at the beginning

    // Once the caller has read the stream to its end, the resource is no longer good.
    std::string word;
    while (resource->getStream() >> word) {
    }
    EXPECT_FALSE(resource->good());
    EXPECT_THROW(resource->extractData(), CheckFailure);
}

TEST(ResourceFilesystem, MissingFilesAndFoldersAreNotGood)
{
    const TemporaryDirectory folder;
    test_support::writeFile(folder / "sub/x", "x");
    // "sub" is a case of its own: on Linux a folder can be opened for reading and fails only at
    // the first read.
    for (const std::string name : {"missing.bin", "sub"}) {
        // The manager is a temporary that the test drops at the end of this statement, so the
        // resource must stay usable without the caller holding its manager.
        auto resource = plainManager(folder.path())->getResource(name);
        EXPECT_FALSE(resource->good()) << name;
        EXPECT_EQ(resource->getName(), name);
        EXPECT_THAT([&] { resource->extractData(); },
                    ThrowsMessage<CheckFailure>(HasSubstr(
                        "Check failed: stream.good() Could not open file for reading, file: " + folder / name)));
        EXPECT_THROW(resource->getStream(), CheckFailure);
    }
}

TEST(ResourceFilesystem, AnEmptyRootReadsFromTheWorkingFolder)
{
    const TemporaryDirectory folder;
    test_support::writeFile(folder / "a/b.txt", "here");
    const WorkingFolder inside(folder.path());
    // An empty root must leave the name relative; joining it with a slash would give "/a/b.txt"
    // and miss the file.
    EXPECT_EQ(plainManager("")->getResource("a/b.txt")->extractData(), "here");
    EXPECT_EQ(plainManager("")->getResourcePath("a/b.txt"), "a/b.txt");
}

TEST(ResourceInMemory, HandsItsBytesOutOnceAndRenewsAFailedStream)
{
    ResourceInMemory resource(std::string("12 34"), true);
    std::istream& stream = resource.getStream();
    int number = 0;
    stream >> number;
    EXPECT_EQ(number, 12);
    // While the stream has not failed, a second call returns the same object, so the read position
    // is kept between calls.
    EXPECT_EQ(&resource.getStream(), &stream);
    stream >> number >> number; // reads 34, then fails at the end
    EXPECT_TRUE(stream.fail());
    // The failed state makes this call start over. The reference `stream` is not used from here
    // on, since the renewal may replace the object behind it.
    resource.getStream() >> number;
    EXPECT_EQ(number, 12); // a fresh stream from the start

    // Extraction ignores how far the stream was read: the 12 was already consumed, yet the full
    // five characters come back. They are moved out, so the second call gets an empty string,
    // unlike a file resource, which can be extracted again.
    EXPECT_EQ(resource.extractData(), "12 34");
    EXPECT_EQ(resource.extractData(), "");

    // The status decides, not the content: one byte is present, but both ways of reading it throw.
    ResourceInMemory bad(std::vector<char>{'x'}, false);
    EXPECT_THAT([&] { bad.extractData(); }, ThrowsMessage<CheckFailure>(HasSubstr("Could not read resource")));
    EXPECT_THROW(bad.getStream(), CheckFailure);
}

TEST(ResourceManagerFilesystem, StoresASourceFileAndCreatesItsFolders)
{
    const TemporaryDirectory folder;
    const std::string source = folder / "source.bin";
    // The explicit length is needed because the literal starts with a zero byte, which would
    // otherwise end the string at once. It counts 3 control bytes, a space, 6 letters, a space and
    // the last byte: 12.
    const std::string bytes("\0\1\2 binary \xff", 12);
    test_support::writeFile(source, bytes);

    plainManager(folder / "out")->putResource("x/y.bin", source);
    EXPECT_EQ(test_support::readFile(folder / "out/x/y.bin"), bytes);

    // Under an empty root a bare name lies in the working folder: no folder of that name is made.
    const WorkingFolder inside(folder.path());
    plainManager("")->putResource("bare.bin", source);
    EXPECT_EQ(test_support::readFile(folder / "bare.bin"), bytes);
}

TEST(ResourceManagerFilesystem, ReportsWhatItCannotStore)
{
    const TemporaryDirectory folder;
    test_support::writeFile(folder / "source", "s");
    const auto manager = plainManager(folder.path());

    const LogCapture log;
    manager->putResource("x/y.bin", folder / "missing");
    EXPECT_THAT(log.text(), HasSubstr("Unable create resource: x/y.bin, from file: " + folder / "missing"));
    // A missing source is only logged, and the target folder "x" is not created for it.
    EXPECT_EQ(access((folder / "x").c_str(), F_OK), -1);

    test_support::writeFile(folder / "taken/keep", "");
    EXPECT_ANY_THROW(manager->putResource("taken", folder / "source")); // a folder stands where the file should go
    // Unlike `putResource`, this function does not create the missing parent folders.
    EXPECT_ANY_THROW(writeAllBytes(folder / "no/such/folder/file", "bytes"));
}

TEST(ResourceManagerSlot, EachOwnerUninstallsOnlyItsOwnManager)
{
    const auto tracker = plainManager("tracker");
    auto generator = plainManager("generator");
    // Installations stack and the newest one serves. The stack goes tracker; tracker, generator;
    // then generator alone once tracker is removed from below; generator, tracker after it is
    // installed again; and generator at the end.
    ResourceManager::initializeResourceManager(tracker);
    ResourceManager::initializeResourceManager(generator);
    EXPECT_EQ(ResourceManager::getInstance(), generator);

    ResourceManager::cleanResourceManager(tracker.get());
    EXPECT_EQ(ResourceManager::getInstance(), generator);
    ResourceManager::initializeResourceManager(tracker);
    EXPECT_EQ(ResourceManager::getInstance(), tracker);
    ResourceManager::cleanResourceManager(tracker.get());
    EXPECT_EQ(ResourceManager::getInstance(), generator);

    // A reader keeps the manager alive after its owner has uninstalled and dropped it.
    std::shared_ptr<ResourceManager> reader = ResourceManager::getInstance();
    // The weak pointer shows when the manager is really destroyed: it expires only if the slot
    // kept no reference of its own after the uninstall.
    const std::weak_ptr<ResourceManager> watch = reader;
    ResourceManager::cleanResourceManager(generator.get());
    generator.reset();
    EXPECT_EQ(reader->getRootPath(), "generator");
    reader.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(ResourceManagerSlot, FallsBackToOnePlainManagerAndSaysSoOncePerChange)
{
    const std::string notice = "Resource manager not initialized! Using default implementation";
    const LogCapture log;
    const auto other = plainManager("other");
    // Installing and removing a manager counts as a change, so the notice is due below even if an
    // earlier test in this process already caused the fallback.
    ResourceManager::initializeResourceManager(other);
    ResourceManager::cleanResourceManager(other.get());

    const std::shared_ptr<ResourceManager> fallback = ResourceManager::getInstance();
    EXPECT_EQ(fallback->getRootPath(), "");
    EXPECT_EQ(fallback->getResourcePath("a/b"), "a/b");
    EXPECT_EQ(ResourceManager::getInstance(), fallback);
    EXPECT_EQ(log.count(notice), 1u);

    ResourceManager::initializeResourceManager(other);
    ResourceManager::cleanResourceManager(other.get());
    EXPECT_EQ(ResourceManager::getInstance(), fallback);
    EXPECT_EQ(log.count(notice), 2u);
}

TEST(InstalledResources, ServesWhileItLivesLeavesOnEveryWayOutAndInstallsOnce)
{
    const auto outer = plainManager("outer");
    // With an outer manager installed, a correct uninstall shows as `outer` coming back rather
    // than as the fallback.
    const InstalledResources outerServed(outer);
    try {
        const InstalledResources plain("plain");
        EXPECT_EQ(ResourceManager::getInstance(), plain.manager());
        EXPECT_EQ(plain->getResourcePath("a/b.bin"), "plain/a/b.bin");
        // The exception leaves the block early, so the uninstall has to come from the destructor
        // during unwinding.
        throw std::runtime_error("a test that stops half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ResourceManager::getInstance(), outer);

    {
        const auto enciphered = InstalledResources::enciphered("built");
        EXPECT_EQ(ResourceManager::getInstance(), enciphered.manager());
        EXPECT_NE(enciphered->getResourcePath("a/b.bin"), "built/a/b.bin") << "stored under another name";
    }
    EXPECT_EQ(ResourceManager::getInstance(), outer) << "the library's own installation is the only one";

    const std::shared_ptr<ResourceManager> none;
    // The braces matter: `InstalledResources(none)` as a statement would declare a variable named
    // `none` instead of constructing from the null pointer.
    EXPECT_THROW(InstalledResources{none}, CheckFailure);
    EXPECT_EQ(ResourceManager::getInstance(), outer);
}

TEST(InstalledResources, AMovedInstallationIsUninstalledOnceByItsNewHolder)
{
    const auto outer = plainManager("outer");
    const InstalledResources outerServed(outer);
    {
        // The optional lets the test destroy the moved-from object at a chosen moment. Moving out
        // of `*first` leaves the optional engaged, so `reset` still runs that destructor.
        std::optional<InstalledResources> first(std::in_place, "first");
        const std::shared_ptr<ResourceManager> firstManager = first->manager();
        InstalledResources held(std::move(*first));
        first.reset();
        EXPECT_EQ(ResourceManager::getInstance(), firstManager) << "the one moved from uninstalls nothing";

        // The newer installation serves before the older one goes, as a restart with another folder does.
        std::optional<InstalledResources> second(std::in_place, "second");
        const std::shared_ptr<ResourceManager> secondManager = second->manager();
        // The assignment must uninstall "first", which `held` owned until now, and take over
        // "second". The slot goes from outer, first, second to outer, second.
        held = std::move(*second);
        second.reset();
        EXPECT_EQ(ResourceManager::getInstance(), secondManager);
    }
    EXPECT_EQ(ResourceManager::getInstance(), outer) << "each installation uninstalled once, the outer one kept";
}

TEST(ResourceImage, DecodesWithTheReadFlags)
{
    // PNG is lossless, so the pixel values can be compared exactly after decoding. OpenCV takes
    // the channels as blue, green, red, alpha.
    const cv::Mat rgba(4, 6, CV_8UC4, cv::Scalar(10, 20, 30, 40));
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", rgba, png));
    const std::string bytes(png.begin(), png.end());
    ResourceInMemory resource(bytes, true);
    EXPECT_EQ(resourceToImage(resource, -1).channels(), 4);

    const cv::Mat colour = bufferToImage("ignored", bytes, 1);
    // An ASSERT, because `at<cv::Vec3b>` below is valid only for three 8-bit channels. Flag 1
    // drops the alpha value 40, whereas -1 above kept four channels.
    ASSERT_EQ(colour.type(), CV_8UC3);
    EXPECT_EQ(colour.at<cv::Vec3b>(3, 5), cv::Vec3b(10, 20, 30));
    EXPECT_TRUE(bufferToImage("none", "", -1).empty());
    EXPECT_TRUE(bufferToImage("junk", "not an image", -1).empty());
}

namespace {

/// A host that answers each request as the test tells it.
struct Host {
    // The state is static because the callback is a plain function and cannot carry a context. The
    // pointer refers to a local of the test and is valid only while that test runs.
    static inline ResourceManagerExternal* manager = nullptr;
    static inline std::vector<std::string> requests;
    // Must be set before the first request, since calling an empty `std::function` throws.
    static inline std::function<void()> answer;

    static void request(const char* storedName)
    {
        requests.emplace_back(storedName);
        answer();
    }
};

} // namespace

TEST(ResourceManagerExternal, TakesTheHostsAnswerAndNothingElse)
{
    ResourceManagerExternal manager(&Host::request, nullptr);
    Host::manager = &manager;

    Host::answer = [] { Host::manager->putResource("payload", 7, true); };
    EXPECT_EQ(manager.getResource("a/b")->extractData(), "payload");
    EXPECT_EQ(Host::requests.back(), "a/b");

    // A host that does not answer gets no stale bytes nor a stale status.
    const LogCapture log;
    Host::answer = [] {};
    EXPECT_FALSE(manager.getResource("c")->good());
    EXPECT_THAT(log.text(), HasSubstr("Resource c is empty!"));

    // A null pointer with a nonzero size must not be read; the true status does not make it a good
    // resource.
    Host::answer = [] { Host::manager->putResource(nullptr, 100, true); };
    EXPECT_FALSE(manager.getResource("d")->good());

    // An empty answer is still an answer: the resource is good with no bytes, unlike the silent
    // host above.
    Host::answer = [] { Host::manager->putResource("", 0, true); };
    auto empty = manager.getResource("e");
    EXPECT_TRUE(empty->good());
    EXPECT_EQ(empty->extractData(), "");

    Host::answer = [] {
        Host::manager->putResource("first", 5, true);
        Host::manager->putResource("second", 6, true);
    };
    EXPECT_EQ(manager.getResource("f")->extractData(), "second");
    // The log has been captured since request "c", so a count of one also shows that the earlier
    // answers left nothing in the temporary storage; otherwise "first" would have warned too.
    EXPECT_EQ(log.count("Temporary storage is not empty! Overriding existing resource..."), 1u);

    Host::answer = [] { Host::manager->putResource("refused", 7, false); };
    EXPECT_FALSE(manager.getResource("g")->good());
    EXPECT_THAT(log.text(), HasSubstr("putResource status bad, could not load resource"));
    EXPECT_EQ(manager.getRootPath(), "");
}
