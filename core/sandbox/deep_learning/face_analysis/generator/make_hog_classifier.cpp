// Writes the built-in face classifier as C++ source: make_hog_classifier OUTPUT.cpp
//
// The classifier is the first filter of the frontal face detector of the installed dlib, in our classifier stream
// (int32 weight count less one, the float64 weights with the bias last, 31 int32 component counts, then per
// component 10 row taps and 10 column taps as float32), as standard base64 text in three string constants.

#include "base/Base64.h"
#include "base/WholeFile.h"

#include <dlib/image_processing/frontal_face_detector.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

constexpr int planes = 31, side = 10;
constexpr size_t expectedComponents = 61, expectedTextLength = 39756;
constexpr size_t chunkLength = 16000;

template <typename T>
void append(std::string& bytes, T value)
{
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string classifierStream()
{
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    const dlib::matrix<double, 0, 1>& w = detector.get_w(0);
    if (w.size() != planes * side * side + 1)
        throw std::runtime_error("the frontal filter has " + std::to_string(w.size()) + " weights");
    const auto bank = detector.get_scanner().build_fhog_filterbank(w);
    std::string bytes;
    append<int32_t>(bytes, static_cast<int32_t>(w.size() - 1));
    for (long i = 0; i < w.size(); ++i)
        append<double>(bytes, w(i));
    size_t components = 0;
    for (int p = 0; p < planes; ++p) {
        append<int32_t>(bytes, static_cast<int32_t>(bank.row_filters[p].size()));
        components += bank.row_filters[p].size();
    }
    for (int p = 0; p < planes; ++p) {
        // The components must rebuild the plane's full filter, or the stream would score other windows.
        double worst = 0;
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c) {
                double sum = 0;
                for (size_t j = 0; j < bank.row_filters[p].size(); ++j)
                    sum += bank.col_filters[p][j](r) * bank.row_filters[p][j](c);
                worst = std::max(worst, std::abs(sum - w(p * side * side + r * side + c)));
            }
        if (worst > 0.05)
            throw std::runtime_error("plane " + std::to_string(p) + " is not rebuilt by its components");
        for (size_t j = 0; j < bank.row_filters[p].size(); ++j) {
            for (int k = 0; k < side; ++k)
                append<float>(bytes, bank.row_filters[p][j](k));
            for (int k = 0; k < side; ++k)
                append<float>(bytes, bank.col_filters[p][j](k));
        }
    }
    if (components != expectedComponents)
        throw std::runtime_error("the frontal filter has " + std::to_string(components) + " components");
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "Usage: make_hog_classifier OUTPUT.cpp\n";
        return 2;
    }
    try {
        std::istringstream in(classifierStream());
        std::ostringstream text;
        base64::encoder(65536, true, false).encode(in, text);
        const std::string encoded = text.str();
        if (encoded.size() != expectedTextLength)
            throw std::runtime_error("the classifier text has " + std::to_string(encoded.size()) + " characters");
        std::string source =
            "// Made by make_hog_classifier at build time.\n\n#include <string>\n\nnamespace vendrill {\n"
            "namespace {\n\n";
        const char* names[] = {"classifierText0", "classifierText1", "classifierText2"};
        for (size_t i = 0; i < 3; ++i)
            source += "const std::string " + std::string(names[i]) + " = \"" +
                      encoded.substr(i * chunkLength, chunkLength) + "\";\n";
        source += "\n} // namespace\n\nstd::string get_file_dlib_classifier_dat()\n{\n"
                  "    return classifierText0 + classifierText1 + classifierText2;\n}\n\n} // namespace vendrill\n";
        vendrill::writeFileAtomically(argv[1], source);
    } catch (const std::exception& error) {
        std::cerr << "make_hog_classifier: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
