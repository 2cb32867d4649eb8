#pragma once

// Draws textured meshes with OpenGL over an optional background picture, for the preview of a head model. Models are
// drawn in load order into whatever framebuffer is bound when `draw` runs, on a thread with a current context; the
// renderer reads nothing back. A camera fits all models into a rendering area of the viewport, and gestures turn,
// pan and zoom the view.
//
// Matrices follow the OpenGL convention: column vectors, the rightmost factor applies first.

#include "graphics/PlyModel.h"
#include "graphics/Shaders.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vendrill {

class IRenderer {
public:
    virtual ~IRenderer() = default;
};

class IModelViewerRenderer : public IRenderer {};

/// One loaded model and its OpenGL objects (0 when absent).
struct RenderingModel {
    virtual ~RenderingModel() = default;

    int id = 0;
    std::unique_ptr<PlyModel> mesh;
    cv::Mat textureImage;    ///< 8-bit BGR or BGRA
    cv::Mat metallnessImage; ///< 8-bit grey
    cv::Mat roughnessImage;  ///< 8-bit grey
    std::vector<uint32_t> indices;
    /// Per vertex of the mesh as loaded: its own index, then the copies made when vertices were split by UV.
    std::vector<std::vector<size_t>> vertexGroups;
    uint32_t vertexArray = 0;
    uint32_t positionBuffer = 0;
    uint32_t normalBuffer = 0;
    uint32_t uvBuffer = 0;
    uint32_t indexBuffer = 0;
    uint32_t colourTexture = 0;
    uint32_t metallnessTexture = 0;
    uint32_t roughnessTexture = 0;
    bool bound = false;
};

class ModelViewerRenderer : public IModelViewerRenderer {
public:
    ModelViewerRenderer();
    ~ModelViewerRenderer() override;
    ModelViewerRenderer(const ModelViewerRenderer&) = delete;
    ModelViewerRenderer& operator=(const ModelViewerRenderer&) = delete;

    virtual void initializeOpenGL();
    virtual void resizeOpenGL(int width, int height);
    virtual void draw();
    virtual void deinitializeOpenGL();
    virtual void changeRenderingMode(bool surface);
    virtual PlyModel* GetModel();
    virtual cv::Mat* GetTexture();

    /// The new model's id (1, 2, ... in load order), or 0 when the mesh does not load.
    int loadNewModel(const char* meshPath, const char* texturePath, bool decrypt);
    void reloadExistedModel(int id, const char* meshPath, const char* texturePath, bool decrypt);
    void removeModel(int id);
    void changeModelTexture(int id, const char* texturePath);
    void loadModelTextures(int id, const char* metallnessPath, const char* roughnessPath);
    RenderingModel* getModelWithId(int id);

    void setBackgroundImage(const std::string& path);
    /// `data` holds width x height pixels of `channels` (3 or 4) bytes in RGB(A) order; null removes the background.
    void setBackgroundImage(const unsigned char* data, int width, int height, int channels);
    void setBackgroundColor(float red, float green, float blue, float alpha);
    void setLighting(bool lighting);
    void drawVideoTexture(uint32_t texture);
    void drawRotatedTexture(uint32_t texture);

    void ResetCameraPosition();
    void recalculateMatrices();
    void getModelsBoundingBox(cv::Vec3f& size, cv::Vec3f& centre);
    void setRenderingArea(float centreX, float centreY, float width, float height);
    void setVideoCapturingArea(int x, int y, int width, int height);
    void onRotate(float x, float y, float z);
    void onRotate(float angle);
    void onMove(float dx, float dy);
    void onZoom(float factor);
    void moveModel(float dx, float dy, float dz);
    void onFling(float vx, float vy);
    void onHoldEnded();
    void clearRotationVelocity();
    cv::Vec2f applyInertialRotation();
    void resetProjectionMatrix();
    void ApplyMatrixFromViewer(const ModelViewerRenderer* other);
    void doSimpleRotation(float a, float b, float c);

    const cv::Matx44f& mvpMatrix() const { return mvp_; }
    const cv::Matx44f& modelMatrix() const { return model_; }
    const cv::Matx44f& viewMatrix() const { return view_; }
    const cv::Matx44f& projectionMatrix() const { return projection_; }
    const cv::Matx44f& areaZoomMatrix() const { return areaZoom_; }
    const cv::Matx44f& fitScaleMatrix() const { return fitScale_; }
    const cv::Matx44f& rotationMatrix() const { return rotation_; }
    cv::Vec2f flingVelocity() const { return {velocityX_, velocityY_}; }
    bool inertiaActive() const { return inertia_; }
    size_t modelCount() const { return models_.size(); }

    /// The steady clock by default; tests put their own in.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };

protected:
    virtual void initializeShaders();
    virtual void initializeGLCapabilities();
    virtual void drawModel(RenderingModel* model);
    virtual void drawModel_bindData(RenderingModel* model);
    virtual void drawModel_setShadersVars(RenderingModel* model);
    virtual void drawModel_disableBuffers();
    virtual void bindModelData(RenderingModel* model);
    virtual void unbindModelData(RenderingModel* model);
    virtual void releaseRenderingModel(RenderingModel* model);
    virtual RenderingModel* createRenderingModel();
    virtual std::string getModelFragmentShaderBase64();
    virtual std::string getModelVertexShaderBase64();

    bool loadModelData(RenderingModel* model, const char* meshPath, const char* texturePath);
    bool loadModelMesh(RenderingModel* model, const char* path);
    void loadModelTexture(RenderingModel* model, const char* path);
    void bindBackgroundTextureData();
    /// Splits the model's vertices by texture coordinate and records the groups.
    static void splitModelVertices(RenderingModel& model);
    RenderingModel* findModel(int id);
    void applyInertiaStep();

    static constexpr int kMaxTextureSide = 4096;

    int lastModelId_ = 0;
    std::vector<std::unique_ptr<RenderingModel>> models_;
    RenderingModel* currentModel_ = nullptr;

    std::unique_ptr<ShaderLoader> modelShader_;
    std::unique_ptr<ShaderLoader> backgroundShader_;
    uint32_t modelProgram_ = 0;
    uint32_t backgroundProgram_ = 0;
    int positionLocation_ = -1, normalLocation_ = -1, uvLocation_ = -1;
    int backgroundPositionLocation_ = -1, backgroundUvLocation_ = -1;

    cv::Mat backgroundImage_;
    bool backgroundUploaded_ = false;
    uint32_t backgroundTexture_ = 0, backgroundPositionBuffer_ = 0, backgroundUvBuffer_ = 0;
    uint32_t quadArray_ = 0;
    uint32_t videoUvBuffer_ = 0, videoPositionBuffer_ = 0;
    float videoQuad_[8] = {};

    float fieldOfView_ = 50;
    float areaCentreX_ = 0, areaCentreY_ = 0, areaWidth_ = 0, areaHeight_ = 0;
    int viewportWidth_ = 640, viewportHeight_ = 480;
    float aspectX_ = 1, aspectY_ = 1;

    cv::Matx44f rotation_ = cv::Matx44f::eye(), fitScale_ = cv::Matx44f::eye(), centring_ = cv::Matx44f::eye();
    cv::Matx44f projection_ = cv::Matx44f::eye(), view_ = cv::Matx44f::eye(), areaOffset_ = cv::Matx44f::eye();
    cv::Matx44f areaZoom_ = cv::Matx44f::eye(), mvp_ = cv::Matx44f::eye(), model_ = cv::Matx44f::eye();
    cv::Matx44f modelInverseTranspose_ = cv::Matx44f::eye(), viewInverse_ = cv::Matx44f::eye();
    bool matricesDirty_ = true;

    cv::Vec3f lights_[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
    /// The lights of a frame placed from outside, in that frame's camera coordinates; drawn with while the
    /// viewer's own matrices are not rebuilt.
    cv::Vec3f liveLights_[4] = {};
    bool liveFrame_ = false;
    bool lighting_ = false;
    bool surfaceMode_ = false;
    bool alphaTest_ = false;

    float velocityX_ = 0, velocityY_ = 0; ///< radians per microsecond
    std::chrono::steady_clock::time_point flingTime_;
    bool inertia_ = false;

    float clearColour_[4] = {1, 1, 1, 0};
    bool indexedDrawing_ = true;
    std::recursive_mutex renderMutex_;
    std::recursive_mutex modelsMutex_;
    float maxAnisotropy_ = -1;

private:
    /// Deletes the background's and the video's buffers, texture and quad array that exist; a context must be current.
    void deleteQuadObjects();
    /// The context that was current when OpenGL was set up (an EGL context handle), null before.
    void* glContext_ = nullptr;
    /// Clears to opaque black and draws `texture` over the quad of `positions` with the video's texture corners.
    void drawTextureOnly(uint32_t texture, uint32_t positions, bool mipmaps);
};

} // namespace vendrill
