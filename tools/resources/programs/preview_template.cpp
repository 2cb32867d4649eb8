// Renders the head template for a look by eye: preview_template BODY_PACKAGE OUTPUT_FOLDER
//
// Or: preview_template --avatar MODEL_PLY OUTPUT_FOLDER, views of a finished avatar with its texture, and of its
// expressions when its blendshapes lie beside it.
//
// Writes "views.png" (front, turned 35 degrees, side; shaded, with the 68 face points), "layout.png" (the texture
// layout by part over the texture) and "mask.png" (the layout over the template mask).

#include "resources/HeadTemplate.h"
#include "resources/TemplateImages.h"

#include "core/ClosestPointFinder.h"
#include "core/Mesh.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "fitting/MeshLandmarks.h"
#include "io/BlendshapeFiles.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Rendering.h"
#include "resource_system/InstalledResources.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <exception>
#include <iostream>

namespace {

using vendrill::resources::HeadTemplate;
using vendrill::resources::TemplatePart;

// These sizes and the distance are shared by the views of the template and of the avatar, so that
// pictures set side by side have equal heights, which cv::hconcat needs. At focal length 1500 and
// distance 0.6 a picture spans 600 / 1500 * 0.6 = 0.24 across and 0.32 down.
constexpr int viewWidth = 600, viewHeight = 800;
constexpr double viewDistance = 0.6;

// The renderer supplies the index of the face seen at each pixel; the colour and the light are
// then worked out here, pixel by pixel, and the face points are drawn on top. `lift` moves the
// head along the camera's y axis, which points down, so a negative value moves it up in the
// picture.
cv::Mat renderView(const HeadTemplate& head, double turnDegrees, double focal = 1500.0, double lift = 0.0)
{
    vendrill::Mesh mesh;
    mesh.vertices = head.vertices;
    mesh.faces = head.faces;
    // Head frame to camera: turned about the vertical, then y down and the face towards the camera.
    const double turn = turnDegrees * CV_PI / 180.0;
    const cv::Matx33d aboutY(std::cos(turn), 0, std::sin(turn), 0, 1, 0, -std::sin(turn), 0, std::cos(turn));
    const cv::Matx33d flip(1, 0, 0, 0, -1, 0, 0, 0, -1);
    // The flip comes after the turn, so the turn is still about the head's own vertical. At 90
    // degrees a point at +z of the head lands at +x of the camera, so the face looks to the right
    // of the picture. Both factors are proper rotations, which keeps the winding of the faces.
    const cv::Matx33d rotation = flip * aboutY;
    const PoseRT pose(cv::Mat(rotation), cv::Mat(cv::Vec3d(0.0, lift, viewDistance)));
    PinholeCamera camera(45.f, cv::Size(viewWidth, viewHeight));
    camera.setIntrinsicParameters(focal, focal, viewWidth / 2.0, viewHeight / 2.0);
    cv::Rect rect(0, 0, viewWidth, viewHeight);
    cv::Mat faceIds;
    renderMesh(mesh, camera, pose, rect, nullptr, &faceIds, nullptr, nullptr);

    cv::Mat view(viewHeight, viewWidth, CV_8UC3, cv::Scalar(40, 40, 40));
    const cv::Vec3d light = cv::normalize(cv::Vec3d(0.3, -0.4, -1.0));
    for (int y = 0; y < faceIds.rows; ++y)
        for (int x = 0; x < faceIds.cols; ++x) {
            const int f = faceIds.at<int>(y, x);
            // A negative index marks a pixel without a face, which keeps the dark background.
            if (f < 0)
                continue;
            const auto& face = head.faces[static_cast<size_t>(f)];
            // The normal's sign follows the order of the corners; the test for back faces below
            // depends on that.
            const cv::Point3f n3 = (head.vertices[face[1]] - head.vertices[face[0]])
                                       .cross(head.vertices[face[2]] - head.vertices[face[0]]);
            const cv::Vec3d n = rotation * cv::normalize(cv::Vec3d(n3.x, n3.y, n3.z));
            // The absolute value lights a face the same from either side, so an inverted one is
            // told by its tint and not by being dark.
            const double shade = std::abs(n.dot(light));
            cv::Vec3d colour(200, 200, 210);
            // The first corner's part stands for the whole face. Colours are in OpenCV's order of
            // blue, green, red.
            switch (head.parts[face[0]]) {
            case TemplatePart::upperTeeth:
            case TemplatePart::lowerTeeth: colour = {240, 250, 250}; break;
            case TemplatePart::tongue: colour = {120, 120, 230}; break;
            case TemplatePart::leftEye: colour = {230, 160, 120}; break;
            case TemplatePart::rightEye: colour = {120, 200, 120}; break;
            default:
                // A skin face stays light grey while its three corners have a positive fit weight.
                // One corner without weight is enough to colour it: dark red if that corner is
                // hidden, orange if not. With several such corners the last one decides.
                for (const size_t v : face)
                    if (head.fitWeights[v] <= 0.f)
                        colour = head.hidden[v] ? cv::Vec3d(60, 60, 160) : cv::Vec3d(80, 170, 230);
                break;
            }
            // Back faces (seen from inside) are tinted, so that a flipped piece shows.
            if (n[2] > 0)
                colour = {60, 60, 220};
            // The face indices are counted from the corner of `rect`, hence the offset. The floor
            // of 0.25 keeps faces edge-on to the light visible: a channel of 200 runs from 50 at
            // shade 0 to 200 at shade 1.
            view.at<cv::Vec3b>(rect.y + y, rect.x + x) = cv::Vec3b(colour * (0.25 + 0.75 * shade));
        }
    for (size_t i = 0; i < head.landmarks.size(); ++i) {
        const cv::Point3f& p = head.landmarks[i];
        // A point whose x is NaN has no position and is left out; the others keep their own index
        // as the label.
        if (std::isnan(p.x))
            continue;
        // Repeats by hand the pose and the projection given to the renderer, so the two must
        // change together. With focal length 2500 and lift -0.04 the head's origin falls at row
        // 2500 * -0.04 / 0.6 + 400 = 233. No depth is compared, so points on the far side of the
        // head are drawn too.
        const cv::Vec3d c = rotation * cv::Vec3d(p.x, p.y, p.z) + cv::Vec3d(0, lift, viewDistance);
        const cv::Point pixel(static_cast<int>(std::lround(focal * c[0] / c[2] + viewWidth / 2.0)),
                              static_cast<int>(std::lround(focal * c[1] / c[2] + viewHeight / 2.0)));
        cv::circle(view, pixel, 4, cv::Scalar(0, 255, 255), cv::FILLED);
        cv::putText(view, std::to_string(i), pixel + cv::Point(5, -3), cv::FONT_HERSHEY_PLAIN, 0.8,
                    cv::Scalar(0, 0, 0));
    }
    return view;
}

/// The template with its own texture, unlit, close to the eyes and mouth.
cv::Mat renderTextured(const HeadTemplate& head, const cv::Mat& texture)
{
    vendrill::Mesh mesh;
    mesh.vertices = head.vertices;
    mesh.faces = head.faces;
    // The texture coordinates are held per face corner, in pixels of the texture, so a picture
    // used here must have the size the layout was made for.
    mesh.parametrization.uvMapping = head.uvs;
    mesh.parametrization.texture = texture;
    std::vector<cv::Mat> views;
    for (const double turn : {0.0, 35.0}) {
        const double angle = turn * CV_PI / 180.0;
        const cv::Matx33d rotation =
            cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1) *
            cv::Matx33d(std::cos(angle), 0, std::sin(angle), 0, 1, 0, -std::sin(angle), 0, std::cos(angle));
        // At focal length 2500 the shift of -0.03 raises the head by 2500 * 0.03 / 0.6 = 125
        // pixels.
        const PoseRT pose(cv::Mat(rotation), cv::Mat(cv::Vec3d(0.0, -0.03, viewDistance)));
        PinholeCamera camera(45.f, cv::Size(viewWidth, viewHeight));
        camera.setIntrinsicParameters(2500, 2500, viewWidth / 2.0, viewHeight / 2.0);
        cv::Rect rect(0, 0, viewWidth, viewHeight);
        cv::Mat image;
        renderMesh(mesh, camera, pose, rect, nullptr, nullptr, nullptr, &image);
        cv::Mat view(viewHeight, viewWidth, CV_8UC3, cv::Scalar(0, 0, 0));
        image.copyTo(view(rect));
        views.push_back(view);
    }
    cv::Mat joined;
    cv::hconcat(views, joined);
    return joined;
}

// Draws straight into `image`, so a caller that still needs the picture passes a copy. It must
// have three channels for the colours to show: skin faces are outlined in blue, the other parts in
// yellow.
void drawLayout(cv::Mat& image, const HeadTemplate& head)
{
    for (size_t f = 0; f < head.faces.size(); ++f) {
        std::vector<cv::Point> corners;
        for (const cv::Point2d& uv : head.uvs[f])
            corners.emplace_back(static_cast<int>(std::lround(uv.x)), static_cast<int>(std::lround(uv.y)));
        const bool skin = head.parts[head.faces[f][0]] == TemplatePart::skin;
        cv::polylines(image, corners, true, skin ? cv::Scalar(255, 120, 0) : cv::Scalar(0, 200, 255), 1);
    }
}

/// Finds the 68 points on a flat-shaded rendering of the skin with the face networks, as the pipeline finds them
/// on a predicted head, and prints the nearest body vertex of each.
void findLandmarks(const HeadTemplate& head, const std::string& faceResources, const std::string& folder)
{
    // Declared before the detector and the network, so it is destroyed after them and outlives
    // their use.
    const auto served = vendrill::InstalledResources::enciphered(faceResources);
    vendrill::Mesh mesh;
    mesh.vertices = head.vertices;
    // The shading goes through a texture of one row: entry i holds the skin colour at 30 percent
    // brightness for i = 0, rising to full at i = 255. A face then picks its shade by its
    // horizontal texture coordinate.
    cv::Mat palette(1, 256, CV_8UC3);
    for (int i = 0; i < 256; ++i)
        palette.at<cv::Vec3b>(0, i) = cv::Vec3b(cv::Vec3d(150, 170, 205) * (0.3 + 0.7 * i / 255.0));
    const cv::Vec3d light = cv::normalize(cv::Vec3d(0.2, 0.3, 1.0));
    for (const auto& face : head.faces) {
        mesh.faces.push_back(face);
        const cv::Point3f n3 =
            (head.vertices[face[1]] - head.vertices[face[0]]).cross(head.vertices[face[2]] - head.vertices[face[0]]);
        // The light is given in the head's frame here, since the normals are not turned. Clamping
        // at 0 keeps the coordinate 255 * shade within the palette's 0 to 255 for faces turned
        // away from the light.
        double shade = std::max(0.0, cv::normalize(cv::Vec3d(n3.x, n3.y, n3.z)).dot(light));
        if (head.parts[face[0]] == TemplatePart::leftEye || head.parts[face[0]] == TemplatePart::rightEye)
            shade = 1.0;
        // Three equal corners give the face one flat colour: a shade of 0.5 reads the palette at
        // 127.5.
        mesh.parametrization.uvMapping.push_back(std::vector<cv::Point2d>(3, cv::Point2d(255.0 * shade, 0.0)));
    }
    mesh.parametrization.texture = palette;
    // Comes to about 483 pixels, so at distance 0.4 the picture of 300 by 400 spans roughly 0.25
    // by 0.33.
    const double focal = 240.0 / std::tan(22.5 * CV_PI / 180.0) / 1.2;
    PinholeCamera camera(cv::Mat(cv::Matx33d(focal, 0, 150, 0, focal, 200, 0, 0, 1)), cv::Mat(), PoseRT(),
                         cv::Size(300, 400));
    // Half a turn about the x axis negates y and z, as the flip in the other views does. A head
    // point at z therefore has camera depth 0.4 - z, which the visibility test below uses.
    const PoseRT pose(cv::Mat(cv::Vec3d(CV_PI, 0, 0)), cv::Mat(cv::Vec3d(0, 0, 0.4)));
    vendrill::FaceDetectorCNN detector(true);
    vendrill::DANV2Inference network(true);
    std::vector<cv::Point3f> landmarks;
    cv::Rect rect;
    cv::Mat rendering;
    std::vector<cv::Point2f> points;
    // The points come back relative to `rect`, the piece of the picture that `rendering` covers.
    // They can be drawn on `rendering` as they are, but need the corner of `rect` added before
    // they are compared with projected vertices.
    getMeshLandmarks(mesh, pose, camera, detector, network, landmarks, true, &rect, &rendering, &points);
    for (size_t i = 0; i < points.size(); ++i)
        cv::circle(rendering, points[i], 2, cv::Scalar(0, 255, 255), cv::FILLED);
    cv::imwrite(folder + "/detected.png", rendering);
    // Each point goes to the visible skin vertex nearest to it in the picture.
    cv::Rect depthRect(0, 0, 300, 400);
    cv::Mat depth;
    // A second rendering, for depth over the full picture, tells which vertices are covered by a
    // nearer surface.
    renderMesh(mesh, camera, pose, depthRect, nullptr, nullptr, &depth, nullptr);
    std::vector<cv::Point2f> projected;
    camera.projectPoints(head.vertices, pose, projected);
    for (size_t i = 0; i < points.size(); ++i) {
        const cv::Point2f point = points[i] + cv::Point2f(static_cast<float>(rect.x), static_cast<float>(rect.y));
        int best = -1;
        float bestDistance = 1e9f;
        for (size_t v = 0; v < head.vertices.size(); ++v) {
            if (head.parts[v] != TemplatePart::skin)
                continue;
            const cv::Point pixel(static_cast<int>(std::lround(projected[v].x)) - depthRect.x,
                                  static_cast<int>(std::lround(projected[v].y)) - depthRect.y);
            // Must come before the depth is read, as a vertex may project outside the picture.
            if (!cv::Rect(0, 0, depth.cols, depth.rows).contains(pixel))
                continue;
            const float cameraDepth = 0.4f - head.vertices[v].z;
            // The margin of 0.001 lets a vertex pass although its pixel's depth, taken at a
            // slightly different spot of the surface, is a little nearer. Written as a negated
            // comparison, it also rejects a NaN depth.
            if (!(cameraDepth <= depth.at<float>(pixel) + 0.001f))
                continue;
            const cv::Point2f d = projected[v] - point;
            // Squared distances are enough to rank the vertices. On a tie the lower index stays.
            if (d.dot(d) < bestDistance) {
                bestDistance = d.dot(d);
                best = static_cast<int>(v);
            }
        }
        // The template's vertex is translated to the body's numbering; -1 means that no visible
        // skin vertex was found. A line holds 17 numbers, so 68 points fill four lines.
        std::cout << (best < 0 ? -1 : head.bodyVertex[static_cast<size_t>(best)]) << (i % 17 == 16 ? "\n" : ", ");
    }
    std::cout << "\n";
}

} // namespace

/// The avatar seen from `turnDegrees` to its left, unlit, with its texture.
cv::Mat renderAvatarView(const std::vector<cv::Point3f>& vertices, const HeadTemplate& avatar, const cv::Mat& texture,
                         double turnDegrees)
{
    // The vertices come separately from the avatar, so that an expression can replace them while
    // faces and texture coordinates stay the same.
    vendrill::Mesh mesh;
    mesh.vertices = vertices;
    mesh.faces = avatar.faces;
    mesh.parametrization.uvMapping = avatar.uvs;
    mesh.parametrization.texture = texture;
    const double angle = turnDegrees * CV_PI / 180.0;
    const cv::Matx33d rotation =
        cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1) *
        cv::Matx33d(std::cos(angle), 0, std::sin(angle), 0, 1, 0, -std::sin(angle), 0, std::cos(angle));
    const PoseRT pose(cv::Mat(rotation), cv::Mat(cv::Vec3d(0.0, 0.0, viewDistance)));
    PinholeCamera camera(45.f, cv::Size(viewWidth, viewHeight));
    camera.setIntrinsicParameters(1500, 1500, viewWidth / 2.0, viewHeight / 2.0);
    cv::Rect rect(0, 0, viewWidth, viewHeight);
    cv::Mat image, mask;
    renderMesh(mesh, camera, pose, rect, &mask, nullptr, nullptr, &image);
    // Grey where no face is drawn, so that black texels show.
    cv::Mat view(viewHeight, viewWidth, CV_8UC3, cv::Scalar(96, 96, 96));
    // The rectangle can be empty after rendering; the view is then plain grey.
    if (!rect.empty())
        image.copyTo(view(rect), mask);
    return view;
}

/// Views of a finished avatar: its mesh with its texture from the front, turned 35 degrees and from the side. With
/// the avatar's blendshape folder beside the mesh, "expressions.png" shows the same views at rest, blinking, with
/// raised brows and saying "aa", one row each.
int previewAvatar(const std::string& meshPath, const std::string& folder)
{
    HeadTemplate avatar;
    cv::Mat texture;
    std::vector<std::vector<cv::Point2d>> uvs;
    std::string textureName;
    if (!quillet::loadModelFromBinPLY(meshPath, &avatar.vertices, nullptr, &avatar.faces, &uvs, &texture, &textureName,
                                      nullptr)) {
        std::cerr << "preview_template: cannot read " << meshPath << "\n";
        return 1;
    }
    // The file's coordinates are fractions of the texture, while the renderer is given pixels: 0.5
    // in a texture 2048 wide becomes 1024.
    for (auto& face : uvs)
        for (cv::Point2d& uv : face)
            uv = {uv.x * texture.cols, uv.y * texture.rows};
    avatar.uvs = uvs;
    // The camera looks at the origin from a fixed distance, so the mean of the vertices is moved
    // there. Without this, an avatar stored elsewhere could fall outside the picture.
    cv::Point3f centre;
    for (const cv::Point3f& p : avatar.vertices)
        centre += p * (1.f / static_cast<float>(avatar.vertices.size()));
    for (cv::Point3f& p : avatar.vertices)
        p -= centre;
    const std::vector<double> turns = {0.0, 35.0, 90.0};
    std::vector<cv::Mat> views;
    for (const double turn : turns)
        views.push_back(renderAvatarView(avatar.vertices, avatar, texture, turn));
    cv::Mat joined;
    cv::hconcat(views, joined);
    cv::imwrite(folder + "/avatar.png", joined);
    cv::imwrite(folder + "/avatar-texture.png", texture);

    // Keeps the trailing slash. For a path without one, find_last_of gives npos, npos + 1 wraps to
    // 0 and the folder is empty, which makes the path relative to the working folder.
    const std::string avatarFolder = meshPath.substr(0, meshPath.find_last_of('/') + 1);
    const std::string sets = avatarFolder + "blendshapes/base/";
    // Each entry lists pairs of set and shape whose offsets are added together; the empty first
    // one gives the row at rest.
    const std::vector<std::vector<std::pair<std::string, std::string>>> expressions = {
        {},
        {{"mobile_51", "eyeBlinkLeft"}, {"mobile_51", "eyeBlinkRight"}},
        {{"mobile_51", "browInnerUp"}, {"mobile_51", "browOuterUpLeft"}, {"mobile_51", "browOuterUpRight"}},
        {{"visemes_15", "aa"}}};
    std::vector<cv::Mat> rows;
    for (const auto& expression : expressions) {
        std::vector<cv::Point3f> vertices = avatar.vertices;
        for (const auto& [set, shape] : expression) {
            std::vector<std::vector<cv::Point3f>> deltas;
            // One shape is asked for by name, so its offsets are in deltas[0]. On failure the
            // function ends with 1, but the avatar's views and texture have been written by then.
            if (!loadBinBlendshapes(sets + set, vertices.size(), {shape}, deltas)) {
                std::cerr << "preview_template: no shape " << shape << " in " << sets + set << "\n";
                return 1;
            }
            // Offsets are differences, so they hold for the centred vertices too.
            for (size_t v = 0; v < vertices.size(); ++v)
                vertices[v] += deltas[0][v];
        }
        std::vector<cv::Mat> row;
        // Cuts 40 rows from the top and 80 from the bottom of the 800, so the stacked rows lie
        // closer together.
        for (const double turn : turns)
            row.push_back(renderAvatarView(vertices, avatar, texture, turn)(cv::Rect(0, 40, viewWidth, 680)));
        cv::Mat strip;
        cv::hconcat(row, strip);
        rows.push_back(strip);
    }
    cv::Mat sheet;
    cv::vconcat(rows, sheet);
    // Four rows of three views make 1800 by 2720 pixels, halved here to 900 by 1360. INTER_AREA
    // averages the pixels, which keeps fine detail from breaking up.
    cv::resize(sheet, sheet, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    cv::imwrite(folder + "/expressions.png", sheet);
    return 0;
}

int main(int argc, char** argv)
{
    // Tested first, because the template's form also accepts three arguments: the third is then
    // the package of face resources for findLandmarks.
    if (argc == 4 && std::string(argv[1]) == "--avatar")
        return previewAvatar(argv[2], argv[3]);
    if (argc != 3 && argc != 4) {
        std::cerr << "Usage: preview_template BODY_PACKAGE OUTPUT_FOLDER\n";
        return 2;
    }
    try {
        const vendrill::resources::OpenBody body(argv[1]);
        const HeadTemplate head = vendrill::resources::buildHeadTemplate(body);
        std::cout << head.vertices.size() << " vertices, " << head.faces.size() << " faces, eye radius "
                  << head.eyeRadius << "\n";
        if (argc == 4)
            findLandmarks(head, argv[3], argv[2]);
        cv::Mat views;
        cv::hconcat(std::vector<cv::Mat>{renderView(head, 0.0), renderView(head, 35.0), renderView(head, 90.0)}, views);
        const std::string folder = argv[2];
        cv::imwrite(folder + "/views.png", views);
        // A closer look, 2500 / 1500 = 1.67 times larger and raised by about 167 pixels, which
        // spreads the numbered points apart.
        cv::hconcat(std::vector<cv::Mat>{renderView(head, 0.0, 2500.0, -0.04), renderView(head, 35.0, 2500.0, -0.04)},
                    views);
        cv::imwrite(folder + "/landmarks.png", views);

        const vendrill::resources::TemplateImages images = vendrill::resources::paintTemplateImages(head);
        cv::imwrite(folder + "/textured.png", renderTextured(head, images.texture));
        cv::Mat maskColours;
        // The mask has one channel; with three it can take the texture's place on the head.
        cv::cvtColor(images.mask, maskColours, cv::COLOR_GRAY2BGR);
        cv::imwrite(folder + "/mask-on-face.png", renderTextured(head, maskColours));
        cv::imwrite(folder + "/logo.png", vendrill::resources::figureLogo());
        cv::Mat layout = images.texture.clone();
        drawLayout(layout, head);
        cv::imwrite(folder + "/layout.png", layout);
        // Texels with a mask value between 0 and 255 are in neither count.
        std::cout << cv::countNonZero(images.mask == 0) << " texels inpainted, " << cv::countNonZero(images.mask == 255)
                  << " transferred\n";
        cv::Mat mask;
        cv::cvtColor(images.mask, mask, cv::COLOR_GRAY2BGR);
        drawLayout(mask, head);
        cv::imwrite(folder + "/mask.png", mask);
        const HeadTemplate legacy = withLayout(head, vendrill::resources::TemplateLayout::legacy);
        cv::cvtColor(vendrill::resources::paintTemplateImages(legacy).mask, mask, cv::COLOR_GRAY2BGR);
        cv::Mat kept;
        cv::cvtColor(vendrill::resources::chartArea(vendrill::resources::TemplateLayout::legacy), kept,
                     cv::COLOR_GRAY2BGR);
        // Blends the two so that both can be read from the grey: where both are 255 the result is
        // 255, where just the mask is it is 204, and where just the chart area is it is 51.
        cv::addWeighted(mask, 0.8, kept, 0.2, 0.0, mask);
        drawLayout(mask, legacy);
        cv::imwrite(folder + "/legacy-mask.png", mask);
        // Checked last and in a block of its own, so the pictures are there to look at when a rule
        // is broken. The message then goes to the standard output and the program still returns 0.
        try {
            vendrill::resources::checkHeadTemplate(head);
            std::cout << "every rule holds\n";
        } catch (const std::exception& error) {
            std::cout << error.what() << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "preview_template: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
