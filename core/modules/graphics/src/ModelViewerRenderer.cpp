/*
 * Loads meshes with their textures into a list of models and draws them with OpenGL, on top of an
 * optional blurred background picture. Loading fills CPU-side records and clears a model's `bound`
 * flag; the next `draw` sees that flag and uploads buffers and textures, so the upload happens
 * where a context is current. `initializeOpenGL` has to run before the first draw, and
 * `deinitializeOpenGL` belongs before the context goes away. Two mutexes guard the state:
 * `renderMutex_` covers the background and the frame, `modelsMutex_` the model list. Code that
 * needs both takes `renderMutex_` first, and any new code must keep that order or risk a deadlock.
 */
#include "graphics/ModelViewerRenderer.h"

#include "GlBuffers.h"
#include "base/Check.h"
#include "base/FileSystem.h"
#include "mesh_utils/TextureCoordinates.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace vendrill {
namespace {

// Matches by substring because the renderer string carries more than the bare name: "llvmpipe
// (LLVM ...)" still counts as a software rasteriser.
bool isSoftwareRasteriser(std::string_view renderer)
{
    return renderer.find("llvmpipe") != std::string_view::npos || renderer.find("softpipe") != std::string_view::npos;
}

// Corners in the order a triangle strip wants them: bottom left, bottom right, top left, top
// right, covering the whole of clip space.
constexpr float kSquareVertices[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
// Pairs up with `kSquareVertices` corner by corner, with v flipped. The bottom left corner (-1,
// -1) gets (0, 1), the last image row, because the rows are uploaded top row first and OpenGL puts
// the first row at v = 0.
constexpr float kTextureVertices[8] = {0, 1, 1, 1, 0, 0, 1, 0};
constexpr float kAlphaTestValue = 0.6f;

void uploadMatrix(GLuint program, const char* name, const cv::Matx44f& m)
{
    // Our matrices are row-major; OpenGL transposes them into its column order.
    glUniformMatrix4fv(glGetUniformLocation(program, name), 1, GL_TRUE, m.val);
}

void setBool(GLuint program, const char* name, bool value)
{
    // The location is -1 when the linked program has no active uniform of that name, which a
    // shader variant may well cause, so such a flag is passed over.
    const GLint location = glGetUniformLocation(program, name);
    if (location >= 0)
        glUniform1i(location, value ? 1 : 0);
}

// Uploads a single-channel 8-bit image as a one-component texture; the shader finds the value in
// the red channel. The caller owns the returned name.
GLuint makeGreyTexture(const cv::Mat& image)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Rows are packed without padding. A grey row of 5 pixels takes 5 bytes, while the default
    // alignment of 4 would make OpenGL step 8 bytes per row and shear the picture.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // A Mat that is a view into a larger image has gaps between its rows, which the upload would
    // read as pixels; the clone closes them.
    const cv::Mat contiguous = image.isContinuous() ? image : image.clone();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, contiguous.cols, contiguous.rows, 0, GL_RED, GL_UNSIGNED_BYTE,
                 contiguous.data);
    // No mipmaps are made here, so the minifying filter must be one that needs none. The OpenGL
    // default needs them, and the texture would count as incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return texture;
}

// Draws one textured rectangle from a position buffer and a coordinate buffer of four 2D points
// each. The background and the video paths share it and the same vertex array, so both attribute
// pointers are set afresh on every call.
void drawQuad(GLuint program, GLuint quadArray, int positionLocation, int uvLocation, GLuint positions, GLuint uvs,
              GLuint texture)
{
    glUseProgram(program);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glUniform1i(glGetUniformLocation(program, "backgroundTexture"), 0);
    // A core profile context refuses attribute setup and draw calls without a bound vertex array,
    // so this comes before the pointers.
    glBindVertexArray(quadArray);
    glBindBuffer(GL_ARRAY_BUFFER, positions);
    glEnableVertexAttribArray(static_cast<GLuint>(positionLocation));
    glVertexAttribPointer(static_cast<GLuint>(positionLocation), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glBindBuffer(GL_ARRAY_BUFFER, uvs);
    glEnableVertexAttribArray(static_cast<GLuint>(uvLocation));
    glVertexAttribPointer(static_cast<GLuint>(uvLocation), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    // Four strip vertices make two triangles: corners 0, 1, 2 and corners 1, 2, 3.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(static_cast<GLuint>(positionLocation));
    glDisableVertexAttribArray(static_cast<GLuint>(uvLocation));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
}

} // namespace

using gl::deleteBuffer;
using gl::deleteTexture;
using gl::makeStaticBuffer;

ModelViewerRenderer::ModelViewerRenderer()
{
    LOG(INFO) << "ModelViewerRenderer::ModelViewerRenderer()";
}

ModelViewerRenderer::~ModelViewerRenderer()
{
    LOG(INFO) << "virtual ModelViewerRenderer::~ModelViewerRenderer()"
              << " starts...";
    // The shader loaders go without touching OpenGL; `deinitializeOpenGL` has released their objects.
    modelShader_.reset();
    backgroundShader_.reset();
    backgroundImage_.release();
    // Names only mean something in the context that made them: with another context current, or none, deleting
    // them would free a stranger's objects or call OpenGL with nothing current. They go with their context.
    if (glContext_ != nullptr && eglGetCurrentContext() == glContext_)
        deleteQuadObjects();
    LOG(INFO) << "virtual ModelViewerRenderer::~ModelViewerRenderer()"
              << " finished!";
}

// Needs the target context current on the calling thread. The shaders come before the
// capabilities, but neither step depends on the other.
void ModelViewerRenderer::initializeOpenGL()
{
    LOG(INFO) << "virtual void ModelViewerRenderer::initializeOpenGL()";
    const std::lock_guard lock(renderMutex_);
    // Remembered so that the destructor can tell whether the context that owns the quad objects is
    // the one current at that time.
    glContext_ = eglGetCurrentContext();
    initializeShaders();
    initializeGLCapabilities();
}

std::string ModelViewerRenderer::getModelVertexShaderBase64()
{
    return get_file_modelshader_vertex_glsl();
}
std::string ModelViewerRenderer::getModelFragmentShaderBase64()
{
    return get_file_modelshader_fragment_glsl();
}

// Builds both programs and caches their attribute locations, so that a frame does not have to look
// them up. A location belongs to one linked program, so whoever replaces a shader has to query
// them again.
void ModelViewerRenderer::initializeShaders()
{
    LOG(INFO) << "virtual void ModelViewerRenderer::initializeShaders()";
    modelShader_ = std::make_unique<ShaderLoader>(decodeShaderFromBase64(getModelVertexShaderBase64()),
                                                  decodeShaderFromBase64(getModelFragmentShaderBase64()), "");
    backgroundShader_ =
        std::make_unique<ShaderLoader>(decodeShaderFromBase64(get_file_backgroundshader_vertex_glsl()),
                                       decodeShaderFromBase64(get_file_backgroundshader_fragment_glsl()), "");
    modelProgram_ = modelShader_->getProgram();
    backgroundProgram_ = backgroundShader_->getProgram();
    positionLocation_ = glGetAttribLocation(modelProgram_, "vertexPosition");
    normalLocation_ = glGetAttribLocation(modelProgram_, "vertexNormal");
    uvLocation_ = glGetAttribLocation(modelProgram_, "vertexUV");
    backgroundPositionLocation_ = glGetAttribLocation(backgroundProgram_, "vertexPosition");
    backgroundUvLocation_ = glGetAttribLocation(backgroundProgram_, "vertexUV");
    // The vertex array survives a repeated call: a second name would lose track of the first.
    if (quadArray_ == 0)
        glGenVertexArrays(1, &quadArray_);
}

// Sets the context-wide state that drawing relies on: depth testing where the nearer fragment
// wins, alpha to coverage, and the anisotropy limit that `bindModelData` applies to colour
// textures.
void ModelViewerRenderer::initializeGLCapabilities()
{
    LOG(INFO) << "virtual void ModelViewerRenderer::initializeGLCapabilities()";
    glClearDepth(1);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    LOG(INFO) << "initializeGLCapabilities"
              << "anisotropic texture filtering supported!";
    glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY, &maxAnisotropy_);
    LOG(INFO) << "initializeGLCapabilities"
              << "max anisotropic:" << maxAnisotropy_;
    // The query raises an error on a driver without the extension. Reading the error here also
    // clears it, so it does not turn up later as an error of a draw call.
    if (glGetError() != GL_NO_ERROR)
        LOG(INFO) << "Error during settings anisotropic texture filtering, anisotropicFiltering= " << maxAnisotropy_;
    // A software rasteriser filters a head's texture anisotropically at 0.1 s a frame with 2 samples and about a
    // minute with 16: there, plain filtering.
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (renderer != nullptr && isSoftwareRasteriser(renderer)) {
        LOG(INFO) << "initializeGLCapabilities: no anisotropic filtering on " << renderer;
        // A value that is not positive switches anisotropic filtering off, since `bindModelData`
        // sets the texture parameter just for values above 0.
        maxAnisotropy_ = -1;
    }
    // On a multisampled target a fragment's alpha decides how many of its samples are written,
    // which softens cut-out edges without blending or sorting the triangles.
    glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
}

// Releases models, shader programs and quad objects while their context is still current, which
// the caller has to ensure. The models are gone afterwards and must be loaded again, but the
// background picture stays in CPU memory.
void ModelViewerRenderer::deinitializeOpenGL()
{
    LOG(INFO) << "virtual void ModelViewerRenderer::deinitializeOpenGL()"
              << " starts...";
    const std::lock_guard lock(renderMutex_);
    {
        const std::lock_guard modelsLock(modelsMutex_);
        // `release` empties each smart pointer before the model is freed, so the `clear` that
        // follows meets null pointers and deletes nothing twice.
        for (auto& model : models_)
            releaseRenderingModel(model.release());
        models_.clear();
        currentModel_ = nullptr;
    }
    // The loader object itself stays and gives up its OpenGL objects; the destructor drops it
    // later without needing a context.
    if (modelShader_)
        modelShader_->disposeOpenGLResources();
    if (backgroundShader_)
        backgroundShader_->disposeOpenGLResources();
    deleteQuadObjects();
    // With the flag cleared, the first `draw` after a new initialisation uploads the kept
    // background picture again.
    backgroundUploaded_ = false;
    LOG(INFO) << "virtual void ModelViewerRenderer::deinitializeOpenGL()"
              << " finished!";
}

// Frees the objects shared by the background and video rectangles. The vertex array name goes back
// to 0, the value `initializeShaders` tests before it makes a new one. The owning context must be
// current.
void ModelViewerRenderer::deleteQuadObjects()
{
    deleteBuffer(backgroundPositionBuffer_);
    deleteBuffer(backgroundUvBuffer_);
    deleteTexture(backgroundTexture_);
    deleteBuffer(videoUvBuffer_);
    deleteBuffer(videoPositionBuffer_);
    if (quadArray_ != 0)
        glDeleteVertexArrays(1, &quadArray_);
    quadArray_ = 0;
}

// Just stores the flag, as `setLighting` and `setBackgroundColor` store their values. The next
// `draw` passes them on, so these setters need no OpenGL context.
void ModelViewerRenderer::changeRenderingMode(bool surface)
{
    surfaceMode_ = surface;
}
void ModelViewerRenderer::setLighting(bool lighting)
{
    lighting_ = lighting;
}

void ModelViewerRenderer::setBackgroundColor(float red, float green, float blue, float alpha)
{
    clearColour_[0] = red;
    clearColour_[1] = green;
    clearColour_[2] = blue;
    clearColour_[3] = alpha;
}

// Returns a borrowed pointer, null while there is no current model. A reload moves the new data
// into the same mesh object, so the pointer outlives that, but it dangles once the model is
// removed or OpenGL is deinitialised.
PlyModel* ModelViewerRenderer::GetModel()
{
    return currentModel_ ? currentModel_->mesh.get() : nullptr;
}
cv::Mat* ModelViewerRenderer::GetTexture()
{
    return currentModel_ ? &currentModel_->textureImage : nullptr;
}

RenderingModel* ModelViewerRenderer::createRenderingModel()
{
    return new RenderingModel();
}

// Counterpart of `createRenderingModel`: deletes the OpenGL objects first, because their names are
// stored in the record that is deleted last. Null is accepted and ignored.
void ModelViewerRenderer::releaseRenderingModel(RenderingModel* model)
{
    if (model == nullptr)
        return;
    unbindModelData(model);
    if (model->vertexArray != 0)
        glDeleteVertexArrays(1, &model->vertexArray);
    delete model;
}

// Linear search that returns null for an unknown id. It takes no lock itself; the methods here
// that change a model already hold `modelsMutex_` when they call it.
RenderingModel* ModelViewerRenderer::findModel(int id)
{
    for (auto& model : models_)
        if (model->id == id)
            return model.get();
    return nullptr;
}

RenderingModel* ModelViewerRenderer::getModelWithId(int id)
{
    return findModel(id);
}

// Prepares the mesh so that a vertex needs just one texture coordinate, as a vertex buffer
// demands. `vertexGroups` keeps the outcome, and has to be rebuilt whenever the mesh changes.
void ModelViewerRenderer::splitModelVertices(RenderingModel& model)
{
    PlyModel& mesh = *model.mesh;
    model.vertexGroups.clear();
    // Coordinates are stored per face corner: 3 corners with 2 numbers each make 6 per face, so
    // 100 faces need exactly 600 values. With any other count the mesh is treated as having no
    // coordinates.
    if (!mesh.uv.empty() && mesh.uv.size() == 6 * mesh.faces.size()) {
        model.vertexGroups = splitVerticesByUvMapping(mesh.vertices, mesh.faces, mesh.uv);
    } else {
        // Nothing to split, so each vertex forms a group of its own: 9 floats are 3 vertices and
        // give {0}, {1}, {2}.
        model.vertexGroups.resize(mesh.vertices.size() / 3);
        for (size_t i = 0; i < model.vertexGroups.size(); ++i)
            model.vertexGroups[i] = {i};
    }
}

// Returns the new model's id, or 0 when the mesh cannot be loaded. A missing or unreadable texture
// does not count as failure.
int ModelViewerRenderer::loadNewModel(const char* meshPath, const char* texturePath, bool decrypt)
{
    LOG(INFO) << "int ModelViewerRenderer::loadNewModel(const char *, const char *, bool)"
              << " " << meshPath << " " << texturePath << " " << (decrypt ? 1 : 0);
    std::unique_ptr<RenderingModel> model(createRenderingModel());
    model->mesh = std::make_unique<PlyModel>(decrypt);
    if (!loadModelData(model.get(), meshPath, texturePath)) {
        LOG(ERROR) << "Model data isn't loaded";
        // Ownership moves out of the smart pointer first; otherwise it would delete the record a
        // second time on return.
        releaseRenderingModel(model.release());
        return 0;
    }
    splitModelVertices(*model);
    int id = 0;
    {
        // The slow file reading above runs without the lock, so other models can go on being
        // drawn. The lock covers just the moment the finished model joins the list.
        const std::lock_guard lock(modelsMutex_);
        // The counter moves on for each model, so removing one does not hand its id to the next.
        id = model->id = ++lastModelId_;
        model->bound = false;
        models_.push_back(std::move(model));
        // The first model in an empty list becomes the current one and resets the camera; later
        // models leave the view as it is.
        if (models_.size() == 1) {
            currentModel_ = models_.front().get();
            ResetCameraPosition();
        }
    }
    LOG(INFO) << "int ModelViewerRenderer::loadNewModel(const char *, const char *, bool)"
              << " data loaded for model " << id;
    return id;
}

// The mesh decides the result. The texture is optional, so `loadModelTexture` reports nothing back
// and a model without one still loads.
bool ModelViewerRenderer::loadModelData(RenderingModel* model, const char* meshPath, const char* texturePath)
{
    LOG(INFO) << "bool ModelViewerRenderer::loadModelData(RenderingModel *, const char *, const char *)"
              << " " << meshPath << ", " << texturePath;
    if (!loadModelMesh(model, meshPath)) {
        LOG(ERROR) << "Mesh isn't loaded";
        return false;
    }
    loadModelTexture(model, texturePath);
    return true;
}

bool ModelViewerRenderer::loadModelMesh(RenderingModel* model, const char* path)
{
    LOG(INFO) << "bool ModelViewerRenderer::loadModelMesh(RenderingModel *, const char *)"
              << " " << path;
    if (!doesFileExist(path))
        return false;
    // Read into a fresh record, so that a failed reload keeps the old mesh whole.
    PlyModel loaded(model->mesh->decrypt);
    if (!loaded.loadFromFile(path)) {
        LOG(ERROR) << "Could not load mesh!";
        return false;
    }
    *model->mesh = std::move(loaded);
    return true;
}

// Reads the colour texture and brings it to 8 bits with 3 or 4 channels, the forms `bindModelData`
// can upload. A path without a file keeps the present texture, whereas a file that cannot be
// decoded leaves the model with none.
void ModelViewerRenderer::loadModelTexture(RenderingModel* model, const char* path)
{
    LOG(INFO) << "void ModelViewerRenderer::loadModelTexture(RenderingModel *, const char *)"
              << " " << path;
    if (!doesFileExist(path))
        return;
    model->textureImage = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (model->textureImage.empty()) {
        LOG(INFO) << "Texture isn't loaded!";
        return;
    }
    // Maps the 16-bit range exactly onto 8 bits: 65535 / 257 = 255 and 257 / 257 = 1. Dividing by
    // 256 would bring full white to 255.996 and shift the steps in between.
    if (model->textureImage.depth() != CV_8U)
        model->textureImage.convertTo(model->textureImage, CV_8U, 1.0 / 257);
    if (model->textureImage.channels() == 1) {
        LOG(ERROR) << "Grayscale textures doesn't supported yet!";
        // Despite the message above, a grey picture is used: its value is repeated in three
        // channels so the rest of the code sees an ordinary colour image.
        cv::cvtColor(model->textureImage, model->textureImage, cv::COLOR_GRAY2BGR);
    } else if (model->textureImage.channels() == 2) {
        LOG(ERROR) << "Texture isn't loaded!";
        model->textureImage.release();
        return;
    }
    const int largest = std::max(model->textureImage.rows, model->textureImage.cols);
    if (largest > kMaxTextureSide) {
        // One factor for both sides keeps the proportions. If the longer side is twice
        // `kMaxTextureSide`, s is 0.5 and both sides are halved; the longer one lands exactly on
        // the limit.
        const double s = static_cast<double>(kMaxTextureSide) / largest;
        const cv::Size size(static_cast<int>(std::lround(model->textureImage.cols * s)),
                            static_cast<int>(std::lround(model->textureImage.rows * s)));
        cv::resize(model->textureImage, model->textureImage, size, 0, 0, cv::INTER_LINEAR);
    }
}

// Sets the two maps for physically based shading. The maps take effect together: `bindModelData`
// makes their textures just when both images are present.
void ModelViewerRenderer::loadModelTextures(int id, const char* metallnessPath, const char* roughnessPath)
{
    LOG(INFO) << "void ModelViewerRenderer::loadModelTextures(int, const char *, const char *)"
              << " modelId=" << id;
    const std::lock_guard lock(modelsMutex_);
    RenderingModel* model = findModel(id);
    if (model == nullptr) {
        LOG(ERROR) << "There is no model with id: " << id;
        return;
    }
    // A null path means "leave this map alone", and so does a path without a file, apart from the
    // logged error. The greyscale flag makes OpenCV deliver one 8-bit channel, which is what
    // `makeGreyTexture` expects.
    const auto load = [](const char* path, cv::Mat& image) {
        if (path == nullptr)
            return;
        if (doesFileExist(path))
            image = cv::imread(path, cv::IMREAD_GRAYSCALE);
        else
            LOG(ERROR) << "Texture file doesn't exist: " << path;
    };
    load(metallnessPath, model->metallnessImage);
    load(roughnessPath, model->roughnessImage);
    // Marks the uploaded copy as stale. The next `draw` replaces all of the model's buffers and
    // textures, not just these two.
    model->bound = false;
}

void ModelViewerRenderer::reloadExistedModel(int id, const char* meshPath, const char* texturePath, bool decrypt)
{
    LOG(INFO) << "void ModelViewerRenderer::reloadExistedModel(int, const char *, const char *, bool)"
              << " modelId=" << id << ", " << meshPath << ", " << texturePath << ", " << decrypt;
    // Held through the file reading as well, because the record being changed is one that `draw`
    // walks over. A frame that falls into a reload waits for it.
    const std::lock_guard lock(modelsMutex_);
    RenderingModel* model = findModel(id);
    if (model == nullptr) {
        LOG(ERROR) << "There is no model with id: " << id;
        return;
    }
    // On failure the mesh, its split and the `bound` flag are untouched, so the model goes on
    // being drawn as before.
    if (!loadModelData(model, meshPath, texturePath)) {
        LOG(ERROR) << "Unable to reload data for model with id " << id;
        return;
    }
    // The new mesh gets its own split, so that every vertex carries one texture coordinate again.
    splitModelVertices(*model);
    model->bound = false;
    LOG(INFO) << "void ModelViewerRenderer::reloadExistedModel(int, const char *, const char *, bool)"
              << " data reloaded for model " << id;
}

// Releases the model's OpenGL objects straight away, so unlike the loading methods it needs the
// context current.
void ModelViewerRenderer::removeModel(int id)
{
    LOG(INFO) << "void ModelViewerRenderer::removeModel(int)"
              << " modelId=" << id;
    const std::lock_guard lock(modelsMutex_);
    const auto found = std::find_if(models_.begin(), models_.end(), [id](const auto& m) { return m->id == id; });
    if (found == models_.end()) {
        LOG(ERROR) << "Unable to remove model. There is no model with id: " << id;
        return;
    }
    // The model leaves the list and `currentModel_` is moved on before the record is freed, so
    // neither refers to deleted memory. With models 1, 2, 3 and 1 current, removing 1 makes 2
    // current; removing the last one leaves null.
    RenderingModel* removed = found->release();
    models_.erase(found);
    if (removed == currentModel_) {
        LOG(INFO) << "Removed main model";
        currentModel_ = models_.empty() ? nullptr : models_.front().get();
    }
    releaseRenderingModel(removed);
    LOG(INFO) << "void ModelViewerRenderer::removeModel(int)"
              << " removed model: " << id;
}

void ModelViewerRenderer::changeModelTexture(int id, const char* texturePath)
{
    LOG(INFO) << "void ModelViewerRenderer::changeModelTexture(int, const char *)"
              << " modelId=" << id << ", " << texturePath;
    const std::lock_guard lock(modelsMutex_);
    RenderingModel* model = findModel(id);
    if (model == nullptr) {
        LOG(ERROR) << "There is no model with id: " << id;
        return;
    }
    loadModelTexture(model, texturePath);
    model->bound = false;
}

// Decodes the file and passes it to the overload below, which copies the pixels and does its own
// locking. An empty path or an unreadable picture leaves the present background in place.
void ModelViewerRenderer::setBackgroundImage(const std::string& path)
{
    if (path.empty())
        return;
    cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (image.empty()) {
        LOG(ERROR) << "Unable to load image for background: " << path;
        return;
    }
    if (image.depth() != CV_8U)
        image.convertTo(image, CV_8U, 1.0 / 257);
    // OpenCV decodes to BGR order and the background is put into RGB here, on the CPU. Model
    // textures take the other way: they stay BGR and their shader swaps the channels.
    if (image.channels() == 3)
        cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
    else if (image.channels() == 4)
        cv::cvtColor(image, image, cv::COLOR_BGRA2RGBA);
    else {
        LOG(ERROR) << "Unsupported number of channels in background image: " << image.channels();
        return;
    }
    setBackgroundImage(image.data, image.cols, image.rows, image.channels());
}

// Takes tightly packed 8-bit rows of width * channels bytes in RGB or RGBA order. Null data
// removes the background. Nothing here touches OpenGL, so it can be called without a context;
// `draw` does the upload.
void ModelViewerRenderer::setBackgroundImage(const unsigned char* data, int width, int height, int channels)
{
    const std::lock_guard lock(renderMutex_);
    backgroundImage_.release();
    if (data == nullptr)
        return;
    if (channels != 3 && channels != 4) {
        LOG(ERROR) << "Unable set up background image. Unsupported channels count: " << channels;
        return;
    }
    CHECK(width > 0 && height > 0) << "A background needs a size";
    // The Mat first wraps the caller's memory without copying, which is why the cast is needed,
    // and is just read through. `clone` then makes an own copy, so the caller may free its buffer
    // on return.
    backgroundImage_ = cv::Mat(height, width, CV_8UC(channels), const_cast<unsigned char*>(data)).clone();
    // With a sigma of 64 and a reach of 9 pixels the weights are nearly equal: at the edge of the
    // kernel exp(-81 / 8192) is still about 0.99. The result is close to a plain 19 by 19 average.
    cv::GaussianBlur(backgroundImage_, backgroundImage_, cv::Size(19, 19), 64);
    backgroundUploaded_ = false;
}

// Replaces the background texture and both rectangle buffers with new ones, deleting the old first
// so that changing the picture does not pile up objects. `draw` calls it with `renderMutex_` held
// and a context current.
void ModelViewerRenderer::bindBackgroundTextureData()
{
    deleteTexture(backgroundTexture_);
    deleteBuffer(backgroundPositionBuffer_);
    deleteBuffer(backgroundUvBuffer_);
    glGenTextures(1, &backgroundTexture_);
    glBindTexture(GL_TEXTURE_2D, backgroundTexture_);
    // `setBackgroundImage` lets through 3 or 4 channels, so these two formats cover what can
    // arrive here.
    const GLenum format = backgroundImage_.channels() == 3 ? GL_RGB : GL_RGBA;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), backgroundImage_.cols, backgroundImage_.rows, 0, format,
                 GL_UNSIGNED_BYTE, backgroundImage_.data);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The minifying filter chosen above reads mipmap levels, so they must exist, or the texture
    // would be incomplete and sample as black.
    glGenerateMipmap(GL_TEXTURE_2D);
    backgroundPositionBuffer_ = makeStaticBuffer(kSquareVertices, sizeof kSquareVertices);
    backgroundUvBuffer_ = makeStaticBuffer(kTextureVertices, sizeof kTextureVertices);
}

// Renders one frame into the currently bound framebuffer. Both locks are held for the whole frame,
// so no model can be removed or reloaded while it is being drawn.
void ModelViewerRenderer::draw()
{
    const std::lock_guard renderLock(renderMutex_);
    const std::lock_guard modelsLock(modelsMutex_);
    if (!backgroundImage_.empty() && !backgroundUploaded_) {
        bindBackgroundTextureData();
        backgroundUploaded_ = true;
    }
    // Moves the view before the matrices are recalculated, so the step shows in this very frame.
    if (inertia_)
        applyInertiaStep();
    recalculateMatrices();
    glClearColor(clearColour_[0], clearColour_[1], clearColour_[2], clearColour_[3]);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (!backgroundImage_.empty())
        drawQuad(backgroundProgram_, quadArray_, backgroundPositionLocation_, backgroundUvLocation_,
                 backgroundPositionBuffer_, backgroundUvBuffer_, backgroundTexture_);
    for (auto& model : models_)
        drawModel(model.get());
}

// Uploads the model if needed, sets program, uniforms and attributes, then draws. The upload has
// to come first, since the next step reads the names it creates.
void ModelViewerRenderer::drawModel(RenderingModel* model)
{
    drawModel_bindData(model);
    drawModel_setShadersVars(model);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, model->indexBuffer);
    // The null pointer is an offset of 0 into the bound index buffer. The count comes from the CPU
    // copy of the indices, which `bindModelData` fills together with that buffer.
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(model->indices.size()), GL_UNSIGNED_INT, nullptr);
    // The enable flags belong to the bound vertex array, so they are switched off before it is
    // unbound.
    drawModel_disableBuffers();
    glBindVertexArray(0);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR)
        LOG(ERROR) << "Opengl error in draw model: " << error;
}

void ModelViewerRenderer::drawModel_bindData(RenderingModel* model)
{
    if (!model->bound) {
        bindModelData(model);
        model->bound = true;
    }
}

// Turns the CPU record into OpenGL objects: normals, a flat index list and per-vertex texture
// coordinates are built first, then the old objects are dropped and new ones made. It runs again
// after each change that clears `bound`.
void ModelViewerRenderer::bindModelData(RenderingModel* model)
{
    LOG(INFO) << "virtual void ModelViewerRenderer::bindModelData(RenderingModel *)";
    PlyModel& mesh = *model->mesh;
    computeNormals(mesh, true);
    const size_t vertexCount = mesh.vertices.size() / 3;
    model->indices.clear();
    // A capacity for three indices per face, which is the most the loop below adds.
    model->indices.reserve(mesh.faces.size() * 3);
    for (const auto& face : mesh.faces) {
        // Faces with fewer than three corners span no area and are left out of the index list.
        if (face.size() < 3)
            continue;
        for (size_t k = 0; k < 3; ++k) {
            // An index beyond the vertex buffer would make the GPU read outside it, so a damaged
            // mesh is stopped here, before anything is uploaded.
            CHECK_LT(face[k], vertexCount) << "A face names a vertex the mesh does not have";
            model->indices.push_back(static_cast<uint32_t>(face[k]));
        }
    }
    const bool hasUv = !mesh.uv.empty() && mesh.uv.size() == 6 * mesh.faces.size();
    std::vector<float> vertexUv(2 * vertexCount, 0.f);
    if (hasUv)
        for (size_t f = 0; f < mesh.faces.size(); ++f)
            for (size_t k = 0; k < 3 && k < mesh.faces[f].size(); ++k) {
                // Moves the coordinates from face corners to vertices. For face 2, corner 1 they
                // sit at 6 * 2 + 2 * 1 = 14 and 15, and go to slots 2v and 2v + 1 of that corner's
                // vertex v. Corners sharing a vertex overwrite one another, which is harmless
                // after `splitModelVertices` because they then agree.
                vertexUv[2 * mesh.faces[f][k]] = mesh.uv[6 * f + 2 * k];
                vertexUv[2 * mesh.faces[f][k] + 1] = mesh.uv[6 * f + 2 * k + 1];
            }
    // Clears what an earlier upload left behind. The vertex array is kept and filled again, hence
    // the test for 0 that follows.
    unbindModelData(model);

    if (model->vertexArray == 0)
        glGenVertexArrays(1, &model->vertexArray);
    glBindVertexArray(model->vertexArray);
    // Sizes are in bytes: 3 floats of 4 bytes make 12 per position and per normal, and 2 floats
    // make 8 per texture coordinate.
    model->positionBuffer = makeStaticBuffer(mesh.vertices.data(), vertexCount * 12);
    model->normalBuffer = makeStaticBuffer(mesh.normals.data(), vertexCount * 12);
    if (hasUv)
        model->uvBuffer = makeStaticBuffer(vertexUv.data(), vertexCount * 8);
    glGenBuffers(1, &model->indexBuffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, model->indexBuffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(model->indices.size() * sizeof(uint32_t)),
                 model->indices.data(), GL_STATIC_DRAW);
    // Unbound while the index buffer is still attached, because a vertex array remembers its index
    // buffer and later bindings must not alter it.
    glBindVertexArray(0);

    if (!model->textureImage.empty()) {
        const cv::Mat image = model->textureImage.isContinuous() ? model->textureImage : model->textureImage.clone();
        glGenTextures(1, &model->colourTexture);
        glBindTexture(GL_TEXTURE_2D, model->colourTexture);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        if (maxAnisotropy_ > 0)
            glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, maxAnisotropy_);
        // The bytes are BGR(A); the shader swaps blue and red.
        const GLenum format = image.channels() == 3 ? GL_RGB : GL_RGBA;
        // `loadModelTexture` leaves 3 or 4 channels, so the choice between the two formats is
        // complete. With the alignment of 1 set above, 3-byte pixels are read properly at any
        // width.
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), image.cols, image.rows, 0, format, GL_UNSIGNED_BYTE,
                     image.data);
        glGenerateMipmap(GL_TEXTURE_2D);
    }
    if (!model->metallnessImage.empty() && !model->roughnessImage.empty()) {
        model->metallnessTexture = makeGreyTexture(model->metallnessImage);
        model->roughnessTexture = makeGreyTexture(model->roughnessImage);
    }
    if (const GLenum error = glGetError(); error != GL_NO_ERROR)
        LOG(ERROR) << "Opengl error in bind: " << error;
}

// Deletes the model's buffers and textures but not its vertex array, which a new upload goes on
// using; `releaseRenderingModel` deletes that one. The context that made them must be current.
void ModelViewerRenderer::unbindModelData(RenderingModel* model)
{
    LOG(INFO) << "Unbinding model data...";
    deleteBuffer(model->positionBuffer);
    deleteBuffer(model->normalBuffer);
    deleteBuffer(model->uvBuffer);
    deleteBuffer(model->indexBuffer);
    deleteTexture(model->colourTexture);
    deleteTexture(model->metallnessTexture);
    deleteTexture(model->roughnessTexture);
}

// Selects the model program and hands it everything a draw needs: matrices, lights, switches,
// textures and vertex attributes. It leaves the model's vertex array bound for the draw call that
// follows.
void ModelViewerRenderer::drawModel_setShadersVars(RenderingModel* model)
{
    glUseProgram(modelProgram_);
    uploadMatrix(modelProgram_, "modelViewProjectionMat", mvp_);
    uploadMatrix(modelProgram_, "modelMat", model_);
    uploadMatrix(modelProgram_, "modelMat_IT", modelInverseTranspose_);
    uploadMatrix(modelProgram_, "viewMat_I", viewInverse_);
    // Sends four lights in one call by reading 12 consecutive floats from the first one on, so
    // whichever array is chosen must hold at least four.
    glUniform3fv(glGetUniformLocation(modelProgram_, "lightPosition"), 4, (liveFrame_ ? liveLights_ : lights_)[0].val);
    setBool(modelProgram_, "useLighting", lighting_);
    setBool(modelProgram_, "isSurface", surfaceMode_);
    setBool(modelProgram_, "isAlphaTest", alphaTest_);
    if (const GLint location = glGetUniformLocation(modelProgram_, "alphaTestValue"); location >= 0)
        glUniform1f(location, kAlphaTestValue);
    glUniform1i(glGetUniformLocation(modelProgram_, "textureSampler"), 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, model->colourTexture);
    // Both maps or neither: with just one of them the shader would sample an unset texture for the
    // other.
    const bool pbr = model->metallnessTexture != 0 && model->roughnessTexture != 0;
    setBool(modelProgram_, "usePBR", pbr);
    if (pbr) {
        glUniform1i(glGetUniformLocation(modelProgram_, "metallnessMap"), 1);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, model->metallnessTexture);
        glUniform1i(glGetUniformLocation(modelProgram_, "roughnessMap"), 2);
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, model->roughnessTexture);
        // Texture uploads elsewhere bind to whichever unit is active, so unit 0 is made active
        // again; otherwise they would replace the roughness map's binding.
        glActiveTexture(GL_TEXTURE0);
    }
    glBindVertexArray(model->vertexArray);
    // Skips an attribute the program does not use (location -1) and a buffer the mesh does not
    // have, such as the coordinates of a model without them. A skipped attribute stays disabled
    // and reads one constant value for all vertices.
    const auto attribute = [](int location, GLuint buffer, int size) {
        if (location < 0 || buffer == 0)
            return;
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glEnableVertexAttribArray(static_cast<GLuint>(location));
        glVertexAttribPointer(static_cast<GLuint>(location), size, GL_FLOAT, GL_FALSE, 0, nullptr);
    };
    attribute(positionLocation_, model->positionBuffer, 3);
    attribute(normalLocation_, model->normalBuffer, 3);
    attribute(uvLocation_, model->uvBuffer, 2);
    // The attribute pointers have already recorded their buffers, so dropping this binding does
    // not affect the draw.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void ModelViewerRenderer::drawModel_disableBuffers()
{
    for (const int location : {positionLocation_, normalLocation_, uvLocation_})
        if (location >= 0)
            glDisableVertexAttribArray(static_cast<GLuint>(location));
}

// Rebuilds the texture's mipmaps before drawing, so the caller's texture is changed apart from its
// base level. `drawRotatedTexture` leaves the texture as it is and takes the background's corner
// positions instead.
void ModelViewerRenderer::drawVideoTexture(uint32_t texture)
{
    drawTextureOnly(texture, videoPositionBuffer_, true);
}

void ModelViewerRenderer::drawRotatedTexture(uint32_t texture)
{
    drawTextureOnly(texture, backgroundPositionBuffer_, false);
}

// Clears to opaque black and fills the view with one texture, using the background program but
// none of the models. The clear comes before the buffer test, so without the rectangle buffers the
// result is a black frame and not the previous picture.
void ModelViewerRenderer::drawTextureOnly(uint32_t texture, uint32_t positions, bool mipmaps)
{
    const std::lock_guard renderLock(renderMutex_);
    const std::lock_guard modelsLock(modelsMutex_);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (positions == 0 || videoUvBuffer_ == 0)
        return;
    if (mipmaps) {
        glBindTexture(GL_TEXTURE_2D, texture);
        glGenerateMipmap(GL_TEXTURE_2D);
    }
    drawQuad(backgroundProgram_, quadArray_, backgroundPositionLocation_, backgroundUvLocation_, positions,
             videoUvBuffer_, texture);
}

} // namespace vendrill
