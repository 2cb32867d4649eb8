#pragma once

// The signed-in account and its own backgrounds: one list of ids per account in the shared settings suite
// ("<account code>_backgrounds"), and two PNG files per id in the backgrounds folder, which all accounts share.

#include "kit/Records.h"

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumora {

class User {
public:
    explicit User(std::shared_ptr<kit::ResponseUserModel> userModel);

    std::shared_ptr<kit::ResponseUserModel> userModel;

    /// The ids in the order they were added; a missing or malformed list is empty.
    std::vector<std::string> backgroundIDs() const;
    /// Stores the picture (8-bit BGR or BGRA) as a new background of 720 x 480 with a 76 x 76 thumbnail, both
    /// filling their size and cut to the centre, and appends its new id. Nothing is listed when the picture is empty
    /// or a file cannot be written; then no file is left either.
    std::optional<std::string> addBackground(const cv::Mat& image);
    /// Deletes the files of the id and takes every occurrence out of the list. An id that cannot name a file only
    /// leaves the list.
    void removeBackground(const std::string& id);

private:
    std::string listKey() const;
};

/// The centred part of `image` with the aspect of `size`, scaled to exactly `size`. Empty for an empty picture.
cv::Mat aspectFill(const cv::Mat& image, cv::Size size);

} // namespace plumora
