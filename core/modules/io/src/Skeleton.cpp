/*
 * Gives a new bone a neutral pose and makes bone copies independent of each other.
 */
#include "io/Skeleton.h"

namespace vendrill {

Bone::Bone()
    : inverseBindMatrix(cv::Mat::eye(4, 4, CV_32F)), translation(cv::Mat::zeros(3, 1, CV_32F)),
      rotation((cv::Mat_<float>(4, 1) << 0, 0, 0, 1)), scale(cv::Mat::ones(3, 1, CV_32F))
{}

// Copying a cv::Mat shares its data, so each matrix is cloned; otherwise editing one bone would
// change the other.
Bone::Bone(const Bone& other)
    : name(other.name), parent(other.parent), children(other.children),
      inverseBindMatrix(other.inverseBindMatrix.clone()), extraMatrix(other.extraMatrix.clone()),
      translation(other.translation.clone()), rotation(other.rotation.clone()), scale(other.scale.clone())
{}

Bone& Bone::operator=(const Bone& other)
{
    if (this != &other)
        *this = Bone(other);
    return *this;
}

} // namespace vendrill
