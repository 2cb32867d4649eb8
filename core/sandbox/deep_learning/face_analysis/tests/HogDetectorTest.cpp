/*
 * Tests the stages of the HOG face detector separately: gradient binning, feature extraction,
 * separable filtering, reading a classifier, and the detection built on them. Features are
 * compared with dlib's own extraction, and the filter with a direct double sum. Classifiers come
 * from classifierStream, which builds a valid byte stream in memory that the tests then cut,
 * extend or alter. Loaded classifiers are raw pointers that the caller must hand to
 * free_dlib_classifier.
 */
#include "face_analysis/HogDetector.h"

#include "base/Check.h"

#include <dlib/array.h>
#include <dlib/array2d.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <test_support/Files.h>

#include <cstring>
#include <sstream>

namespace vendrill {
namespace {

TEST(HogFeatures, binGradientsByTheFirstBestDirection)
{
    struct Case {
        int dx, dy, bin;
    };
    // Bins are 20 degrees apart and opposite gradients differ by 9, as (1, 1) in bin 2 and (-1,
    // -1) in bin 11. (0, 1) points at 90 degrees, midway between bin 4 at 80 and bin 5 at 100, and
    // the tie goes to the lower one. A zero gradient falls into bin 0.
    for (const Case c : {Case{0, 0, 0},
                         {1, 0, 0},
                         {-1, 0, 9},
                         {0, 1, 4},
                         {0, -1, 13},
                         {1, 1, 2},
                         {-1, -1, 11},
                         {1, -1, 16},
                         {-1, 1, 7},
                         {3, 1, 1},
                         {-3, 1, 8}})
        EXPECT_EQ(gradient_bin(c.dx, c.dy), c.bin) << c.dx << ", " << c.dy;
}

// The features of the portrait and of a windowless crop of odd size equal the reference extraction's.
TEST(HogFeatures, equalTheReferenceExtraction)
{
    const cv::Mat photo = cv::imread(test_support::astronautPortrait, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(photo.empty());
    // The last image is a view into the photo, so its rows are not adjacent in memory. Our
    // extraction must respect the row stride, while the reference is given a packed copy.
    for (const cv::Mat& image :
         {photo, cv::Mat(photo(cv::Rect(3, 5, 301, 229)).clone()), photo(cv::Rect(1, 2, 99, 77))}) {
        hog_data ours;
        compute_hog_features(image, &ours, 8, 10, 10, nullptr);
        dlib::array<dlib::array2d<float>> reference;
        const cv::Mat continuous = image.clone();
        dlib::extract_fhog_features(dlib::cv_image<unsigned char>(continuous), reference, 8, 10, 10);
        ASSERT_EQ(reference.size(), 31u);
        ASSERT_EQ(ours.rows, reference[0].nr());
        ASSERT_EQ(ours.cols, reference[0].nc());
        double worst = 0;
        // Our features lie in one array, plane after plane and row by row within a plane, so the
        // index is (p * rows + r) * cols + c.
        for (int p = 0; p < 31; ++p)
            for (int r = 0; r < ours.rows; ++r)
                for (int c = 0; c < ours.cols; ++c)
                    worst =
                        std::max(worst, std::abs(static_cast<double>(
                                            ours.features[(static_cast<size_t>(p) * ours.rows + r) * ours.cols + c] -
                                            reference[p][r][c])));
        EXPECT_LT(worst, 1e-5) << image.size();
    }
}

TEST(HogFeatures, tinyImagesGiveNone)
{
    hog_data hog;
    compute_hog_features(cv::Mat(8, 8, CV_8UC1, cv::Scalar(7)), &hog, 8, 10, 10, nullptr);
    EXPECT_TRUE(hog.features.empty());
    compute_hog_features(cv::Mat(3, 300, CV_8UC1, cv::Scalar(7)), &hog, 8, 10, 10, nullptr);
    EXPECT_TRUE(hog.features.empty());
    // Large enough to yield features, so the refusal is due to the three channels and not to the
    // size.
    EXPECT_THROW(compute_hog_features(cv::Mat(64, 64, CV_8UC3), &hog, 8, 10, 10, nullptr), CheckFailure);
}

// A windowed extraction gathers gradients only near the centre: far from it the features are those of a flat image.
TEST(HogFeatures, windowAroundACentre)
{
    cv::Mat image(160, 320, CV_8UC1);
    cv::randu(image, 0, 255);
    hog_data whole, windowed;
    compute_hog_features(image, &whole, 8, 10, 10, nullptr);
    // Given as x, y: the middle of the 320 x 160 image.
    const int centre[2] = {160, 80};
    compute_hog_features(image, &windowed, 8, 10, 10, centre);
    // A window must not change the layout, only which cells receive gradients; the same index can
    // then be used in both.
    ASSERT_EQ(whole.features.size, windowed.features.size);
    const size_t plane = static_cast<size_t>(whole.rows) * whole.cols;
    // Reads the first plane. Padding for a filter of 10 puts (10 - 1) / 2 = 4 empty cells in
    // front, and the outermost ring of image cells has no features, so image cell (10, 20) is
    // found at row 4 + 9, column 4 + 19.
    const auto at = [&](const hog_data& h, int row, int column) {
        return h.features[plane * 0 + row * h.cols + column];
    };
    // Cell (10, 20) holds pixels about (84, 164), inside the window; cell (10, 4) lies far to its left.
    EXPECT_FLOAT_EQ(at(windowed, 4 + 9, 4 + 19), at(whole, 4 + 9, 4 + 19));
    EXPECT_EQ(at(windowed, 4 + 9, 4 + 3), 0.f);
    // Shows that the zero above comes from the window and not from the image.
    EXPECT_NE(at(whole, 4 + 9, 4 + 3), 0.f);
}

TEST(SeparableFilter, addsTheOuterProductFilterInsideItsArea)
{
    constexpr int rows = 14, cols = 17;
    // The output starts at 1, not 0, so that overwriting instead of adding would show.
    cv::Mat in(rows, cols, CV_32F), out(rows, cols, CV_32F, cv::Scalar(1)), scratch(rows, cols, CV_32F);
    cv::randu(in, -1, 1);
    float rowTaps[10], colTaps[10];
    // The two sets of taps differ and neither is symmetric, so swapping the axes or reversing a
    // filter changes the result.
    for (int k = 0; k < 10; ++k) {
        rowTaps[k] = 0.1f * static_cast<float>(k) - 0.3f;
        colTaps[k] = 0.05f * static_cast<float>(k * k) - 1;
    }
    const cv::Rect area = filter_image_separable(in.ptr<float>(), rows, cols, out.ptr<float>(), rowTaps, colTaps, 10,
                                                 10, scratch.ptr<float>());
    // Ten taps reach from 5 before a pixel to 4 after it. With 17 columns, x runs from 5 to 12, as
    // 12 + 4 = 16 is the last column: 17 - 9 = 8 positions.
    EXPECT_EQ(area, cv::Rect(5, 5, cols - 9, rows - 9));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // Outside the area the output must keep its initial 1.
            double expected = 1;
            if (area.contains({x, y}))
                for (int m = 0; m < 10; ++m)
                    for (int k = 0; k < 10; ++k)
                        expected += in.at<float>(y - 5 + m, x - 5 + k) * colTaps[m] * rowTaps[k];
            EXPECT_NEAR(out.at<float>(y, x), expected, 1e-4) << x << ", " << y;
        }
}

TEST(SeparableFilter, skipsTheZeroBorderWithoutChangingABit)
{
    // Areas inside, touching and past the edges, and one thinner than the filter.
    constexpr int rows = 26, cols = 31;
    for (const cv::Rect occupied :
         {cv::Rect(4, 4, 22, 17), cv::Rect(0, 0, 9, 26), cv::Rect(20, 12, 20, 30), cv::Rect(7, 9, 3, 2)}) {
        cv::Mat in(rows, cols, CV_32F, cv::Scalar(0)), inside(occupied.size(), CV_32F);
        cv::randu(inside, -1, 1);
        // Only the part within the image is filled, but the filter below receives the unclipped
        // rectangle and has to cope with one that reaches past the edges.
        const cv::Rect clipped = occupied & cv::Rect(0, 0, cols, rows);
        inside(cv::Rect(0, 0, clipped.width, clipped.height)).copyTo(in(clipped));
        float rowTaps[10], colTaps[10];
        for (int k = 0; k < 10; ++k) {
            rowTaps[k] = 0.3f - 0.07f * static_cast<float>(k);
            colTaps[k] = 0.02f * static_cast<float>(k * k) - 0.9f;
        }
        cv::Mat whole(rows, cols, CV_32F, cv::Scalar(0)), skipped = whole.clone(), scratch(rows, cols, CV_32F);
        // NaN marks scratch values that were never written: reading one would carry it into the
        // output and break the comparison.
        cv::Mat skippedScratch(rows, cols, CV_32F, cv::Scalar(std::nanf("")));
        // Two passes add to the same output and reuse the scratch buffer, so the second also runs
        // over what the first left there.
        for (int component = 0; component < 2; ++component) {
            filter_image_separable(in.ptr<float>(), rows, cols, whole.ptr<float>(), rowTaps, colTaps, 10, 10,
                                   scratch.ptr<float>());
            filter_image_separable(in.ptr<float>(), rows, cols, skipped.ptr<float>(), rowTaps, colTaps, 10, 10,
                                   skippedScratch.ptr<float>(), &occupied);
        }
        // Compares bits, so even a zero of the other sign counts as a difference.
        EXPECT_EQ(std::memcmp(whole.data, skipped.data, whole.total() * sizeof(float)), 0) << occupied;
        EXPECT_GT(cv::countNonZero(whole), 0) << occupied;
    }
}

// Writes the weight count less one, the weights as doubles, the component counts, then 20 floats
// per component, all in the machine's byte order. The default gives 3101 weights: 31 planes of 10
// x 10 and one more, set to -0.5.
std::string classifierStream(const std::vector<int>& counts, int32_t weightCountLessOne = 3100)
{
    std::string bytes(reinterpret_cast<const char*>(&weightCountLessOne), 4);
    for (int i = 0; i <= weightCountLessOne; ++i) {
        const double w = i == 3100 ? -0.5 : 0.001 * (i % 7);
        bytes.append(reinterpret_cast<const char*>(&w), 8);
    }
    for (const int c : counts)
        bytes.append(reinterpret_cast<const char*>(&c), 4);
    for (const int c : counts)
        for (int k = 0; k < 20 * c; ++k) {
            const float tap = 0.01f * static_cast<float>(k);
            bytes.append(reinterpret_cast<const char*>(&tap), 4);
        }
    return bytes;
}

TEST(HogClassifier, readsWholeStreamsAndRefusesOthers)
{
    std::vector<int> counts(31, 1);
    // Two components take 2 * 20 = 40 floats; a count of zero is valid and leaves the entry empty.
    counts[3] = 2;
    counts[30] = 0;
    const std::string good = classifierStream(counts);
    std::istringstream stream(good);
    dlib_classifier* classifier = load_dlib_classifier(stream);
    ASSERT_NE(classifier, nullptr);
    EXPECT_EQ(classifier->weights.size, 3101u);
    EXPECT_EQ(classifier->weights[3100], -0.5);
    EXPECT_EQ(classifier->num_components[3], 2);
    EXPECT_EQ(classifier->components[3].size, 40u);
    EXPECT_TRUE(classifier->components[30].empty());
    free_dlib_classifier(classifier);
    free_dlib_classifier(nullptr);

    // Tries every length below 64 bytes, then steps of 997 to keep the test short while still
    // cutting inside weights, counts and taps.
    for (size_t cut = 0; cut < good.size(); cut += cut < 64 ? 1 : 997) {
        std::istringstream truncated(good.substr(0, cut));
        EXPECT_EQ(load_dlib_classifier(truncated), nullptr) << cut;
    }
    std::vector<std::string> foreign{good + "x", classifierStream(counts, 99)};
    counts[5] = -1;
    // Keeps the length field and the 3101 weights, then puts 124 bytes of 0xff where the 31 counts
    // belong, each of which reads as -1.
    foreign.push_back(classifierStream(std::vector<int>(31, 0)).substr(0, 4 + 3101 * 8) + std::string(124, '\xff'));
    for (const std::string& bytes : foreign) {
        std::istringstream in(bytes);
        EXPECT_EQ(load_dlib_classifier(in), nullptr);
    }
}

TEST(HogDetection, searchesLevelsDownTo64PixelsAndFailsWithoutClassifier)
{
    EXPECT_EQ(hog_pyramid_levels({64, 64}), 1);
    // A side of 77 still leaves 64 pixels after one reduction, hence a second level. An image
    // below the limit, such as 8 x 8, still counts as one level.
    EXPECT_EQ(hog_pyramid_levels({77, 77}), 2);
    EXPECT_EQ(hog_pyramid_levels({8, 8}), 1);
    fvec<rect_detection> detections;
    EXPECT_THROW(dlib_detect(nullptr, cv::Mat(80, 80, CV_8UC1), detections, nullptr, 0), CheckFailure);

    std::vector<int> counts(31, 1);
    std::istringstream stream(classifierStream(counts));
    // The deleter frees the classifier even when an assertion leaves the test early.
    std::unique_ptr<dlib_classifier, void (*)(dlib_classifier*)> classifier(load_dlib_classifier(stream),
                                                                            free_dlib_classifier);
    ASSERT_TRUE(classifier);
    // Too small for any features: an empty result, not an error.
    dlib_detect(classifier.get(), cv::Mat(8, 8, CV_8UC1, cv::Scalar(3)), detections, nullptr, 0);
    EXPECT_TRUE(detections.empty());
    EXPECT_THROW(dlib_detect(classifier.get(), cv::Mat(80, 80, CV_8UC3), detections, nullptr, 0), CheckFailure);
}

TEST(HogDetection, overlapOfTheSuppression)
{
    struct Case {
        cv::Rect a, b;
        bool overlap;
    };
    // Either measure suffices. Boxes shifted by 5 share 50 of 150 pixels, 0.333, just above the
    // first limit. The 20 x 20 box inside the 100 x 100 one shares only 0.04 of the union but is
    // wholly covered, which exceeds the second limit. Shifted by (7, 7), 9 of 191 pixels satisfy
    // neither.
    for (const Case& c : {Case{{0, 0, 10, 10}, {0, 0, 10, 10}, true}, Case{{0, 0, 10, 10}, {10, 0, 10, 10}, false},
                          Case{{0, 0, 10, 10}, {20, 20, 5, 5}, false}, Case{{0, 0, 100, 100}, {10, 10, 20, 20}, true},
                          Case{{0, 0, 10, 10}, {5, 0, 10, 10}, true}, Case{{0, 0, 10, 10}, {7, 7, 10, 10}, false}})
        EXPECT_EQ(overlaps(c.a, c.b, 0.33008212f, 0.7885714f), c.overlap) << c.a << c.b;
}

} // namespace
} // namespace vendrill
