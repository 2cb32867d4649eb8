#pragma once

// The model viewer with blendshapes. Each model may carry per-vertex offsets, from one ".bin" file per shape or from
// a glTF file's morph targets; they go to the GPU once as a float texture, and the vertex shader adds them weighted
// by one row of a weight matrix: from an animation file played at 30 frames a second, from a frame the caller picks,
// or live from a tracker that hands over weights, a camera and a head pose for each frame.

#include "graphics/ModelViewerRenderer.h"

#include <functional>
#include <istream>
#include <string>
#include <vector>

class PinholeCamera;

namespace vendrill {

struct AnimatedRenderingModel : RenderingModel {
    cv::Mat blendshapes; ///< 32-bit float, 3 channels: one row per vertex (after the split), one column per shape
    bool blendshapeTextureMade = false;
    int blendshapesCount = 0;
    int blendshapesInRow = 1;
    bool animationActive = false;
    bool frameSetFromOutside = false;
    cv::Mat weights; ///< 32-bit float, one row per frame, one column per shape
    float animationStart = 0;
    uint32_t blendshapeTexture = 0;
    uint32_t vertexIndexBuffer = 0;
};

class AnimatedModelViewerRenderer : public ModelViewerRenderer {
public:
    AnimatedModelViewerRenderer();
    ~AnimatedModelViewerRenderer() override = default;

    void draw() override;

    int loadNewModelWithBlendshapes(const char* meshPath, const char* texturePath, bool decrypt,
                                    const std::string& blendshapesFolder, const std::string& listPath);
    int loadNewModelWithBlendshapes(const char* meshPath, const char* texturePath, bool decrypt,
                                    const std::string& blendshapesFolder, std::istream& list);
    int loadNewModelWithBlendshapes(const char* meshPath, const char* texturePath, bool decrypt,
                                    const std::string& blendshapesFolder, const std::vector<std::string>& names);
    int loadNewModelWithBlendshapesFromGltf(const char* path, const char* texturePath);
    bool loadModelBlendshapes(AnimatedRenderingModel* model, const std::string& folder, std::istream& list);
    bool loadModelBlendshapes(AnimatedRenderingModel* model, const std::string& folder,
                              const std::vector<std::string>& names);

    /// Reads the matrix "Animation" (one row per frame) of an OpenCV file storage.
    void loadAnimation(int id, const char* path);
    void stopAnimation(int id);
    void setRepeatAnimation(bool repeat);
    int getAnimationFramesCount(int id);
    void setCurrentAnimationFrame(int id, int frame);
    /// A live frame: the weights (shared, not copied) with the camera's projection and the model-to-camera pose.
    void setBlendshapesAndPosition(int id, const cv::Mat& weights, const PinholeCamera& camera, const cv::Mat& pose);
    void setLiveAnimation(int id, cv::Mat weights, const cv::Mat* pose);
    void removeLiveAnimation(int id);
    int getBlendshapesCount(int id);
    void subscribeToAnimationEndedEvent(std::function<void()> callback);
    void handleAnimationEndedEvent();

    int currentFrame() const { return currentFrame_; }
    /// The weight row that the last draw applied to a model, or empty when none was.
    const std::vector<float>& lastAppliedWeights() const { return lastAppliedWeights_; }

protected:
    void initializeShaders() override;
    void drawModel_bindData(RenderingModel* model) override;
    void drawModel_setShadersVars(RenderingModel* model) override;
    void drawModel_disableBuffers() override;
    void bindModelData(RenderingModel* model) override;
    void unbindModelData(RenderingModel* model) override;
    void releaseRenderingModel(RenderingModel* model) override;
    RenderingModel* createRenderingModel() override;
    std::string getModelVertexShaderBase64() override;

private:
    AnimatedRenderingModel* findAnimated(int id);
    void makeBlendshapeTexture(AnimatedRenderingModel& model);

    int vertexIndexLocation_ = -1;
    std::vector<std::function<void()>> animationEndedCallbacks_;
    std::recursive_mutex animationMutex_;
    int currentFrame_ = 0;
    bool repeat_ = false;
    bool clockStarted_ = false;
    std::chrono::steady_clock::time_point clockStart_;
    std::vector<float> lastAppliedWeights_;
};

/// The projection of a pinhole camera's picture, written row by row into 16 floats: image x to the right and y
/// downwards become device x right and y up; depth runs from 0.01 to 100 along +z, as in the camera's own frame.
/// The principal point is a window position, in which pixel j's centre lies at j + 0.5.
void get_gl_proj_mat(float* out, const PinholeCamera& camera, bool flip);

} // namespace vendrill
