/*
 * Draws small scenes and checks the resulting pixels, mostly by comparing two frames that differ
 * in one setting or by reading a pixel whose colour can be worked out. The helpers column, row and
 * project turn points of the scene into pixels for the camera that made::addViewerAndLight sets
 * up, and difference and boneRegion reduce frames and meshes to pixel boxes that can be compared.
 * Nearly all tests draw with one shared renderer, so a setting changed on it carries over to the
 * tests after it. Selected frames are also written out as PNG files for looking at.
 */
#include "MadeMeshes.h"

#include "scene/Renderer.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>

using namespace plumora::scene;

namespace {

constexpr int width = 720;
constexpr int height = 480;

Renderer& renderer()
{
    // Built at first use and kept until the program ends, so its setup is paid for once and not by
    // each test.
    static Renderer shared(4);
    return shared;
}

void keep(const Image& image, const std::string& name)
{
    savePng(image, test_support::keptFramePath("scene_" + name + ".png"));
}

// The pointer leads into the image's own bytes, red first, with row 0 at the top. It is valid only
// while the image lives, and x and y are not checked.
const std::uint8_t* pixel(const Image& image, int x, int y)
{
    return &image.rgba[(static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 4];
}

/// Columns and rows of the pixels that differ by more than a little.
struct Change {
    int count = 0;
    // The box starts inside out so that the first pixel sets all four sides. With no pixel it
    // stays at minX = 720 and maxX = -1.
    int minX = width, maxX = -1, minY = height, maxY = -1;
};

// Both images must have the same size, since the loop follows a alone. Alpha is ignored.
Change difference(const Image& a, const Image& b)
{
    Change change;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const std::uint8_t *p = pixel(a, x, y), *q = pixel(b, x, y);
            // The three channel differences are added up: 2 + 2 + 2 still counts as equal, 3 + 2 +
            // 2 as changed.
            if (std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) <= 6)
                continue;
            ++change.count;
            change.minX = std::min(change.minX, x), change.maxX = std::max(change.maxX, x);
            change.minY = std::min(change.minY, y), change.maxY = std::max(change.maxY, y);
        }
    return change;
}

/// The pixel column of a point on the z = 0 plane, for the made viewer (field of view 40 degrees, at z = 5).
int column(float x)
{
    // Half the visible width at distance 5 is about 2.73, so x = -1.5 falls on column 162. The
    // product is evaluated from the left in float, which keeps width / height from being cut to 1.
    const float halfWidth = 5 * std::tan(20 * float(M_PI) / 180) * width / height;
    return static_cast<int>(std::lround(width / 2.0 + x / halfWidth * width / 2));
}

int row(float y)
{
    // Rows count downwards while y points up, hence the minus below: y = 1 falls on row 108.
    const float halfHeight = 5 * std::tan(20 * float(M_PI) / 180);
    return static_cast<int>(std::lround(height / 2.0 - y / halfHeight * height / 2));
}

/// The pixel of a world point seen by the made viewer.
std::pair<int, int> project(const Vec3& p)
{
    const float halfHeight = std::tan(20 * float(M_PI) / 180);
    const float halfWidth = halfHeight * width / height;
    // Points nearer the viewer spread further from the centre, which column and row cannot
    // express: x = 1 falls on column 491 at z = 0 but on 524 at z = 1. The point must lie in front
    // of the camera, so z stays below 5. Results are cut and not rounded, an error of less than a
    // pixel that callers cover with a margin.
    const float depth = 5 - p.z;
    return {static_cast<int>(width / 2.0 + p.x / depth / halfWidth * width / 2),
            static_cast<int>(height / 2.0 - p.y / depth / halfHeight * height / 2)};
}

/// The pixel box of the triangles that touch a vertex of the bone, before and after the pose.
Change boneRegion(const made::SkinnedGrid& grid, int bone, const DeformedMesh& before, const DeformedMesh& after)
{
    // Only the four sides are filled in; count stays 0. Mesh positions are projected as they are,
    // which holds because neither the grid's root nor its mesh node is moved or turned.
    Change box;
    const auto& indices = grid.mesh->geometry->elements[0].indices;
    const auto& bones = grid.mesh->skinner->boneIndices();
    for (size_t t = 0; t + 2 < indices.size(); t += 3) {
        // The first bone index is enough, as SkinnedGrid gives it the whole weight. One corner is
        // enough too: a triangle across the border is stretched by the bone even if its other
        // corners stay still.
        if (bones[indices[t]][0] != bone && bones[indices[t + 1]][0] != bone && bones[indices[t + 2]][0] != bone)
            continue;
        for (size_t k = 0; k < 3; ++k)
            for (const DeformedMesh* mesh : {&before, &after}) {
                const auto [x, y] = project(mesh->positions[indices[t + k]]);
                box.minX = std::min(box.minX, x), box.maxX = std::max(box.maxX, x);
                box.minY = std::min(box.minY, y), box.maxY = std::max(box.maxY, y);
            }
    }
    return box;
}

// An empty change passes all four checks, so callers first make sure that enough pixels differ.
void expectInside(const Change& change, const Change& region, int margin)
{
    EXPECT_GE(change.minX, region.minX - margin);
    EXPECT_LE(change.maxX, region.maxX + margin);
    EXPECT_GE(change.minY, region.minY - margin);
    EXPECT_LE(change.maxY, region.maxY + margin);
}

std::shared_ptr<Node> flatQuad(const Vec3& center, float size, const Vec4& color)
{
    auto node = Node::make();
    node->geometry = Geometry::plane(size, size);
    auto material = std::make_shared<Material>();
    // Constant lighting shows the colour as given, whatever lights the scene has, so tests can
    // expect exact bytes.
    material->lightingModel = LightingModel::constant;
    material->diffuse.setColor(color);
    node->geometry->materials.push_back(material);
    node->setPosition(center);
    return node;
}

} // namespace

TEST(Renderer, OffersFourSamplesWithoutADisplayAndOneMeansNone)
{
    EXPECT_EQ(renderer().samples(), 4);
    // A tilted edge: with four samples its pixels take in-between shades, with one sample none do.
    Scene scene;
    made::addViewerAndLight(scene);
    scene.background.color = {0, 0, 0, 1};
    auto quad = flatQuad({0, 0, 0}, 2, {1, 1, 1, 1});
    // Upright edges could fall exactly between pixels and leave nothing to smooth, even with four
    // samples.
    quad->setEulerAngles({0, 0, 0.3f});
    scene.rootNode()->addChild(quad);
    const auto shades = [&](Renderer& drawing) {
        const Image frame = drawing.render(scene, nullptr, 160, 120);
        int between = 0;
        for (size_t i = 0; i < frame.rgba.size(); i += 4)
            between += frame.rgba[i + 1] > 20 && frame.rgba[i + 1] < 235;
        return between;
    };
    Renderer single(1);
    EXPECT_EQ(single.samples(), 1);
    EXPECT_EQ(shades(single), 0);
    EXPECT_GT(shades(renderer()), 100);
}

TEST(Renderer, FramesAreUprightUnmirroredAndXrgb)
{
    Scene scene;
    made::addViewerAndLight(scene);
    scene.background.color = {0, 0, 0, 1};
    // Red at the top left, blue at the bottom right, as the viewer sees them.
    scene.rootNode()->addChild(flatQuad({-1.5f, 1, 0}, 0.6f, {1, 0, 0, 1}));
    scene.rootNode()->addChild(flatQuad({1.5f, -1, 0}, 0.6f, {0, 0, 1, 1}));

    std::vector<std::uint8_t> frame(static_cast<size_t>(width) * height * 4);
    // This overload writes into the caller's buffer; the last argument is the length of a row in
    // bytes, not in pixels.
    renderer().render(scene, nullptr, width, height, PixelLayout::xrgb, frame.data(), width * 4);
    const auto at = [&](int x, int y) { return &frame[(static_cast<size_t>(y) * width + x) * 4]; };
    const std::uint8_t* red = at(column(-1.5f), row(1));
    const std::uint8_t* blue = at(column(1.5f), row(-1));
    // In this layout the unused byte comes first and is filled with 255, so red reads 255, 255, 0,
    // 0 and blue 255, 0, 0, 255.
    EXPECT_EQ((std::vector<int>{red[0], red[1], red[2], red[3]}), (std::vector<int>{255, 255, 0, 0}));
    EXPECT_EQ((std::vector<int>{blue[0], blue[1], blue[2], blue[3]}), (std::vector<int>{255, 0, 0, 255}));
    // The top right corner holds no quad. A mirrored or an upside-down frame would put one of the
    // two here.
    const std::uint8_t* empty = at(column(1.5f), row(1));
    EXPECT_EQ((std::vector<int>{empty[0], empty[1], empty[2], empty[3]}), (std::vector<int>{255, 0, 0, 0}));

    const Image rgba = renderer().render(scene, nullptr, width, height);
    keep(rgba, "orientation");
    EXPECT_EQ(pixel(rgba, column(-1.5f), row(1))[0], 255);
    EXPECT_EQ(pixel(rgba, column(-1.5f), row(1))[3], 255);
}

TEST(Renderer, EachJointAndTheMorphChangePixelsInTheirOwnRegionOnly)
{
    Scene scene;
    made::addViewerAndLight(scene);
    made::SkinnedGrid grid;
    grid.addMorph();
    scene.rootNode()->addChild(grid.root);
    const Image rest = renderer().render(scene, nullptr, width, height);
    keep(rest, "joints_rest");

    const int margin = 3;
    // Taken before any bone turns, as the reference that each pose is compared with.
    const DeformedMesh restMesh = deformedMesh(*grid.mesh);
    const Vec3 poses[3] = {{}, {0.2f, 0.3f, 0.25f}, {-0.2f, 0.25f, -0.3f}};
    // Bone 0 is left out because it is the parent of the other two, and turning it would move the
    // whole grid.
    for (int bone : {1, 2}) {
        grid.bones[bone]->setEulerAngles(poses[bone]);
        const Image posed = renderer().render(scene, nullptr, width, height);
        keep(posed, "joints_" + std::to_string(bone));
        const Change change = difference(rest, posed);
        EXPECT_GT(change.count, 1000);
        // The deformed mesh is read while the bone is still turned; the reset has to come after
        // this.
        expectInside(change, boneRegion(grid, bone, restMesh, deformedMesh(*grid.mesh)), margin);
        grid.bones[bone]->setEulerAngles({});
    }
    // The regions themselves must stay apart, or the checks above would prove little. Bone 1 owns
    // vertices up to x = -0.6 and its triangles end at x = -0.5, column 294, left of column 301
    // for x = -0.45.
    EXPECT_LT(boneRegion(grid, 1, restMesh, restMesh).maxX, column(-0.45f));
    EXPECT_GT(boneRegion(grid, 2, restMesh, restMesh).minX, column(0.45f));

    grid.mesh->morpher->setWeight(0, 1);
    const Image morphed = renderer().render(scene, nullptr, width, height);
    keep(morphed, "joints_morph");
    // The moved vertices, and the ring around them whose normals turn with them, reach 0.2 beyond.
    const Change morphChange = difference(rest, morphed);
    EXPECT_GT(morphChange.count, 500);
    EXPECT_GE(morphChange.minX, column(-0.4f) - margin);
    EXPECT_LE(morphChange.maxX, column(0.4f) + margin);
    // Rows grow downwards, so maxY is the lower end of the change. The upper end is not checked,
    // because the lift reaches the grid's top edge and raises it by 0.05.
    EXPECT_LE(morphChange.maxY, row(0.2f) + margin);
    grid.mesh->morpher->setWeight(0, 0);

    // With both bones and the weight back at zero the frame must match the first one, so no
    // earlier pose may linger in the renderer.
    EXPECT_EQ(difference(rest, renderer().render(scene, nullptr, width, height)).count, 0);
}

TEST(Renderer, ShadingIsSmoothAcrossSeamsAndFollowsTheMorph)
{
    // A dome split along x = 0 into two halves that share no vertex, as a texture seam splits a mesh.
    auto geometry = std::make_shared<Geometry>();
    const int n = 24;
    GeometryElement element;
    for (int half = 0; half < 2; ++half) {
        // The second half's indices start after the first half's 25 rows of 13 vertices, at 325.
        // Both halves have a column at x = 0 with equal positions but separate indices.
        const auto first = static_cast<std::uint32_t>(geometry->positions.size());
        for (int r = 0; r <= n; ++r)
            for (int c = 0; c <= n / 2; ++c) {
                const float x = (half == 0 ? -1.0f : 0.0f) + float(c) / float(n / 2);
                const float y = 1 - 2 * float(r) / float(n);
                // The height is 0.8 in the middle and 0 at the corners. No normals are given, so
                // the ones used for shading have to be derived from these positions.
                geometry->positions.push_back({x * 1.2f, y * 1.2f, 0.8f * (1 - (x * x + y * y) / 2)});
                geometry->texcoords.push_back({half * 0.5f + 0.5f * float(c) / float(n / 2), float(r) / float(n)});
            }
        const auto at = [&](int c, int r) { return first + std::uint32_t(r * (n / 2 + 1) + c); };
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n / 2; ++c)
                element.indices.insert(element.indices.end(), {at(c, r), at(c, r + 1), at(c + 1, r + 1), at(c, r),
                                                               at(c + 1, r + 1), at(c + 1, r)});
    }
    geometry->elements.push_back(element);
    auto material = std::make_shared<Material>();
    material->lightingModel = LightingModel::physicallyBased;
    material->diffuse.setImage(Image::filled(8, 8, 0.7f, 0.55f, 0.45f));
    material->roughness.setNumber(0.6f);
    geometry->materials.push_back(material);
    auto dome = Node::make("dome");
    dome->geometry = geometry;

    Scene scene;
    made::addViewerAndLight(scene);
    // Light from the side gives the two halves different brightness, which the last check of this
    // test needs.
    scene.rootNode()->childNamed("sun")->setEulerAngles({-0.2f, -0.6f, 0});
    scene.rootNode()->addChild(dome);
    const Image rest = renderer().render(scene, nullptr, width, height);
    keep(rest, "seam");

    // The brightness steps across the seam column no more than between its neighbours.
    const int seam = column(0);
    double worstSeam = 0, worstNearby = 0;
    for (float y = -0.6f; y <= 0.6f; y += 0.1f) {
        const int r = row(y);
        const auto g = [&](int x) { return double(pixel(rest, x, r)[1]); };
        // All three measurements span two columns, one around the seam and the others 20 columns
        // to either side, so the dome's natural shading gradient is allowed for.
        worstSeam = std::max(worstSeam, std::abs(g(seam + 1) - g(seam - 1)));
        worstNearby =
            std::max({worstNearby, std::abs(g(seam + 21) - g(seam + 19)), std::abs(g(seam - 19) - g(seam - 21))});
    }
    // The extra 2 leaves room for rounding to whole byte values.
    EXPECT_LE(worstSeam, worstNearby + 2);

    // Flattening the dome by a morph changes its shading, not only its outline.
    auto morpher = std::make_shared<Morpher>();
    morpher->unifiesNormals = true;
    std::vector<Vec3> flatten(geometry->vertexCount());
    // Each displacement cancels the vertex's own height, so at weight 1 the whole dome lies in the
    // plane z = 0.
    for (size_t i = 0; i < flatten.size(); ++i)
        flatten[i] = {0, 0, -geometry->positions[i].z};
    morpher->setTargets({flatten});
    morpher->setWeight(0, 1);
    dome->morpher = morpher;
    const Image flat = renderer().render(scene, nullptr, width, height);
    keep(flat, "seam_flattened");
    const std::uint8_t* left = pixel(flat, column(-0.5f), row(0));
    const std::uint8_t* right = pixel(flat, column(0.5f), row(0));
    EXPECT_NEAR(left[1], right[1], 4); // a flat surface under a directional light is even but for highlights
    // The same two points differ clearly on the dome. Without this, the equality above could also
    // come from light that is even everywhere.
    EXPECT_GT(std::abs(int(pixel(rest, column(-0.5f), row(0))[1]) - int(pixel(rest, column(0.5f), row(0))[1])), 10);
}

TEST(Renderer, DirectionalLightsCastSoftBlackShadows)
{
    Scene scene;
    made::addViewerAndLight(scene);
    auto floor = Node::make("floor");
    floor->geometry = made::grid(4, 4);
    floor->geometry->materials[0]->lightingModel = LightingModel::physicallyBased;
    scene.rootNode()->addChild(floor);
    // The blocker hangs 1 in front of the floor. For the viewer it covers the floor up to y = 0.4
    // * 5 / 4 = 0.5, so the samples at 0.75 show floor and not blocker.
    auto blocker = flatQuad({0, 0, 1}, 0.8f, {1, 1, 1, 1});
    blocker->geometry->materials[0]->lightingModel = LightingModel::lambert;
    scene.rootNode()->addChild(blocker);
    Node& sun = *scene.rootNode()->childNamed("sun");
    sun.setEulerAngles({0, 0, 0});
    sun.light->castsShadow = true;
    sun.light->intensity = 500;
    auto second = Node::make("second");
    second->light = std::make_shared<Light>();
    second->light->intensity = 500;
    second->light->castsShadow = true;
    // Over a distance of 1 the tilt shifts the shadow up by tan(0.5), about 0.55, to y between
    // 0.15 and 0.95. The sample at 0.75 lies inside it and outside the sun's own shadow, which
    // ends at 0.4.
    second->setEulerAngles({0.5f, 0, 0});
    scene.rootNode()->addChild(second);
    auto ambient = Node::make("ambient");
    ambient->light = std::make_shared<Light>();
    ambient->light->type = LightType::ambient;
    ambient->light->intensity = 100;
    scene.rootNode()->addChild(ambient);

    const Image frame = renderer().render(scene, scene.rootNode()->childNamed("camera").get(), width, height);
    keep(frame, "shadows");
    // The second light travels up and away from the viewer, so the blocker's shadow falls above it, where only the
    // first light reaches the floor.
    const int lit = pixel(frame, column(1.2f), row(0.75f))[1];
    const int shadowed = pixel(frame, column(0), row(0.75f))[1];
    const int firstLightOnly = pixel(frame, column(1.2f), row(-0.75f))[1];
    EXPECT_LT(shadowed, lit - 30);
    EXPECT_LE(shadowed, firstLightOnly + 3);
}

TEST(Renderer, BackgroundPictureFillsTheFrameThroughItsTransform)
{
    Scene scene;
    auto picture = std::make_shared<Image>();
    picture->width = 2;
    picture->height = 1;
    picture->rgba = {255, 0, 0, 255, 0, 255, 0, 255};
    scene.background.image = picture;
    // This scene has no camera node and none is passed, yet the background must still be drawn.
    const Image plain = renderer().render(scene, nullptr, 64, 32);
    // The samples sit close to the left and right edges, away from the middle, where the two
    // texels may blend.
    EXPECT_GT(pixel(plain, 2, 16)[0], 200);
    EXPECT_GT(pixel(plain, 61, 16)[1], 200);
    // Mirrored by its transform, the picture swaps sides.
    Mat4 mirror = Mat4::scaling({-1, 1, 1});
    // Scaling by -1 alone would take the picture's 0 to 1 range to -1 to 0; adding 1 brings it
    // back, so 0 becomes 1 and 1 becomes 0.
    mirror.m[12] = 1;
    scene.background.contentsTransform = mirror;
    const Image mirrored = renderer().render(scene, nullptr, 64, 32);
    EXPECT_GT(pixel(mirrored, 2, 16)[1], 200);

    // Each change shows in the next frame: another picture, a lower saturation, and no picture at all.
    auto blue = std::make_shared<Image>(*picture);
    // The copy has the size of the first picture, so only its identity and its bytes tell the two
    // apart.
    blue->rgba = {0, 0, 255, 255, 0, 0, 255, 255};
    scene.background.image = blue;
    // The frame is a temporary that lasts until the end of this statement, long enough for the
    // pointer into it.
    EXPECT_GT(pixel(renderer().render(scene, nullptr, 64, 32), 2, 16)[2], 200);
    scene.background.image.reset();
    // With this the test holds no further reference to the blue picture when the next frame is
    // drawn.
    blue.reset();
    scene.background.color = {0, 1, 0, 1};
    const Image plainColour = renderer().render(scene, nullptr, 64, 32);
    EXPECT_EQ(pixel(plainColour, 40, 20)[0], 0);
    EXPECT_EQ(pixel(plainColour, 40, 20)[1], 255);
    auto camera = Node::make("camera");
    camera->camera = std::make_shared<Camera>();
    camera->camera->saturation = 0;
    const Image grey = renderer().render(scene, camera.get(), 64, 32);
    // Pure green has equal red and blue to begin with, so the check that follows is the one that
    // shows the colour turned into a grey.
    EXPECT_EQ(pixel(grey, 40, 20)[0], pixel(grey, 40, 20)[2]);
    EXPECT_GT(pixel(grey, 40, 20)[0], 100);
}

TEST(Renderer, HonoursHiddenOpacityRenderingOrderAndSaturation)
{
    Scene scene;
    made::addViewerAndLight(scene);
    scene.background.color = {0, 0, 0, 1};
    auto red = flatQuad({0, 0, 0}, 1, {1, 0, 0, 1});
    auto green = flatQuad({0, 0, 0}, 1, {0, 1, 0, 1});
    for (const auto& quad : {red, green}) {
        // Both quads lie in the same plane. With depth testing on, depth could decide which one
        // shows; with it off, the drawing order alone does.
        quad->geometry->materials[0]->readsFromDepthBuffer = false;
        scene.rootNode()->addChild(quad);
    }
    const auto centre = [&] {
        const Image frame = renderer().render(scene, nullptr, 96, 64);
        const std::uint8_t* p = pixel(frame, 48, 32);
        return std::vector<int>{p[0], p[1], p[2]};
    };
    // The higher order is drawn later and covers the other quad.
    red->renderingOrder = 1;
    EXPECT_EQ(centre(), (std::vector<int>{255, 0, 0}));
    red->renderingOrder = 0;
    green->renderingOrder = 1;
    EXPECT_EQ(centre(), (std::vector<int>{0, 255, 0}));
    green->hidden = true;
    EXPECT_EQ(centre(), (std::vector<int>{255, 0, 0}));
    green->hidden = false;
    green->opacity = 0.5f;
    const std::vector<int> mixed = centre();
    // Blending mixes the stored screen values: half of 255 is 128. Mixing amounts of light would
    // give about 188 instead.
    EXPECT_NEAR(mixed[0], 128, 2);
    EXPECT_NEAR(mixed[1], 128, 2);

    green->hidden = true;
    scene.rootNode()->childNamed("camera")->camera->saturation = 0;
    const std::vector<int> grey = centre();
    EXPECT_EQ(grey[0], grey[1]);
    EXPECT_EQ(grey[1], grey[2]);
    EXPECT_GT(grey[0], 60);
    // A camera that saturates only the background leaves the surfaces' colours.
    scene.rootNode()->childNamed("camera")->camera->saturatesSurfaces = false;
    // The saturation is still 0 here, so the full red can only come from the surfaces being
    // exempt.
    EXPECT_EQ(centre(), (std::vector<int>{255, 0, 0}));
}

TEST(Renderer, ShaderModifiersReadTheirValuesByKey)
{
    Scene scene;
    made::addViewerAndLight(scene);
    scene.background.color = {0, 0, 0, 1};
    auto glasses = flatQuad({0, 0, 0}, 1, {1, 1, 1, 1});
    Material& material = *glasses->geometry->materials[0];
    // The modifier uses the keys set below as if they were declared variables, each with four
    // components; of revealage only x is read.
    material.shaderModifier = "base.rgb *= glassesColorTint.rgb * revealage.x;";
    material.setValue("glassesColorTint", {1, 0, 0, 1});
    material.setValue("revealage", {1, 0, 0, 0});
    scene.rootNode()->addChild(glasses);
    const auto centre = [&] {
        const Image frame = renderer().render(scene, nullptr, 96, 64);
        const std::uint8_t* p = pixel(frame, 48, 32);
        return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(centre(), (std::vector<int>{255, 0, 0}));
    // Only the value changes and the modifier text stays, so values must reach a material that has
    // already been drawn.
    material.setValue("glassesColorTint", {0, 1, 1, 1});
    EXPECT_EQ(centre(), (std::vector<int>{0, 255, 255}));
    material.setValue("revealage", {0.5f, 0, 0, 0});
    // Half the light in the sRGB curve is 1.055 * 0.5^(1/2.4) - 0.055, about 0.735, and 0.735 *
    // 255 gives 188.
    EXPECT_NEAR(centre()[1], 188, 2); // half the light, encoded for the screen

    // A key has to work as a name in shader source: not empty, no leading digit, none of the gl_
    // names that GLSL reserves, and no space or punctuation.
    for (const char* key : {"", "9lives", "gl_Position", "a b", "x;y"})
        EXPECT_THROW(material.setValue(key, {}), std::invalid_argument) << key;
    material.shaderModifier = "base.rgb = undeclaredName;";
    // Assigning a faulty modifier is accepted; the error appears when a frame is drawn with it.
    EXPECT_THROW(centre(), std::runtime_error);
}

TEST(Renderer, LeavingOutHiddenTrianglesKeepsTheFrame)
{
    Scene scene;
    made::addViewerAndLight(scene);
    // Shadows are on because a triangle the viewer cannot see may still cast one, and leaving it
    // out must not change the light.
    scene.rootNode()->childNamed("sun")->light->castsShadow = true;
    // A closed, double-sided ball whose inside shows through a cut-away cap, a one-sided grid that cuts through it,
    // and a sliver thinner than a pixel that lies between pixel centres, seen by the samples alone.
    auto ball = Node::make("ball");
    ball->geometry = std::make_shared<Geometry>();
    Geometry& sphere = *ball->geometry;
    const int rings = 24, segments = 32;
    for (int r = 0; r <= rings; ++r)
        for (int s = 0; s <= segments; ++s) {
            const float theta = float(M_PI) * float(r) / rings, phi = 2 * float(M_PI) * float(s) / segments;
            sphere.positions.push_back(
                {std::sin(theta) * std::sin(phi), std::cos(theta), std::sin(theta) * std::cos(phi)});
            sphere.texcoords.push_back({float(s) / segments, float(r) / rings});
        }
    GeometryElement shell;
    for (int r = 3; r < rings; ++r) // rings 0 to 2 are left open
        for (int s = 0; s < segments; ++s) {
            const auto at = [](int r, int s) { return std::uint32_t(r * (segments + 1) + s); };
            shell.indices.insert(shell.indices.end(),
                                 {at(r, s), at(r + 1, s), at(r + 1, s + 1), at(r, s), at(r + 1, s + 1), at(r, s + 1)});
        }
    sphere.elements.push_back(shell);
    auto skin = std::make_shared<Material>();
    skin->lightingModel = LightingModel::physicallyBased;
    skin->doubleSided = true;
    skin->diffuse.setImage(Image::filled(4, 4, 0.8f, 0.5f, 0.4f));
    sphere.materials.push_back(skin);
    ball->setEulerAngles({0.7f, 0.3f, 0.2f});
    scene.rootNode()->addChild(ball);
    auto cut = Node::make("cut");
    cut->geometry = made::grid(6, 4);
    cut->setEulerAngles({0, 0.9f, 0});
    cut->setPosition({0.3f, 0, 0.2f});
    scene.rootNode()->addChild(cut);
    // Row 240 of the frame starts at y = 0; the sliver covers the samples in the upper half of row 239.
    auto sliver = flatQuad({0, 0, 0}, 1, {1, 1, 1, 1});
    const float pixelSize = 2 * 5 * std::tan(20 * float(M_PI) / 180) / height;
    // The sliver spans 0.1 to 0.4 of a pixel above y = 0, while the centre of that pixel row is at
    // 0.5. The four new corners replace the plane's four, so its normals and texture coordinates
    // still match in number.
    sliver->geometry->positions = {{-2.3f, 0.1f * pixelSize, 0},
                                   {-1.3f, 0.1f * pixelSize, 0},
                                   {-1.3f, 0.4f * pixelSize, 0},
                                   {-2.3f, 0.4f * pixelSize, 0}};
    sliver->geometry->elements[0].indices = {0, 1, 2, 0, 2, 3};
    sliver->geometry->materials[0]->doubleSided = true;
    sliver->geometry->changed();
    scene.rootNode()->addChild(sliver);

    // The two frames differ in this switch alone. It ends up on again, and stays so for later
    // tests that use the shared renderer.
    renderer().setSkipsHiddenTriangles(false);
    const Image everything = renderer().render(scene, nullptr, width, height);
    renderer().setSkipsHiddenTriangles(true);
    const Image seen = renderer().render(scene, nullptr, width, height);
    keep(seen, "hidden_triangles");
    EXPECT_EQ(difference(everything, seen).count, 0);
    // The comparison above tolerates small deviations; this one demands equal bytes, alpha
    // included.
    EXPECT_TRUE(everything.rgba == seen.rgba);
    // The sliver shows, half way between the background and white, though it covers no pixel centre.
    int sliverPixels = 0;
    for (int x = column(-2.2f); x < column(-1.4f); ++x)
        sliverPixels += pixel(seen, x, 239)[1] > 150 && pixel(seen, x, 239)[1] < 230 && pixel(seen, x, 238)[1] < 150;
    // The span from column 70 to column 175 has 105 pixels, so at least 102 of them must show the
    // sliver.
    EXPECT_GT(sliverPixels, column(-1.4f) - column(-2.2f) - 4);
}

TEST(Renderer, APictureOfOneColourShadesAsThePictureDoes)
{
    // One colour everywhere lets the draw take the value instead of the picture; a single odd texel in a far
    // corner keeps the other picture sampled. Both must look alike, for colour and for data pictures.
    Scene scene;
    made::addViewerAndLight(scene);
    auto quad = flatQuad({0, 0, 0}, 2, {1, 1, 1, 1});
    Material& material = *quad->geometry->materials[0];
    material.lightingModel = LightingModel::physicallyBased;
    scene.rootNode()->addChild(quad);
    const auto centre = [&](const std::shared_ptr<const Image>& diffuse,
                            const std::shared_ptr<const Image>& roughness) {
        material.diffuse.setImage(diffuse);
        material.roughness.setImage(roughness);
        const Image frame = renderer().render(scene, nullptr, 96, 64);
        const std::uint8_t* p = pixel(frame, 48, 32);
        return std::vector<int>{p[0], p[1], p[2]};
    };
    const auto odd = [](const std::shared_ptr<const Image>& image) {
        auto copy = std::make_shared<Image>(*image);
        // The change goes to a copy, so the original stays uniform. It touches the red byte of the
        // first texel, in a corner far from the centre pixel that is compared.
        copy->rgba[0] = 0;
        return std::shared_ptr<const Image>(copy);
    };
    const auto colour = [] { return Image::filled(64, 64, 0.8f, 0.45f, 0.2f); };
    const auto rough = [] { return Image::filled(64, 64, 0.3f, 0.3f, 0.3f); };
    const std::vector<int> sampled = centre(odd(colour()), odd(rough()));
    const std::vector<int> single = centre(colour(), rough());
    for (size_t c = 0; c < 3; ++c)
        EXPECT_NEAR(single[c], sampled[c], 1) << c;
    // The picture's red must clearly exceed its blue in the frame, which rules out two frames that
    // agree because both are blank.
    EXPECT_GT(sampled[0], sampled[2] + 40);
}

TEST(Renderer, AVariantFrameIsTheFrameOverTheOtherBackground)
{
    Scene scene;
    auto picture = std::make_shared<Image>();
    picture->width = 2;
    picture->height = 1;
    picture->rgba = {255, 0, 0, 255, 0, 255, 0, 255};
    scene.background.image = picture;
    // A lit, tilted quad, so that its edges are shared between it and the background at the frame's samples.
    auto quad = flatQuad({0.3f, 0, 0}, 1.5f, {0.8f, 0.7f, 0.6f, 1});
    quad->geometry->materials[0]->lightingModel = LightingModel::physicallyBased;
    quad->setEulerAngles({0.3f, 0.5f, 0.2f});
    scene.rootNode()->addChild(quad);
    made::addViewerAndLight(scene);
    Mat4 mirror = Mat4::scaling({-1, 1, 1});
    mirror.m[12] = 1;

    const auto renderWithVariant = [&](std::vector<std::uint8_t>& variantPixels) {
        Image frame;
        frame.width = 96, frame.height = 64;
        frame.rgba.resize(96 * 64 * 4);
        // The value 7 marks bytes that nobody has written, so the last part of this test can tell
        // whether the buffer was touched.
        variantPixels.assign(frame.rgba.size(), 7);
        // The last field starts as false, and the call below reports through it whether the
        // variant was drawn.
        BackgroundVariant variant{mirror, variantPixels.data(), false};
        renderer().render(scene, nullptr, 96, 64, PixelLayout::rgba, frame.rgba.data(), 96 * 4, &variant);
        return std::pair{frame, variant.drawn};
    };
    std::vector<std::uint8_t> variantPixels;
    const auto [frame, drawn] = renderWithVariant(variantPixels);
    ASSERT_TRUE(drawn);
    // Asking for a variant must leave the main frame exactly as it is without one.
    EXPECT_EQ(frame.rgba, renderer().render(scene, nullptr, 96, 64).rgba);
    // The quad lies in the middle, the background's red and green at the sides.
    EXPECT_GT(pixel(frame, 2, 32)[0], 200);
    EXPECT_LT(std::abs(pixel(frame, 52, 32)[0] - pixel(frame, 52, 32)[1]), 60);
    scene.background.contentsTransform = mirror;
    const Image mirrored = renderer().render(scene, nullptr, 96, 64);
    // The reference is a full render with the mirrored background, and the variant has to match it
    // byte for byte, blended edge pixels included.
    EXPECT_EQ(variantPixels, mirrored.rgba);
    // If the mirror had no visible effect, the equality above would hold for the wrong reason.
    EXPECT_NE(frame.rgba, mirrored.rgba);
    keep(frame, "variant_frame");
    keep(mirrored, "variant_mirrored");
    // The scene goes back to its first transform, so that from here on the variant's mirror again
    // differs from the frame's own background.
    scene.background.contentsTransform = Mat4::identity();

    // Behind a plain colour both are the frame.
    scene.background.image.reset();
    scene.background.color = {0, 0, 1, 1};
    const auto [plain, plainDrawn] = renderWithVariant(variantPixels);
    EXPECT_TRUE(plainDrawn);
    EXPECT_EQ(variantPixels, plain.rgba);

    // A blended surface over the background would keep the frame's background in its colour: no variant then.
    scene.background.image = picture;
    auto veil = flatQuad({-0.8f, 0, 0.5f}, 1, {1, 1, 1, 1});
    // Half opacity turns the quad into a blended surface, and at z = 0.5 it lies in front of the
    // background.
    veil->opacity = 0.5f;
    scene.rootNode()->addChild(veil);
    const auto [veiled, veiledDrawn] = renderWithVariant(variantPixels);
    EXPECT_FALSE(veiledDrawn);
    // A refused variant must leave the caller's buffer as it was, all sevens, while the main frame
    // is still drawn in full.
    EXPECT_EQ(variantPixels, std::vector<std::uint8_t>(variantPixels.size(), 7));
    EXPECT_EQ(veiled.rgba, renderer().render(scene, nullptr, 96, 64).rgba);
}
