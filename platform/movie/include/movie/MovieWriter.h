#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plumora::movie {

struct MovieSettings {
    int width = 720;
    int height = 480;
    int framesPerSecond = 30;
    long bitRate = 0; ///< 0: width x height x 10.1 bits per pixel a second, 4.05 under 640 x 480
    bool withAudio = true;
    int audioRate = 48000; ///< the sound track's rate; sound of other rates is converted
};

/// Writes an H.264 movie with AAC sound in a QuickTime file. Video times start the movie; sound before the first
/// picture is dropped. Use on one thread at a time.
class MovieWriter {
public:
    /// Throws std::runtime_error when the file or an encoder cannot be opened, or the movie cannot be started in it;
    /// a file it could not start in is removed.
    MovieWriter(const std::string& path, MovieSettings settings);
    /// Without `finish` the file is removed.
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    /// One picture of width x height pixels, 4 bytes X, R, G, B, rows `bytesPerRow` apart, at `seconds`. Throws
    /// std::logic_error once the movie is finished or stopped.
    void appendVideo(const std::uint8_t* pixels, size_t bytesPerRow, double seconds);
    /// Mono samples in [-1, 1] at `rate`; dropped once the movie is finished or stopped.
    void appendAudio(const float* samples, int count, int rate);
    /// Completes the file; throws when it cannot be written, and std::logic_error once the movie is stopped.
    void finish();
    /// Stops and removes the file.
    void abort();

    const std::string& path() const { return path_; }

private:
    struct State;
    std::string path_;
    std::unique_ptr<State> state_;
};

/// The average bit rate of H.264 without settings of its own: 10.1 bits per pixel, 4.05 under 640 x 480.
long fallbackBitRate(int width, int height);

} // namespace plumora::movie
