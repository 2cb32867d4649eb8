/*
 * Draws models whose vertices are moved by weighted offsets, on top of the base viewer's loading
 * and drawing. The loaders store the offsets on the model as a matrix with one row per mesh vertex
 * and one column per shape; drawing turns it once into a float texture and then sends a row of
 * weights as uniforms. That row is picked by the clock, or by the caller once frameSetFromOutside
 * is set. Loading, stopping and frame selection share animationMutex_ with the drawing step.
 * Rebinding a model drops offsets that no longer fit its mesh and lets the texture be built again.
 */
#include "graphics/AnimatedModelViewerRenderer.h"

#include "GlBuffers.h"
#include "base/Check.h"
#include "base/StoredRecords.h"
#include "io/BlendshapeFiles.h"
#include "io/TextData.h"
#include "utils/PinholeCamera.h"

#include <epoxy/gl.h>
#include <opencv2/core/persistence.hpp>

#include <cmath>
#include <fstream>

namespace vendrill {
namespace {

// Playback runs at 30 rows of weights per second, whatever rate draw() is called at.
constexpr float kFrameSeconds = 0.033333335f;
// Upper limit on the weights sent to the shader in one draw; shapes beyond the first 100 get no
// weight.
constexpr int kMaxShaderWeights = 100;

/// P of a pinhole camera, rows top to bottom.
cv::Matx44f cameraProjection(const PinholeCamera& camera)
{
    float values[16];
    get_gl_proj_mat(values, camera, false);
    return cv::Matx44f(values);
}

} // namespace

// Fills 16 floats, row by row, that take camera space (x right, y down, z forward) to clip space.
// Since w becomes z, x ends as 2 * (fx * X / Z + cx) / W - 1, so pixel column 0 lands on -1 and
// column W on +1. Without flip, image row 0 lands on +1, the top; with flip it lands on -1 and the
// depth row is zero, so the depth carries no information. The camera's image size must not be
// zero, because both sides are divided by it.
void get_gl_proj_mat(float* out, const PinholeCamera& camera, bool flip)
{
    double fx = 0, fy = 0, cx = 0, cy = 0;
    camera.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    const double W = camera.imageSize.width, H = camera.imageSize.height;
    // The two depth constants put the near plane at 0.01 and the far plane at 100: for Z = 0.01,
    // 1.0002 * 0.01 - 0.020002 is about -0.01, which divided by w = 0.01 gives -1, and Z = 100
    // gives about +1.
    const float rows[16] = {static_cast<float>(2 * fx / W),
                            0,
                            static_cast<float>(2 * cx / W - 1),
                            0,
                            0,
                            static_cast<float>(flip ? 2 * fy / H : -2 * fy / H),
                            static_cast<float>(flip ? 2 * cy / H - 1 : -(2 * cy / H - 1)),
                            0,
                            0,
                            0,
                            flip ? 0.f : 1.0002f,
                            flip ? 0.f : -0.020002f,
                            0,
                            0,
                            1,
                            0};
    std::copy(std::begin(rows), std::end(rows), out);
}

AnimatedModelViewerRenderer::AnimatedModelViewerRenderer()
{
    indexedDrawing_ = true;
}

// The static_casts throughout this class depend on this factory: an override must still return an
// AnimatedRenderingModel or a type derived from it.
RenderingModel* AnimatedModelViewerRenderer::createRenderingModel()
{
    return new AnimatedRenderingModel();
}

// A null result passes through the cast as null, so callers test the pointer before using it.
AnimatedRenderingModel* AnimatedModelViewerRenderer::findAnimated(int id)
{
    return static_cast<AnimatedRenderingModel*>(findModel(id));
}

std::string AnimatedModelViewerRenderer::getModelVertexShaderBase64()
{
    return get_file_animatedmodelshader_vertex_glsl();
}

void AnimatedModelViewerRenderer::initializeShaders()
{
    LOG(INFO) << "virtual void AnimatedModelViewerRenderer::initializeShaders()";
    const std::lock_guard lock(renderMutex_);
    ModelViewerRenderer::initializeShaders();
    // The location can be asked for only after the base call has built modelProgram_. It is -1
    // when the program has no active attribute of that name, and the drawing code then skips the
    // index buffer.
    vertexIndexLocation_ = glGetAttribLocation(modelProgram_, "vertexIndex");
}

// The list is opened before the model is loaded, so an unreadable list returns 0 and leaves no
// model behind.
int AnimatedModelViewerRenderer::loadNewModelWithBlendshapes(const char* meshPath, const char* texturePath,
                                                             bool decrypt, const std::string& blendshapesFolder,
                                                             const std::string& listPath)
{
    std::ifstream list(listPath);
    if (!list) {
        LOG(ERROR) << "Unable to read blendshapes list file: " << listPath;
        return 0;
    }
    return loadNewModelWithBlendshapes(meshPath, texturePath, decrypt, blendshapesFolder, list);
}

int AnimatedModelViewerRenderer::loadNewModelWithBlendshapes(const char* meshPath, const char* texturePath,
                                                             bool decrypt, const std::string& blendshapesFolder,
                                                             std::istream& list)
{
    const int id = loadNewModel(meshPath, texturePath, decrypt);
    AnimatedRenderingModel* model = findAnimated(id);
    if (id == 0 || model == nullptr) {
        LOG(ERROR) << "Unable load model";
        return 0;
    }
    // Failing to load the shapes is logged but does not undo the model: the caller still gets a
    // valid id and the mesh is drawn without deformation.
    if (!loadModelBlendshapes(model, blendshapesFolder, list))
        LOG(ERROR) << "Unable load blendshapes";
    return id;
}

int AnimatedModelViewerRenderer::loadNewModelWithBlendshapes(const char* meshPath, const char* texturePath,
                                                             bool decrypt, const std::string& blendshapesFolder,
                                                             const std::vector<std::string>& names)
{
    const int id = loadNewModel(meshPath, texturePath, decrypt);
    AnimatedRenderingModel* model = findAnimated(id);
    if (id == 0 || model == nullptr) {
        LOG(ERROR) << "Unable load model";
        return 0;
    }
    if (!loadModelBlendshapes(model, blendshapesFolder, names))
        LOG(ERROR) << "Unable load blendshapes";
    return id;
}

bool AnimatedModelViewerRenderer::loadModelBlendshapes(AnimatedRenderingModel* model, const std::string& folder,
                                                       std::istream& list)
{
    std::vector<std::string> names;
    if (!loadLinesFromTextFile(list, names)) {
        LOG(ERROR) << "Unable load blendshapes list";
        return false;
    }
    return loadModelBlendshapes(model, folder, names);
}

// Reads one row of 3 floats per loaded vertex for each name, then spreads the rows over the mesh.
// Loading may split a vertex into several; vertexGroups[v] lists the mesh vertices that stem from
// loaded vertex v, and all of them must get the same offsets or the surface would tear at the
// split.
bool AnimatedModelViewerRenderer::loadModelBlendshapes(AnimatedRenderingModel* model, const std::string& folder,
                                                       const std::vector<std::string>& names)
{
    const size_t loadedVertices = model->vertexGroups.size();
    cv::Mat shapes;
    if (!loadBinBlendshapes(folder, 3 * loadedVertices, names, shapes)) {
        LOG(ERROR) << "Unable load blendshapes from directory: " << folder;
        return false;
    }
    // No shapes at all counts as success and leaves the model's blendshapes untouched.
    if (shapes.rows == 0)
        return true;
    // One row per loaded vertex, one column per shape; then every copy made by the split gets its vertex's row.
    const cv::Mat perVertex = shapes.reshape(3, shapes.rows).t();
    // For 2 shapes of 4 loaded vertices the 2 x 12 floats above become 2 x 4 three-channel
    // elements, and after the transpose 4 rows of 2.
    const size_t vertexCount = model->mesh->vertices.size() / 3;
    // Starting from zeros means a mesh vertex that no group names has zero offsets and stays where
    // it is.
    cv::Mat grown = cv::Mat::zeros(static_cast<int>(vertexCount), perVertex.cols, CV_32FC3);
    for (size_t v = 0; v < loadedVertices; ++v)
        for (const size_t copy : model->vertexGroups[v]) {
            CHECK_LT(copy, vertexCount) << "A vertex group names a vertex the mesh does not have";
            perVertex.row(static_cast<int>(v)).copyTo(grown.row(static_cast<int>(copy)));
        }
    model->blendshapes = grown;
    return true;
}

// Takes the shapes from the morph targets that came with the mesh instead of from separate files.
// A model without targets is still a success: its id is returned with a count of 0.
int AnimatedModelViewerRenderer::loadNewModelWithBlendshapesFromGltf(const char* path, const char* texturePath)
{
    const int id = loadNewModel(path, texturePath, false);
    AnimatedRenderingModel* model = findAnimated(id);
    if (id == 0 || model == nullptr)
        return 0;
    const std::vector<std::vector<float>>& targets = model->mesh->morphTargets;
    const size_t vertexCount = model->mesh->vertices.size() / 3;
    model->blendshapesCount = static_cast<int>(targets.size());
    if (targets.empty())
        return id;
    // One row per target, zero-filled, so a target shorter than the mesh leaves its remaining
    // vertices unmoved.
    cv::Mat shapes = cv::Mat::zeros(static_cast<int>(targets.size()), static_cast<int>(vertexCount), CV_32FC3);
    for (size_t i = 0; i < targets.size(); ++i) {
        // A target never reads past its own length, even if the split added vertices.
        const size_t count = std::min(targets[i].size(), 3 * vertexCount);
        std::copy_n(targets[i].data(), count, shapes.ptr<float>(static_cast<int>(i)));
    }
    // Transposed to one row per vertex, the layout that makeBlendshapeTexture and the size test in
    // bindModelData expect.
    model->blendshapes = shapes.t();
    return id;
}

// Holds the render mutex and then the models mutex for the whole frame. Animation time is counted
// from the first draw, not from the clock's own origin, which keeps the seconds small enough for a
// float to resolve single frames.
void AnimatedModelViewerRenderer::draw()
{
    const std::lock_guard renderLock(renderMutex_);
    const std::lock_guard modelsLock(modelsMutex_);
    if (!clockStarted_) {
        clockStart_ = clock();
        clockStarted_ = true;
    }
    ModelViewerRenderer::draw();
}

void AnimatedModelViewerRenderer::bindModelData(RenderingModel* base)
{
    LOG(INFO) << "virtual void AnimatedModelViewerRenderer::bindModelData(RenderingModel *)";
    ModelViewerRenderer::bindModelData(base);
    auto* model = static_cast<AnimatedRenderingModel*>(base);
    const size_t vertexCount = model->mesh->vertices.size() / 3;
    // A reload may bring a mesh of another size; shapes made for the old one would move the wrong vertices and
    // leave the rest reading past the texture, so they are dropped.
    if (!model->blendshapes.empty() && static_cast<size_t>(model->blendshapes.rows) != vertexCount) {
        LOG(ERROR) << "Blendshapes of " << model->blendshapes.rows << " vertices dropped for a mesh of " << vertexCount
                   << " vertices, model " << model->id;
        model->blendshapes.release();
        model->blendshapesCount = 0;
        model->blendshapesInRow = 1;
    }
    // Every vertex carries its own number as an integer attribute, which drawModel_setShadersVars
    // feeds to vertexIndex.
    std::vector<int32_t> indices(vertexCount);
    for (size_t i = 0; i < vertexCount; ++i)
        indices[i] = static_cast<int32_t>(i);
    model->vertexIndexBuffer = gl::makeStaticBuffer(indices.data(), indices.size() * sizeof(int32_t));
    if (const GLenum error = glGetError(); error != GL_NO_ERROR)
        LOG(ERROR) << "Opengl error in bind animated model: " << error;
}

void AnimatedModelViewerRenderer::unbindModelData(RenderingModel* base)
{
    LOG(INFO) << "virtual void AnimatedModelViewerRenderer::unbindModelData(RenderingModel *)";
    ModelViewerRenderer::unbindModelData(base);
    auto* model = static_cast<AnimatedRenderingModel*>(base);
    // Only the GL copy goes. The offsets stay in model->blendshapes, so drawModel_bindData can
    // build the texture again.
    gl::deleteTexture(model->blendshapeTexture);
    // A rebound model makes its texture again rather than keep a deleted name.
    model->blendshapeTextureMade = false;
    gl::deleteBuffer(model->vertexIndexBuffer);
}

// Packs the offsets into an RGB float texture, one texel per vertex and shape. Texels run vertex
// by vertex, so shape s of vertex v sits at column (v % inRow) * shapes + s of texture row v /
// inRow. The matrix must not be empty, since inRow would be 0 and is divided by; the caller checks
// this.
void AnimatedModelViewerRenderer::makeBlendshapeTexture(AnimatedRenderingModel& model)
{
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    const long vertices = model.blendshapes.rows, shapes = model.blendshapes.cols;
    // Rounded up, so that the rows never outnumber the size limit. With a limit of 4096, 10000
    // vertices give inRow = 14095 / 4096 = 3 and a height of 10002 / 3 = 3334.
    const long inRow = (vertices + maxSize - 1) / maxSize;
    model.blendshapesInRow = static_cast<int>(inRow);
    model.blendshapesCount = static_cast<int>(shapes);
    const long width = inRow * shapes, height = (vertices + inRow - 1) / inRow;
    // The upload reads the texels as one unbroken block, so a matrix with gaps between its rows is
    // packed first.
    const cv::Mat data = model.blendshapes.isContinuous() ? model.blendshapes : model.blendshapes.clone();
    const auto* texels = data.ptr<float>();
    glGenTextures(1, &model.blendshapeTexture);
    glBindTexture(GL_TEXTURE_2D, model.blendshapeTexture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // The last texture row may be only partly filled, and a single upload would then read past the
    // end of the data. With 10000 vertices, 50 shapes and 3 vertices per row, the texture has 150
    // * 3334 = 500100 texels but the matrix only 500000.
    if (width * height == vertices * shapes) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB32F, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGB,
                     GL_FLOAT, texels);
    } else {
        // A null pointer only reserves the storage; the full rows and then the partial one are
        // copied in afterwards.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB32F, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGB,
                     GL_FLOAT, nullptr);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height - 1), GL_RGB,
                        GL_FLOAT, texels);
        // In the same example the 3333 full rows take 499950 texels, which leaves 50: the shapes
        // of the one remaining vertex.
        const long rest = vertices * shapes - width * (height - 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(height - 1), static_cast<GLsizei>(rest), 1, GL_RGB,
                        GL_FLOAT, texels + 3 * width * (height - 1));
    }
    // Each texel belongs to one vertex and one shape, so blending neighbours would mix unrelated
    // offsets. The default minifying filter also needs mipmaps, and without them the texture would
    // be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR)
        LOG(ERROR) << "Opengl error generating blendshapes texture: " << error;
    // Set even after a logged error, so the upload is not repeated on every draw.
    model.blendshapeTextureMade = true;
}

void AnimatedModelViewerRenderer::drawModel_bindData(RenderingModel* base)
{
    ModelViewerRenderer::drawModel_bindData(base);
    auto* model = static_cast<AnimatedRenderingModel*>(base);
    // The texture is made on the first draw that needs it, because the loaders only fill the
    // matrix and make no GL calls for it themselves.
    if (!model->blendshapeTextureMade && !model->blendshapes.empty())
        makeBlendshapeTexture(*model);
}

// Chooses the row of weights for this draw and hands weights, offsets and vertex numbers to the
// shader. When playback has run past its last row and does not repeat, it stops the animation here
// and draws the model undeformed.
void AnimatedModelViewerRenderer::drawModel_setShadersVars(RenderingModel* base)
{
    const std::lock_guard lock(animationMutex_);
    ModelViewerRenderer::drawModel_setShadersVars(base);
    auto* model = static_cast<AnimatedRenderingModel*>(base);
    const auto now = clock();
    const bool apply = model->animationActive && model->blendshapeTextureMade && model->blendshapeTexture != 0;
    // Written for both outcomes: a uniform keeps its value between draws, so a model without
    // shapes would otherwise inherit the setting of the one drawn before it.
    glUniform1i(glGetUniformLocation(modelProgram_, "applyBlendshapes"), apply ? 1 : 0);
    lastAppliedWeights_.clear();
    if (apply) {
        if (!model->frameSetFromOutside) {
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - clockStart_).count();
            const float t = static_cast<float>(micros) / 1000000.f;
            // Zero means not started. The first draw that applies the animation supplies the start
            // time, so time spent between loading and drawing skips no frames.
            if (model->animationStart == 0)
                model->animationStart = t;
            // At 0.51 s after the start this gives 0.51 / 0.0333 = 15.3, so frame 15. With 10 rows
            // that is past the end: repeating shows row 15 % 10 = 5, otherwise the animation ends.
            const int frame = static_cast<int>(std::floor((t - model->animationStart) / kFrameSeconds));
            // Both conditions imply at least one row, which keeps the remainder below from
            // dividing by zero. An animation without rows goes straight to the ending branch.
            if (frame < model->weights.rows || (repeat_ && model->weights.rows > 0)) {
                currentFrame_ = frame % model->weights.rows;
            } else {
                // stopAnimation locks animationMutex_ again on this thread, so the mutex has to be
                // recursive. The ended callbacks also run while it is held, and under draw() the
                // render and models mutexes are held too, so a slow callback stalls drawing.
                stopAnimation(model->id);
                handleAnimationEndedEvent();
                // The uniform was already set to 1 above, while the weights have just been
                // released.
                glUniform1i(glGetUniformLocation(modelProgram_, "applyBlendshapes"), 0);
                return;
            }
        }
        glUniform1i(glGetUniformLocation(modelProgram_, "blendshapesCount"), model->blendshapesCount);
        glUniform1i(glGetUniformLocation(modelProgram_, "blendshapesInRow"), model->blendshapesInRow);
        // The weights are read inside their matrix only: the row is clamped and missing columns count as zero.
        std::vector<float> row(static_cast<size_t>(std::min(model->blendshapesCount, kMaxShaderWeights)), 0.f);
        if (!model->weights.empty()) {
            // currentFrame_ is one value for the whole renderer and may come unchecked from
            // setCurrentAnimationFrame. With 10 rows, frame 12 uses row 9 and frame -1 uses row 0;
            // a single live row is used whatever the frame number is.
            const int r = std::clamp(currentFrame_, 0, model->weights.rows - 1);
            cv::Mat weights;
            // The conversion lets weights be stored in another depth, such as double, and still be
            // read as float.
            model->weights.row(r).convertTo(weights, CV_32F);
            for (int i = 0; i < static_cast<int>(row.size()) && i < static_cast<int>(weights.total()); ++i)
                row[static_cast<size_t>(i)] = weights.at<float>(i);
        }
        glUniform1fv(glGetUniformLocation(modelProgram_, "blendshapesWeights"), static_cast<GLsizei>(row.size()),
                     row.data());
        lastAppliedWeights_ = row;
        // The attribute pointer remembers the buffer bound when it is set, so unbinding straight
        // afterwards does no harm.
        if (vertexIndexLocation_ >= 0) {
            glBindBuffer(GL_ARRAY_BUFFER, model->vertexIndexBuffer);
            glEnableVertexAttribArray(static_cast<GLuint>(vertexIndexLocation_));
            glVertexAttribIPointer(static_cast<GLuint>(vertexIndexLocation_), 1, GL_INT, 0, nullptr);
            glBindBuffer(GL_ARRAY_BUFFER, 0);
        }
        glUniform1i(glGetUniformLocation(modelProgram_, "blendshapesSampler"), 3);
        glActiveTexture(GL_TEXTURE3);
        glBindTexture(GL_TEXTURE_2D, model->blendshapeTexture);
        // Unit 0 is made active again so that a later texture bind does not replace the offsets on
        // unit 3.
        glActiveTexture(GL_TEXTURE0);
    }
    if (const GLenum error = glGetError(); error != GL_NO_ERROR)
        LOG(ERROR) << "Opengl error set shader vars: " << error;
}

void AnimatedModelViewerRenderer::drawModel_disableBuffers()
{
    ModelViewerRenderer::drawModel_disableBuffers();
    // Left enabled, the attribute would keep reading this model's index buffer during later draws
    // of other geometry.
    if (vertexIndexLocation_ >= 0)
        glDisableVertexAttribArray(static_cast<GLuint>(vertexIndexLocation_));
}

// Frees the matrices before the base call and does not touch the model after it. The texture and
// index buffer are deleted in unbindModelData.
void AnimatedModelViewerRenderer::releaseRenderingModel(RenderingModel* base)
{
    if (base == nullptr)
        return;
    auto* model = static_cast<AnimatedRenderingModel*>(base);
    model->blendshapes.release();
    model->weights.release();
    ModelViewerRenderer::releaseRenderingModel(base);
}

// Replaces the model's weights with the "Animation" matrix of the file, one row per frame. The
// lock is held throughout, so drawing sees either the old state or the finished new one.
void AnimatedModelViewerRenderer::loadAnimation(int id, const char* path)
{
    LOG(INFO) << "void AnimatedModelViewerRenderer::loadAnimation(int, const char *)"
              << " " << id << " " << path;
    const std::lock_guard lock(animationMutex_);
    AnimatedRenderingModel* model = findAnimated(id);
    if (model == nullptr) {
        LOG(ERROR) << "Unable to load animation. Model with id not found: " << id;
        return;
    }
    model->animationActive = false;
    model->animationStart = 0;
    model->weights.release();
    try {
        cv::FileStorage storage = vendrill::openRecordForReading(path);
        if (storage.isOpened())
            storage["Animation"] >> model->weights;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Unable to load animation: " << e.what();
        model->weights.release();
    }
    // Active even when nothing could be read. With clock-driven playback, the next draw that
    // applies shapes finds no rows, ends the animation and calls the ended callbacks, so a
    // listener still hears of it.
    model->animationActive = true;
}

void AnimatedModelViewerRenderer::stopAnimation(int id)
{
    LOG(INFO) << "void AnimatedModelViewerRenderer::stopAnimation(int)"
              << " " << id;
    const std::lock_guard lock(animationMutex_);
    AnimatedRenderingModel* model = findAnimated(id);
    if (model == nullptr) {
        LOG(ERROR) << "Unable to stop animation. Model with id not found: " << id;
        return;
    }
    model->animationActive = false;
    model->animationStart = 0;
    model->weights.release();
}

// Applies to all models. The frame number keeps growing while repeating, so switching this off
// after the first pass ends the animation at the next draw, not at the end of the current pass.
void AnimatedModelViewerRenderer::setRepeatAnimation(bool repeat)
{
    repeat_ = repeat;
}

// 0 stands both for an unknown id and for a model without weights.
int AnimatedModelViewerRenderer::getAnimationFramesCount(int id)
{
    const std::lock_guard lock(animationMutex_);
    AnimatedRenderingModel* model = findAnimated(id);
    if (model == nullptr) {
        LOG(ERROR) << "Model with id not found: " << id;
        return 0;
    }
    return model->weights.rows;
}

// From here on the clock no longer picks frames for this model, until removeLiveAnimation clears
// the flag. The frame is stored as given and clamped when drawn.
void AnimatedModelViewerRenderer::setCurrentAnimationFrame(int id, int frame)
{
    const std::lock_guard lock(animationMutex_);
    AnimatedRenderingModel* model = findAnimated(id);
    if (model == nullptr) {
        LOG(ERROR) << "Unable to set frame number. Model with id not found: " << id;
        return;
    }
    currentFrame_ = frame;
    model->frameSetFromOutside = true;
}

int AnimatedModelViewerRenderer::getBlendshapesCount(int id)
{
    AnimatedRenderingModel* model = findAnimated(id);
    if (model == nullptr) {
        LOG(ERROR) << "Model with id not found: " << id;
        return 0;
    }
    return model->blendshapesCount;
}

// Shows the model as a real camera would see it, with weights and pose supplied per frame. It
// writes the final matrices directly, bypassing rotation_, centring_ and view_; the next change
// that sets matricesDirty_, such as a gesture, brings the viewer's own camera back.
void AnimatedModelViewerRenderer::setBlendshapesAndPosition(int id, const cv::Mat& weights, const PinholeCamera& camera,
                                                            const cv::Mat& pose)
{
    AnimatedRenderingModel* model = findAnimated(id);
    if (model == nullptr) {
        LOG(ERROR) << "Unable to set live animation. Model with id not found: " << id;
        return;
    }
    CHECK(pose.rows == 4 && pose.cols == 4) << "A pose is a 4 x 4 matrix";
    cv::Matx44f poseMatrix;
    // The temporary Mat wraps poseMatrix's own storage, so the converted values land in it
    // directly.
    pose.convertTo(cv::Mat(4, 4, CV_32F, poseMatrix.val), CV_32F);
    mvp_ = cameraProjection(camera) * poseMatrix;
    // Lit in the camera's own frame, at the viewer's scale: the model matrix is the pose itself, so that positions
    // keep their translation and normals turn with the head, the eye sits at the origin, and the viewer's lights
    // keep their place around the head (its x right, y up, z towards the eye; the camera's y down, z away).
    model_ = fitScale_ * poseMatrix;
    // Normals need the inverse transpose to stay perpendicular to the surface when the model
    // matrix scales.
    modelInverseTranspose_ = model_.inv().t();
    viewInverse_ = cv::Matx44f::eye();
    // The lights follow the transformed centre of the mesh. With that centre at (0, 0, 10), a
    // light at (-2, 0.15, 4) goes to (-2, -0.15, 6), nearer the camera and slightly above.
    const float* c = model->mesh->centre;
    const cv::Vec4f centre = model_ * cv::Vec4f(c[0], c[1], c[2], 1);
    for (int i = 0; i < 4; ++i)
        liveLights_[i] = cv::Vec3f(centre[0] + lights_[i][0], centre[1] - lights_[i][1], centre[2] - lights_[i][2]);
    liveFrame_ = true;
    // Assigning a cv::Mat shares its data, so a caller that overwrites the same buffer later
    // changes what is drawn.
    model->weights = weights;
    model->animationActive = true;
    model->frameSetFromOutside = true;
    // Keeps recalculateMatrices from replacing the matrices just written.
    matricesDirty_ = false;
}

// Supplies weights directly and, if a pose is given, steers the viewer's own camera with it
// instead of bypassing that camera as setBlendshapesAndPosition does. Without a pose the current
// view stays. The weights share their data with the caller's matrix.
void AnimatedModelViewerRenderer::setLiveAnimation(int id, cv::Mat weights, const cv::Mat* pose)
{
    const std::lock_guard lock(animationMutex_);
    AnimatedRenderingModel* model = findAnimated(id);
    if (model == nullptr) {
        LOG(ERROR) << "Unable to set live animation. Model with id not found: " << id;
        return;
    }
    model->animationActive = false;
    model->animationStart = 0;
    model->weights.release();
    model->weights = weights;
    model->animationActive = true;
    model->frameSetFromOutside = true;
    if (pose != nullptr) {
        CHECK(pose->rows == 4 && pose->cols == 4) << "A pose is a 4 x 4 matrix";
        cv::Matx44f poseMatrix;
        pose->convertTo(cv::Mat(4, 4, CV_32F, poseMatrix.val), CV_32F);
        // The pose's values taken as columns give the turn; its last row would carry the translation into w, so
        // the turn keeps only the 3 x 3 part and the translation moves into the centring.
        rotation_ = cv::Matx44f::eye();
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                rotation_(row, column) = poseMatrix(column, row);
        // Replaces the centring from ResetCameraPosition. It is applied before the turn, because
        // the model matrix is fitScale_ * rotation_ * centring_.
        centring_ = cv::Matx44f::eye();
        for (int row = 0; row < 3; ++row)
            centring_(row, 3) = poseMatrix(row, 3);
        matricesDirty_ = true;
    }
}

// Returns the model to clock-driven playback. The rotation and centring taken from a live pose
// stay in place until ResetCameraPosition sets them anew.
void AnimatedModelViewerRenderer::removeLiveAnimation(int id)
{
    const std::lock_guard lock(animationMutex_);
    AnimatedRenderingModel* model = findAnimated(id);
    if (model == nullptr) {
        LOG(ERROR) << "Unable to remove live animation. Model with id not found: " << id;
        return;
    }
    model->animationActive = false;
    model->frameSetFromOutside = false;
    model->animationStart = 0;
    model->weights.release();
    matricesDirty_ = true;
}

void AnimatedModelViewerRenderer::subscribeToAnimationEndedEvent(std::function<void()> callback)
{
    animationEndedCallbacks_.push_back(std::move(callback));
}

// Runs the callbacks in the order they were added and skips empty ones. A callback must not
// subscribe another from inside, since growing the vector would invalidate this loop.
void AnimatedModelViewerRenderer::handleAnimationEndedEvent()
{
    for (const auto& callback : animationEndedCallbacks_)
        if (callback)
            callback();
}

} // namespace vendrill
