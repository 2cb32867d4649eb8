// How closely avatars follow their photos: makes an avatar of each photo with the head pipeline on the built
// resources, renders it unlit from the front, at 35 degrees and from the side, and prints the figures:
//
// measure_head_likeness [--mean-head] OUTPUT_FOLDER PHOTO... [--check PHOTO...]
//
// A PHOTO may be a path, "mirror:PATH" (the photo mirrored) or "crop:X,Y,W,H:PATH" (that rectangle of it, in the
// photo's own pixels), each optionally after "NAME=", the person it shows: variants of one person are compared
// only with other people where people are told apart. Without a name the person is the argument less "mirror:". The
// photos after --check are measured on their own and reported apart, so that a set that was never looked at while
// tuning can tell how far the figures hold. --mean-head serves shape modes that change nothing, so that the avatars
// keep the network's mean head: the figures before the fit.
//
// Figures, on the 68 points the pipeline's own landmark finder finds on the photo and on the avatar's front
// rendering: four proportions (face width over height, jaw over cheek width, nose length over face height, eye
// spacing over face width) with their correlation and slope across the photos; the points' mean distance after a
// similarity fit, as a share of the photo's outer-eye distance, against the avatar's own photo and against the other
// photos, and where the avatars' points lie against their photos' on average, part by part of the face (what the
// finder reads on every avatar alike); how the avatar's front silhouette, seen straight on and put on the photo by its
// face, overlaps the photo's head and hair above the chin (each photo's outlines in "outline_N.png"); the mean vertex
// distance between two avatars after a similarity alignment; and the spread of the face's width over height among the
// avatars against the photos'. OUTPUT_FOLDER receives, per photo, a row of photo, front, 35 degrees and side, and all
// rows in "sheet.png".

#include "base/WholeFile.h"
#include "config/HeadPipelineParameters.h"
#include "core/Mesh.h"
#include "engine/DnnManager.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/HairSegmentation.h"
#include "face_analysis/Landmarks.h"
#include "head_pipeline/CachedResources.h"
#include "head_pipeline/HeadPipeline.h"
#include "head_pipeline/HeadShape.h"
#include "mesh_utils/Rendering.h"
#include "resource_system/InstalledResources.h"
#include "resource_system/ResourceManager.h"
#include "utils/PinholeCamera.h"
#include "utils/utils2d.h"

#include <glog/logging.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vendrill;

class NoManager : public DnnManager {
public:
    void dnnPredict(const std::vector<cv::Mat>&, const DnnConfig&, std::map<std::string, cv::Mat>&) override {}
};

/// Serves the built resources, the head shape modes with every change zero when asked.
class ServingManager : public ResourceManager {
public:
    ServingManager(std::shared_ptr<ResourceManager> inner, bool meanHead)
        : ResourceManager(nullptr), inner(std::move(inner)), meanHead(meanHead)
    {}
    std::unique_ptr<Resource> getResource(const std::string& name) override
    {
        std::unique_ptr<Resource> resource = inner->getResource(name);
        if (!meanHead || name != std::string("deep_learning/") + headShapeModesFilename || !resource->good())
            return resource;
        HeadShapeModes modes = parseHeadShapeModes(resource->extractData());
        for (auto* changes : {&modes.landmarkChanges, &modes.cellChanges})
            std::fill(changes->begin(), changes->end(), cv::Point3f(0, 0, 0));
        return std::make_unique<ResourceInMemory>(serializeHeadShapeModes(modes), true);
    }
    void putResource(const std::string& name, const std::string& file) override { inner->putResource(name, file); }
    std::string getResourcePath(const std::string& name) override { return inner->getResourcePath(name); }
    std::string getRootPath() override { return inner->getRootPath(); }
    void setRootPath(const std::string&) override {}

private:
    std::shared_ptr<ResourceManager> inner;
    bool meanHead;
};

/// Catches the fit's log line.
class FitLine : public google::LogSink {
public:
    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t length) override
    {
        const std::string text(message, length);
        if (text.rfind("Head shape fitted", 0) == 0)
            line = text;
    }
    std::string line;
};

struct Photo {
    std::string given;
    std::string person;
    std::string path; ///< the photo as the pipeline reads it
};

/// The photo an argument names, written into `folder` when it is a variant.
Photo preparePhoto(std::string given, const std::string& folder, int index)
{
    std::string person;
    if (const size_t equals = given.find('='); equals != std::string::npos && given.find(':') > equals) {
        person = given.substr(0, equals);
        given = given.substr(equals + 1);
    }
    std::string rest = given;
    bool mirror = false;
    std::optional<cv::Rect> crop;
    if (rest.rfind("mirror:", 0) == 0) {
        mirror = true;
        rest = rest.substr(7);
    }
    if (rest.rfind("crop:", 0) == 0) {
        const size_t colon = rest.find(':', 5);
        cv::Rect r;
        char comma;
        std::istringstream numbers(rest.substr(5, colon - 5));
        numbers >> r.x >> comma >> r.y >> comma >> r.width >> comma >> r.height;
        if (!numbers || colon == std::string::npos)
            throw std::runtime_error("A crop is crop:X,Y,W,H:PATH, not " + given);
        crop = r;
        rest = rest.substr(colon + 1);
    }
    if (person.empty())
        person = mirror ? given.substr(7) : given;
    if (!mirror && !crop)
        return {given, person, rest};
    cv::Mat image = cv::imread(rest, cv::IMREAD_COLOR);
    if (image.empty())
        throw std::runtime_error("Cannot read " + rest);
    if (crop)
        image = image(*crop & cv::Rect(0, 0, image.cols, image.rows)).clone();
    if (mirror)
        cv::flip(image, image, 1);
    // A small cut-out is handed on as a larger copy, as a user would be asked to.
    if (const int side = std::min(image.rows, image.cols); side < 480)
        cv::resize(image, image, cv::Size(), 480.0 / side, 480.0 / side, cv::INTER_CUBIC);
    const std::string path = folder + "/variant_" + std::to_string(index) + ".png";
    cv::imwrite(path, image);
    return {given, person, path};
}

struct Finder {
    FaceDetectorCNN detector{true};
    DANV2Inference landmarks{true};

    /// The 68 points as the pipeline finds them: on the picture brought to a shorter side of 960.
    std::vector<cv::Point2f> find(const cv::Mat& picture)
    {
        const double scale = 960.0 / std::min(picture.rows, picture.cols);
        const cv::Mat prepared = resizeImagePyramidal(picture, cv::Size(), scale, scale, cv::INTER_CUBIC);
        std::vector<cv::Point2f> points;
        rawImage2landmarksForAvatar(prepared, detector, landmarks, points, nullptr, nullptr, 1.0f);
        for (cv::Point2f& p : points)
            p *= static_cast<float>(1.0 / scale);
        return points;
    }
};

/// How the avatar is looked at: from 0.8 m for its points, as a face is photographed; the same, further out, for the
/// pictures, which show the whole head with its hair; from far away, as good as straight on, for its outline,
/// which the photo's is read against: at 0.8 m the face, nearer the camera, would seem a tenth larger against the
/// outline beside and above it than it is.
struct Viewing {
    double distance;
    double focal;
};
constexpr Viewing forPoints{0.8, 1500}, forPictures{0.8, 1100}, forOutline{8.0, 7000};

/// The avatar seen from `yaw` radians to its left, unlit on black, 600 x 600; `coverage`, when given, receives where
/// it shows.
cv::Mat renderAvatar(const Mesh& avatar, double yaw, const Viewing& viewing, cv::Mat* coverage = nullptr)
{
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(600, 600));
    camera.setIntrinsicParameters(viewing.focal, viewing.focal, 300, 300);
    PoseRT turn;
    turn.setRvec(0, yaw, 0);
    PoseRT upright;
    upright.setRvec(std::numbers::pi, 0, 0);
    PoseRT away;
    away.setTvec(0, 0, viewing.distance);
    cv::Rect rect;
    cv::Mat mask, image;
    renderMesh(avatar, camera, away * upright * turn, rect, &mask, nullptr, nullptr, &image);
    cv::Mat picture(600, 600, CV_8UC3, cv::Scalar::all(0));
    if (!rect.empty())
        image.copyTo(picture(rect), mask);
    if (coverage) {
        *coverage = cv::Mat::zeros(600, 600, CV_8UC1);
        if (!rect.empty())
            mask.copyTo((*coverage)(rect));
    }
    return picture;
}

double distance(const std::vector<cv::Point2f>& p, int a, int b)
{
    return cv::norm(p[size_t(a)] - p[size_t(b)]);
}

cv::Point2f meanOf(const std::vector<cv::Point2f>& p, int from, int to)
{
    cv::Point2f sum(0, 0);
    for (int i = from; i <= to; ++i)
        sum += p[size_t(i)];
    return sum * (1.f / static_cast<float>(to - from + 1));
}

/// Face width over height, jaw over cheek width, nose length over face height, eye spacing over face width.
std::array<double, 4> proportions(const std::vector<cv::Point2f>& p)
{
    const double width = distance(p, 0, 16), height = distance(p, 27, 8);
    const double eyes = cv::norm(meanOf(p, 36, 41) - meanOf(p, 42, 47));
    return {width / height, distance(p, 4, 12) / distance(p, 1, 15), distance(p, 27, 33) / height, eyes / width};
}

/// The least-squares similarity that maps `from` onto `to`, as a 2 x 3 matrix.
cv::Mat similarityOnto(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to)
{
    cv::Point2d fc(0, 0), tc(0, 0);
    for (size_t i = 0; i < from.size(); ++i) {
        fc += cv::Point2d(from[i]);
        tc += cv::Point2d(to[i]);
    }
    fc *= 1.0 / from.size();
    tc *= 1.0 / to.size();
    double a = 0, b = 0, n = 0;
    for (size_t i = 0; i < from.size(); ++i) {
        const cv::Point2d x = cv::Point2d(from[i]) - fc, y = cv::Point2d(to[i]) - tc;
        a += x.x * y.x + x.y * y.y;
        b += x.x * y.y - x.y * y.x;
        n += x.dot(x);
    }
    const double ca = a / n, sb = b / n;
    return (cv::Mat_<double>(2, 3) << ca, -sb, tc.x - ca * fc.x + sb * fc.y, sb, ca, tc.y - sb * fc.x - ca * fc.y);
}

/// Mean distance of `moving` from `fixed` after the similarity that best maps it there, as a share of the fixed
/// points' outer-eye distance.
double shapeDistance(const std::vector<cv::Point2f>& moving, const std::vector<cv::Point2f>& fixed)
{
    std::vector<cv::Point2f> mapped;
    cv::transform(moving, mapped, similarityOnto(moving, fixed));
    double total = 0;
    for (size_t i = 0; i < moving.size(); ++i)
        total += cv::norm(cv::Point2d(mapped[i]) - cv::Point2d(fixed[i]));
    return total / static_cast<double>(moving.size()) / distance(fixed, 36, 45);
}

/// Mean vertex distance in millimetres after the similarity (Umeyama) that best maps `a` onto `b`.
double meshDistance(const std::vector<cv::Point3f>& a, const std::vector<cv::Point3f>& b)
{
    cv::Point3d ca(0, 0, 0), cb(0, 0, 0);
    for (size_t i = 0; i < a.size(); ++i) {
        ca += cv::Point3d(a[i]);
        cb += cv::Point3d(b[i]);
    }
    ca *= 1.0 / a.size();
    cb *= 1.0 / b.size();
    cv::Matx33d cov = cv::Matx33d::zeros();
    double va = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const cv::Vec3d x(cv::Point3d(a[i]) - ca), y(cv::Point3d(b[i]) - cb);
        cov += y * x.t();
        va += x.dot(x);
    }
    const cv::Mat covariance(cov);
    const cv::SVD svd(covariance);
    cv::Mat d = cv::Mat::eye(3, 3, CV_64F);
    if (cv::determinant(svd.u * svd.vt) < 0)
        d.at<double>(2, 2) = -1;
    const cv::Mat r = svd.u * d * svd.vt;
    const double s = cv::trace(cv::Mat(cv::Mat::diag(svd.w) * d))[0] / va;
    double total = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const cv::Mat x = (cv::Mat_<double>(3, 1) << a[i].x - ca.x, a[i].y - ca.y, a[i].z - ca.z);
        const cv::Mat y = s * r * x;
        total += cv::norm(cv::Point3d(y.at<double>(0) + cb.x, y.at<double>(1) + cb.y, y.at<double>(2) + cb.z) -
                          cv::Point3d(b[i]));
    }
    return 1000.0 * total / static_cast<double>(a.size());
}

/// The part of `mask` (CV_8UC1) joined to the face at `nose`: what the hair segmentation finds on the wall behind, or
/// on another person clear of this one, is not this head's.
cv::Mat attachedToFace(const cv::Mat& mask, const cv::Point2f& nose)
{
    cv::Mat labels;
    cv::connectedComponents(mask, labels, 8, CV_32S);
    const cv::Point at(std::clamp(cvRound(nose.x), 0, mask.cols - 1), std::clamp(cvRound(nose.y), 0, mask.rows - 1));
    const int face = labels.at<int>(at);
    return face > 0 ? cv::Mat(labels == face) : mask.clone();
}

/// The similarity that puts the avatar's rendering on the photo by its face: first by the face points, then refined
/// until the rendered face's pixels, which are the photo's own colours, lie on the photo's face. The finder reads a
/// rendered face's points up to a fifth wider apart than the painted features they sit on, and the points alone would
/// shrink the avatar by as much against its photo. Photo and rendering are 8-bit BGR.
cv::Mat placeOnPhoto(const cv::Mat& photo, const std::vector<cv::Point2f>& photoPoints, const cv::Mat& rendering,
                     const std::vector<cv::Point2f>& avatarPoints)
{
    const cv::Mat byPoints = similarityOnto(avatarPoints, photoPoints);
    // The photo's face from the brows to the mouth, inside the jaw: the colours the rendering must show there.
    const std::vector<cv::Point2f> inner(photoPoints.begin() + 17, photoPoints.end());
    const cv::Rect face = cv::boundingRect(inner) & cv::Rect(0, 0, photo.cols, photo.rows);
    if (face.width < 16 || face.height < 16)
        return byPoints;
    cv::Mat photoGray, renderingGray;
    cv::cvtColor(photo(face), photoGray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(rendering, renderingGray, cv::COLOR_BGR2GRAY);
    photoGray.convertTo(photoGray, CV_32F);
    renderingGray.convertTo(renderingGray, CV_32F);
    // The warp takes the photo's face pixels (relative to its box) into the rendering.
    cv::Mat toPhoto = cv::Mat::eye(3, 3, CV_64F);
    byPoints.copyTo(toPhoto.rowRange(0, 2));
    const cv::Mat shift = (cv::Mat_<double>(3, 3) << 1, 0, face.x, 0, 1, face.y, 0, 0, 1);
    cv::Mat warp = cv::Mat(toPhoto.inv() * shift).rowRange(0, 2).clone();
    warp.convertTo(warp, CV_32F);
    try {
        cv::findTransformECC(photoGray, renderingGray, warp, cv::MOTION_AFFINE,
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-6),
                             cv::noArray(), 5);
    } catch (const cv::Exception&) {
        return byPoints;
    }
    cv::Mat full = cv::Mat::eye(3, 3, CV_64F);
    warp.convertTo(full.rowRange(0, 2), CV_64F);
    const cv::Mat affine = cv::Mat(shift * full.inv()).rowRange(0, 2).clone();
    // The nearest similarity: the affine map's mean scale and turn, about the face's middle.
    const double a = 0.5 * (affine.at<double>(0, 0) + affine.at<double>(1, 1)),
                 b = 0.5 * (affine.at<double>(1, 0) - affine.at<double>(0, 1));
    cv::Mat inverse;
    cv::invertAffineTransform(affine, inverse);
    const cv::Point2d middle(face.x + face.width / 2.0, face.y + face.height / 2.0);
    const cv::Point2d from(
        inverse.at<double>(0, 0) * middle.x + inverse.at<double>(0, 1) * middle.y + inverse.at<double>(0, 2),
        inverse.at<double>(1, 0) * middle.x + inverse.at<double>(1, 1) * middle.y + inverse.at<double>(1, 2));
    return (cv::Mat_<double>(2, 3) << a, -b, middle.x - a * from.x + b * from.y, b, a,
            middle.y - b * from.x - a * from.y);
}

/// Intersection over union, above the chin, of the avatar's front silhouette, seen straight on and put on the photo by
/// its face (`placeOnPhoto`), and the photo's head and hair: the hair segmentation's mask with the face inside its
/// outline and the brows raised by 0.6 of the eye distance, as far as it is joined to the face; -1 when there is no
/// hair mask. `picture`, when given, receives the photo with both outlines: the photo's red, the avatar's green, the
/// chin's line blue.
double headOutlineOverlap(const cv::Mat& photo, const std::vector<cv::Point2f>& photoPoints, const cv::Mat& rendering,
                          const cv::Mat& coverage, const std::vector<cv::Point2f>& avatarPoints, HairSegmenterCNN& hair,
                          cv::Mat* picture)
{
    cv::Mat crop, cropMask;
    cv::Ptr<cv::Mat> toCrop = cv::makePtr<cv::Mat>();
    hair.segment(photo, photoPoints, crop, cropMask, toCrop, false);
    if (cropMask.empty() || toCrop->empty())
        return -1;
    cv::Mat hairMask;
    cv::warpAffine(cropMask, hairMask, *toCrop, photo.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat head = hairMask > 128;
    const float eyes = static_cast<float>(distance(photoPoints, 36, 45));
    std::vector<cv::Point2f> face(photoPoints.begin(), photoPoints.begin() + 27);
    for (int i = 17; i < 27; ++i)
        face.push_back(photoPoints[size_t(i)] - cv::Point2f(0, 0.6f * eyes));
    std::vector<cv::Point> hull;
    cv::convexHull(std::vector<cv::Point>(face.begin(), face.end()), hull);
    cv::fillConvexPoly(head, hull, cv::Scalar(255));
    head = attachedToFace(head, photoPoints[30]);
    cv::Mat avatar;
    cv::warpAffine(coverage, avatar, placeOnPhoto(photo, photoPoints, rendering, avatarPoints), photo.size(),
                   cv::INTER_NEAREST);
    avatar = avatar > 0;
    const int chin = std::clamp(static_cast<int>(photoPoints[8].y), 0, photo.rows);
    const cv::Rect above(0, 0, photo.cols, chin);
    if (picture) {
        *picture = photo.clone();
        for (const auto& [mask, colour] : {std::pair{head, cv::Scalar(0, 0, 255)}, {avatar, cv::Scalar(0, 255, 0)}}) {
            std::vector<std::vector<cv::Point>> outlines;
            cv::findContours(mask.clone(), outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
            cv::drawContours(*picture, outlines, -1, colour, std::max(1, photo.cols / 300));
        }
        cv::line(*picture, {0, chin}, {photo.cols, chin}, cv::Scalar(255, 0, 0));
    }
    const double both = cv::countNonZero(head(above) & avatar(above));
    const double either = cv::countNonZero(head(above) | avatar(above));
    return either > 0 ? both / either : -1;
}

struct Measured {
    std::string given;
    std::string person;
    std::vector<cv::Point2f> photoPoints, avatarPoints;
    std::vector<cv::Point3f> vertices;
    std::string fitLine;
    double outlineOverlap = -1;
};

std::pair<double, double> correlationAndSlope(const std::vector<double>& x, const std::vector<double>& y)
{
    const double n = static_cast<double>(x.size());
    double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        mx += x[i] / n;
        my += y[i] / n;
    }
    double sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    return {sxy / std::sqrt(sxx * syy), sxy / sxx};
}

/// Where the avatars' points lie against their photos' on average, by part of the face, after the similarity fit of
/// each avatar's points onto its photo's: what the finder reads on every avatar alike, as the fit cannot tell people
/// apart by it.
void reportPointOffsets(const std::vector<const Measured*>& found)
{
    struct Part {
        const char* name;
        int first, last;
    };
    constexpr Part parts[] = {{"jaw's sides", 0, 5},     {"jaw's sides", 11, 16}, {"chin", 6, 10},
                              {"brows", 17, 26},         {"nose bridge", 27, 30}, {"nose base", 31, 35},
                              {"eyes", 36, 47},          {"upper lip", 48, 54},   {"lower lip", 55, 59},
                              {"mouth's inside", 60, 67}};
    std::vector<std::pair<std::string, cv::Point2d>> sums;
    std::vector<int> counts;
    for (const Part& part : parts) {
        const auto at = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == part.name; });
        const size_t k = static_cast<size_t>(at - sums.begin());
        if (at == sums.end()) {
            sums.emplace_back(part.name, cv::Point2d(0, 0));
            counts.push_back(0);
        }
        for (const Measured* m : found) {
            std::vector<cv::Point2f> mapped;
            cv::transform(m->avatarPoints, mapped, similarityOnto(m->avatarPoints, m->photoPoints));
            const double unit = distance(m->photoPoints, 36, 45), middle = m->photoPoints[27].x;
            for (int i = part.first; i <= part.last; ++i) {
                const cv::Point2d d = cv::Point2d(mapped[size_t(i)] - m->photoPoints[size_t(i)]) / unit;
                sums[k].second += cv::Point2d(m->photoPoints[size_t(i)].x < middle ? d.x : -d.x, d.y);
                ++counts[k];
            }
        }
    }
    std::printf("the avatars' points against their photos', on average (share of the outer-eye distance; towards the "
                "face's middle, downwards):");
    for (size_t k = 0; k < sums.size(); ++k) {
        const cv::Point2d mean = sums[k].second / std::max(counts[k], 1);
        std::printf("%s %s %+.3f, %+.3f", k == 0 ? "" : ";", sums[k].first.c_str(), mean.x, mean.y);
    }
    std::printf("\n");
}

void report(const char* title, const std::vector<Measured>& set)
{
    std::printf("\n== %s: %zu photos\n", title, set.size());
    std::vector<const Measured*> found;
    for (const Measured& m : set) {
        if (m.avatarPoints.empty())
            std::printf("%s: no face found on the avatar's front rendering\n", m.given.c_str());
        else
            found.push_back(&m);
    }
    std::printf("%-44s %-27s %-27s %6s %6s\n", "photo", "proportions, photo", "proportions, avatar", "own", "others");
    double own = 0, others = 0;
    int nearest = 0;
    for (const Measured* m : found) {
        const auto p = proportions(m->photoPoints), a = proportions(m->avatarPoints);
        const double mine = shapeDistance(m->avatarPoints, m->photoPoints);
        double theirs = 0;
        bool isNearest = true;
        int othersCount = 0;
        for (const Measured* other : found)
            othersCount += other->person != m->person ? 1 : 0;
        for (const Measured* other : found)
            if (other->person != m->person) {
                const double d = shapeDistance(other->avatarPoints, m->photoPoints);
                theirs += d / static_cast<double>(othersCount);
                isNearest = isNearest && mine < d;
            }
        own += mine / static_cast<double>(found.size());
        others += theirs / static_cast<double>(found.size());
        nearest += isNearest ? 1 : 0;
        std::printf("%-44.44s %.3f %.3f %.3f %.3f  %.3f %.3f %.3f %.3f  %.3f  %.3f%s\n", m->given.c_str(), p[0], p[1],
                    p[2], p[3], a[0], a[1], a[2], a[3], mine, theirs, isNearest ? "" : "  (another avatar is nearer)");
        std::printf("    head and hair outline against the avatar's front silhouette, above the chin: IoU %.3f\n",
                    m->outlineOverlap);
        if (!m->fitLine.empty())
            std::printf("    %s\n", m->fitLine.c_str());
    }
    std::vector<double> overlaps;
    for (const Measured* m : found)
        if (m->outlineOverlap >= 0)
            overlaps.push_back(m->outlineOverlap);
    if (!overlaps.empty()) {
        double mean = 0;
        for (double o : overlaps)
            mean += o / static_cast<double>(overlaps.size());
        std::printf("head and hair outline against the avatar's front silhouette, above the chin: IoU %.3f on average, "
                    "%.3f to %.3f; %ld of %zu at 0.9 or more\n",
                    mean, *std::min_element(overlaps.begin(), overlaps.end()),
                    *std::max_element(overlaps.begin(), overlaps.end()),
                    std::count_if(overlaps.begin(), overlaps.end(), [](double o) { return o >= 0.9; }),
                    overlaps.size());
    }
    if (found.size() < 3)
        return;
    const char* names[4] = {"face width / height", "jaw / cheek width", "nose length / face height",
                            "eye spacing / face width"};
    for (int k = 0; k < 4; ++k) {
        std::vector<double> x, y;
        for (const Measured* m : found) {
            x.push_back(proportions(m->photoPoints)[size_t(k)]);
            y.push_back(proportions(m->avatarPoints)[size_t(k)]);
        }
        const auto [r, slope] = correlationAndSlope(x, y);
        const auto [xmin, xmax] = std::minmax_element(x.begin(), x.end());
        const auto [ymin, ymax] = std::minmax_element(y.begin(), y.end());
        std::printf("%-27s r %.2f, slope %.2f; spread photos %.3f, avatars %.3f (%.0f%%)\n", names[k], r, slope,
                    *xmax - *xmin, *ymax - *ymin, 100.0 * (*ymax - *ymin) / (*xmax - *xmin));
    }
    std::printf("68 points after a similarity fit: %.4f of the outer-eye distance from the own photo, %.4f from the "
                "other people's; %d of %zu avatars nearer their own photo than any other person's avatar\n",
                own, others, nearest, found.size());
    reportPointOffsets(found);
    double vertexDistance = 0;
    int pairs = 0;
    double least = 1e9, most = 0;
    for (size_t i = 0; i < set.size(); ++i)
        for (size_t j = i + 1; j < set.size(); ++j)
            if (set[i].person != set[j].person && set[i].vertices.size() == set[j].vertices.size() &&
                !set[i].vertices.empty()) {
                const double d = meshDistance(set[i].vertices, set[j].vertices);
                vertexDistance += d;
                least = std::min(least, d);
                most = std::max(most, d);
                ++pairs;
            }
    if (pairs > 0)
        std::printf("mean vertex distance between two avatars after a similarity alignment: %.2f mm (%.2f to %.2f, "
                    "%d pairs of different people)\n",
                    vertexDistance / pairs, least, most, pairs);
}

cv::Mat labelled(const cv::Mat& picture, const std::vector<cv::Point2f>& points, double scale)
{
    cv::Mat out = picture.clone();
    for (const cv::Point2f& p : points)
        cv::circle(out, p * scale, 2, cv::Scalar(0, 255, 0), cv::FILLED);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bool meanHead = false;
    if (!args.empty() && args[0] == "--mean-head") {
        meanHead = true;
        args.erase(args.begin());
    }
    if (args.size() < 2) {
        std::cerr << "Usage: measure_head_likeness [--mean-head] OUTPUT_FOLDER PHOTO... [--check PHOTO...]\n";
        return 2;
    }
    try {
        const std::string output = args[0];
        std::filesystem::create_directories(output);
        const char* resources = std::getenv("PLUMORA_HEAD_RESOURCES");
        const InstalledResources built =
            InstalledResources::enciphered(resources ? resources : PLUMORA_RESOURCES_FOLDER);
        const InstalledResources served(std::make_shared<ServingManager>(built.manager(), meanHead));
        Finder finder;
        HairSegmenterCNN hair;
        NoManager dnn;
        FitLine fitLine;
        google::AddLogSink(&fitLine);
        std::vector<Measured> tuned, checked;
        std::vector<cv::Mat> rows;
        bool checking = false;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--check") {
                checking = true;
                continue;
            }
            const Photo photo = preparePhoto(args[i], output, static_cast<int>(i));
            Measured m;
            m.given = photo.given;
            m.person = photo.person;
            const cv::Mat picture = cv::imread(photo.path, cv::IMREAD_COLOR);
            m.photoPoints = finder.find(picture);
            if (m.photoPoints.empty()) {
                std::printf("%s: no face found on the photo\n", photo.given.c_str());
                continue;
            }
            Mesh avatar;
            const std::string folder = output + "/avatar_" + std::to_string(i);
            fitLine.line.clear();
            const int result = runHeadPipelineApp(dnn, photo.path, HeadPipelineParameters(), folder, "", nullptr,
                                                  [&avatar](Mesh& mesh) { avatar = mesh; });
            if (result != 0) {
                std::printf("%s: the pipeline ended with %d\n", photo.given.c_str(), result);
                continue;
            }
            m.fitLine = fitLine.line;
            m.vertices = avatar.vertices;
            // The saved avatar, texture and all, in the frame of the callback's mesh.
            avatar.readTexturedMesh(folder + "/model.ply");
            m.avatarPoints = finder.find(renderAvatar(avatar, 0, forPoints));
            cv::Mat coverage;
            const cv::Mat straightOn = renderAvatar(avatar, 0, forOutline, &coverage);
            const std::vector<cv::Point2f> straightOnPoints = finder.find(straightOn);
            if (!straightOnPoints.empty()) {
                cv::Mat outlines;
                m.outlineOverlap =
                    headOutlineOverlap(picture, m.photoPoints, straightOn, coverage, straightOnPoints, hair, &outlines);
                if (!outlines.empty())
                    cv::imwrite(output + "/outline_" + std::to_string(i) + ".png", outlines);
            }
            // Photo, front, 35 degrees and side, each 300 x 300.
            const double photoScale = 300.0 / std::max(picture.rows, picture.cols);
            cv::Mat small;
            cv::resize(labelled(picture, m.photoPoints, 1.0), small, cv::Size(), photoScale, photoScale,
                       cv::INTER_AREA);
            cv::Mat tile(300, 300, CV_8UC3, cv::Scalar::all(0));
            small.copyTo(tile(cv::Rect((300 - small.cols) / 2, (300 - small.rows) / 2, small.cols, small.rows)));
            std::vector<cv::Mat> views{tile};
            for (const double yaw : {0.0, 35.0, 90.0}) {
                cv::Mat view;
                cv::resize(renderAvatar(avatar, yaw * std::numbers::pi / 180.0, forPictures), view, cv::Size(300, 300),
                           0, 0, cv::INTER_AREA);
                views.push_back(view);
            }
            cv::Mat row;
            cv::hconcat(views, row);
            cv::imwrite(output + "/row_" + std::to_string(i) + ".png", row);
            rows.push_back(row);
            (checking ? checked : tuned).push_back(std::move(m));
        }
        google::RemoveLogSink(&fitLine);
        if (!rows.empty()) {
            cv::Mat sheet;
            cv::vconcat(rows, sheet);
            cv::imwrite(output + "/sheet.png", sheet);
        }
        report(meanHead ? "photos, mean head" : "photos", tuned);
        if (!checked.empty())
            report(meanHead ? "independent check, mean head" : "independent check", checked);
    } catch (const std::exception& error) {
        std::cerr << "measure_head_likeness: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
