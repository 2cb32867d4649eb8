/*
 * Gives a test an OpenGL context and a framebuffer to draw into, and reads the result back as an
 * image. The constructor leaves the framebuffer bound and the viewport set, and read() takes its
 * pixels from whatever is bound, so a test that binds another framebuffer must restore this one
 * first.
 */
#pragma once

#include "graphics/OpenglRuntime.h"

#include <epoxy/gl.h>
#include <opencv2/core.hpp>

#include <memory>

namespace vendrill::testing {

/// A context current on the test's thread and an off-screen colour and depth target of the given size.
class OffscreenTarget {
public:
    OffscreenTarget(int width, int height) : width_(width), height_(height)
    {
        // No OpenGL call works before a context is current, so this comes first.
        context_ = OpenglContextWrapper::create(true, width, height);
        glGenFramebuffers(1, &framebuffer_);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        glGenRenderbuffers(2, renderbuffers_);
        glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[0]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers_[0]);
        glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[1]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffers_[1]);
        glViewport(0, 0, width, height);
    }

    ~OffscreenTarget()
    {
        // Members are destroyed after this body, so context_ still exists for these calls.
        glDeleteRenderbuffers(2, renderbuffers_);
        glDeleteFramebuffers(1, &framebuffer_);
    }

    /// The picture, top row first, in RGBA order.
    cv::Mat read() const
    {
        cv::Mat pixels(height_, width_, CV_8UC4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data);
        cv::Mat upright;
        // OpenGL returns the bottom row first, while image rows start at the top.
        cv::flip(pixels, upright, 0);
        return upright;
    }

private:
    int width_, height_;
    std::unique_ptr<OpenglContextWrapper> context_;
    GLuint framebuffer_ = 0;
    GLuint renderbuffers_[2] = {};
};

} // namespace vendrill::testing
