#include "head_pipeline/HeadPipeline.h"

#include "HeadRun.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/LibraryError.h"
#include "base/Strings.h"
#include "rgbd_utils/taskmgr.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <malloc.h>
#include <thread>
#include <xmmintrin.h>

namespace vendrill {

namespace {

constexpr unsigned maxThreads = 64;

void useAllProcessors()
{
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, maxThreads);
    NUM_THREADS = n;
    NUM_PHYSICAL_PROC = n;
}

/// Blocks from this size on are mapped one by one and given back when freed. Each mapped block costs its pages'
/// faults and zeroing again: at 1 MB a run took 430,000 faults and 1.6 to 1.9 s of system time, at 4 MB 365,000 and
/// 1.4 to 1.5 s, for 5 to 10 MB more at the peak.
constexpr int separateBlockBytes = 4 << 20;

/// The run's images, meshes and network buffers are freed by other threads than those that made them, many at once.
/// The allocator's own rule would raise the size from which it maps blocks to the largest block freed so far, up to
/// 32 MB, and keep every smaller block in the arena of the thread that made it: each of a dozen threads then holds
/// tens of megabytes that no other reuses, and a process that makes avatars one after another kept growing. A fixed
/// size keeps large blocks out of the arenas.
void handLargeBlocksBack()
{
    static const bool set = mallopt(M_MMAP_THRESHOLD, separateBlockBytes) == 1;
    if (!set)
        LOG(WARNING) << "The allocator keeps its own rule for large blocks";
}

/// At the end of a run, whichever way it ends, gives the pages that the run's freed blocks leave empty in every
/// thread's arena back to the system: the smaller blocks of one run are scattered over the arenas, and a process that
/// makes avatars one after another otherwise holds more after each.
struct TrimWhenDone {
    TrimWhenDone() = default;
    TrimWhenDone(const TrimWhenDone&) = delete;
    TrimWhenDone& operator=(const TrimWhenDone&) = delete;
    ~TrimWhenDone() { malloc_trim(0); }
};

void prepareOutputFolder(const HeadPipelineParameters& parameters, const std::string& outputFolder)
{
    if (!parameters.saveFiles || outputFolder.empty())
        return;
    if (!doesDirectoryExist(outputFolder))
        makeDirectoryWithParents(outputFolder);
    CHECK(doesDirectoryExist(outputFolder)) << outputFolder;
}

/// Less free space than this on the output folder's disk means the run failed for want of it.
constexpr std::uintmax_t minFreeBytes = 64u << 20;
const char* const faceAnalysisFailure =
    "Sorry, the face in this photo could not be analysed. Please try another photo.";

/// From the wait for the face networks to the face crop, every failure is the face analysis's.
void analyseFace(HeadRun& run)
{
    try {
        findFaceLandmarks(run);
        cutFaceCrop(run);
    } catch (const HeadRunStop&) {
        throw;
    } catch (const std::exception& error) {
        LOG(ERROR) << "Face analysis failed: " << error.what();
        throw HeadRunStop{headRunFaceAnalysisFailed, faceAnalysisFailure};
    } catch (...) {
        throw HeadRunStop{headRunFaceAnalysisFailed, faceAnalysisFailure};
    }
}

/// The text of a run that failed for a reason of its own: a full disk is the one the user can mend.
std::string failureMessage(const std::string& outputFolder)
{
    std::error_code error;
    const std::filesystem::path folder =
        outputFolder.empty() ? std::filesystem::temp_directory_path(error) : std::filesystem::path(outputFolder);
    const std::filesystem::space_info space = std::filesystem::space(folder, error);
    if (!error && space.available < minFreeBytes)
        return "There is no space left on the disk that holds " + folder.string() +
               ". Please free some space there and try again.";
    return "Sorry, we can't create an avatar for this photo. Please try another one.";
}

/// Logs the time each group of stages took, as "stage time <group>: <seconds>".
class StageClock {
public:
    void lap(const char* group)
    {
        const auto now = std::chrono::steady_clock::now();
        LOG(INFO) << "stage time " << group << ": " << std::chrono::duration<double>(now - last).count();
        last = now;
    }

private:
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

void predictHeadMesh(HeadRun& run, StageClock& clock)
{
    predictHeadMaps(run);
    fitHeadShapeToPhoto(run);
    run.workers.join(HeadWorkers::photoHair);
    growHairVolume(run);
    run.progress(0.55f);
    run.workers.start(HeadWorkers::subtypeLoader, [&cache = run.cache] { cache.loadSubtypeResources(); });
    clock.lap("head network");
    run.workers.join(HeadWorkers::cropHair);
    run.workers.start(HeadWorkers::headColours, [&run] { evenHeadColours(run); });
    buildCylinderMesh(run);
    simplifyHeadMesh(run);
    run.workers.join(HeadWorkers::headColours);
    layOutTexture(run);
    cutHeadBottom(run);
    stretchNeck(run);
    finishTexture(run);
}

/// The template route of the static, legacy and mobile heads ends with the blendshapes under way.
void fitHeadTemplate(HeadRun& run)
{
    fitTemplate(run);
    run.progress(0.75f);
    recolorTeeth(run);
    chooseTemplateLayer(run);
    regularizeTemplate(run);
    startBlendshapePrecomputation(run);
    mergeTemplateTexture(run);
    limitTemplateVertices(run);
    matchTemplateForLods(run);
    recolorHeadEyes(run);
    applyHeadShapeModifications(run);
    startMotionCapture(run);
    run.progress(0.8f);
    buildSkeleton(run);
    startBlendshapeComputation(run);
}

void fitFullBodyTemplate(HeadRun& run)
{
    fitTemplate(run);
    run.progress(0.75f);
    applyHeadShapeModifications(run);
    startMotionCapture(run);
    run.progress(0.8f);
    finishFullBodyTemplate(run);
}

void takeSubtypeRoute(HeadRun& run)
{
    switch (run.subtype()) {
    case 0: measureStaticHeadLips(run); break;
    case 1:
    case 2: fitHeadTemplate(run); break;
    case 3: fitFullBodyTemplate(run); break;
    case 4: shapeClientFigure(run); break;
    default: throw std::runtime_error("unknown head subtype " + std::to_string(run.subtype()));
    }
    run.progress(0.9f);
}

bool exportsBlendshapes(const HeadRun& run)
{
    return run.subtype() == 1 || run.subtype() == 2;
}

void saveAvatar(HeadRun& run)
{
    repackHeadTexture(run);
    createLevelsOfDetail(run);
    saveAvatarMesh(run);
    classifyFace(run);
    writeModelInfo(run);
    if (exportsBlendshapes(run)) {
        collectExportedBlendshapes(run);
    } else {
        LOG(INFO) << "Pipeline end!";
        run.progress(0.95f);
    }
    splitHeadMeshByUv(run);
    if (exportsBlendshapes(run))
        writeGltfAvatar(run);
    run.workers.join(HeadWorkers::pipelineLoader);
    run.workers.join(HeadWorkers::subtypeLoader);
    run.workers.join(HeadWorkers::motionCapture);
}

int runStages(HeadRun& run, const std::function<void(Mesh&)>& meshCallback)
{
    StageClock clock;
    readPhoto(run);
    analyseFace(run);
    // The hair segmentations need only the photo's face and the crop: they run beside the lighting and the network.
    if (run.detectedLandmarks2d.size() == static_cast<size_t>(headShapeLandmarks))
        run.workers.start(HeadWorkers::photoHair, [&run] { segmentPhotoHair(run); });
    removeCropLighting(run);
    run.workers.start(HeadWorkers::cropHair, [&run] { measureCropHair(run); });
    run.progress(0.1f);
    clock.lap("photo and face analysis");
    predictHeadMesh(run, clock);
    centreHeadMesh(run);
    run.progress(0.6f);
    clock.lap("head mesh");
    measureFaceColours(run);
    findHeadMeshLandmarks(run);
    evenNeckSkin(run);
    run.progress(0.65f);
    clock.lap("colours and mesh landmarks");
    takeSubtypeRoute(run);
    clock.lap("template");
    saveAvatar(run);
    clock.lap("files");
    run.progress(1.0f);
    free_ptd();
    meshCallback(run.mesh);
    LOG(INFO) << "exit!";
    return 0;
}

} // namespace

HeadWorkers::~HeadWorkers()
{
    joinAll();
}

void HeadWorkers::start(Slot slot, std::function<void()> work)
{
    CHECK(!threads[slot].joinable() && !failures[slot]) << "worker " << slot << " started twice";
    // A worker computes as the run's thread would: with its rounding and its flushing of tiny values.
    const unsigned floatingPointControl = _mm_getcsr();
    threads[slot] = std::thread([this, slot, work = std::move(work), floatingPointControl] {
        _mm_setcsr(floatingPointControl);
        try {
            work();
        } catch (...) {
            failures[slot] = std::current_exception();
        }
        free_ptd();
    });
}

void HeadWorkers::join(Slot slot)
{
    if (threads[slot].joinable())
        threads[slot].join();
    if (std::exception_ptr failure = std::exchange(failures[slot], nullptr))
        std::rethrow_exception(failure);
}

void HeadWorkers::joinAll() noexcept
{
    for (size_t slot = 0; slot < threads.size(); ++slot) {
        if (threads[slot].joinable())
            threads[slot].join();
        if (failures[slot]) {
            try {
                std::rethrow_exception(failures[slot]);
            } catch (const std::exception& error) {
                LOG(ERROR) << "A worker of the head run failed: " << error.what();
            } catch (...) {
                LOG(ERROR) << "A worker of the head run failed";
            }
            failures[slot] = nullptr;
        }
    }
}

HeadRun::HeadRun(const HeadPipelineParameters& parameters, std::string imagePath, std::string outputFolder,
                 std::function<void(float)> progress)
    : parameters(parameters), imagePath(std::move(imagePath)), outputFolder(std::move(outputFolder)),
      progress(progress ? std::move(progress) : [](float) {}), cache(parameters),
      blendshapeSets(uniqueBlendshapeSetNames(parameters.blendshapeSets))
{}

HeadRun::~HeadRun()
{
    cache.stopLoading();
    workers.joinAll();
}

std::string HeadRun::outputPath(const std::string& name) const
{
    CHECK(!outputFolder.empty()) << "no output folder for " << name;
    return pathJoin(outputFolder, name);
}

int runHeadPipelineApp(DnnManager&, const std::string& imagePath, const HeadPipelineParameters& parameters,
                       const std::string& outputFolder, const std::string& mxnetServer,
                       std::function<void(float)> progress, std::function<void(Mesh&)> meshCallback)
{
    useAllProcessors();
    handLargeBlocksBack();
    const TrimWhenDone trim;
    LOG(INFO) << "mxnet server: " << mxnetServer;
    LOG(INFO) << (mxnetServer.empty() ? "using offline CPU inference" : "using mxnet server for inference");
    try {
        prepareOutputFolder(parameters, outputFolder);
        HeadRun run(parameters, imagePath, outputFolder, std::move(progress));
        run.workers.start(HeadWorkers::pipelineLoader, [&cache = run.cache] { cache.loadPipelineResources(); });
        return runStages(run, meshCallback);
    } catch (const HeadRunStop& stop) {
        setLibraryError(stop.message.empty() ? failureMessage(outputFolder) : stop.message);
        return stop.code;
    } catch (const std::exception& error) {
        LOG(ERROR) << "The head pipeline failed: " << error.what();
        setLibraryError(failureMessage(outputFolder));
        return headRunFailed;
    } catch (...) {
        LOG(ERROR) << "The head pipeline failed";
        setLibraryError(failureMessage(outputFolder));
        return headRunFailed;
    }
}

int runHeadPipelineApp(DnnManager& manager, const std::string& imagePath, const std::string& parametersPath,
                       const std::string& outputFolder, const std::string& mxnetServer,
                       std::function<void(float)> progress)
{
    const HeadPipelineParameters parameters(parametersPath);
    return runHeadPipelineApp(manager, imagePath, parameters, outputFolder, mxnetServer, std::move(progress),
                              [](Mesh&) {});
}

} // namespace vendrill
