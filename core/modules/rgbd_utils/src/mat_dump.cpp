/*
 * Prints matrices as text, whole or thinned, and offers two aids for comparing runs: a checksum
 * and a comparison with a file of raw doubles. The dump functions end in _dump_mat, where a zero
 * step or ld selects a default and a null file means stdout. match_mat1 writes its file when it
 * cannot open one for reading, and compares against it on later calls.
 */
#include "rgbd_utils/mat_dump.h"

#include "rgbd_utils/common_utils.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

/// Dimensions above this are thinned to every 16th part.
constexpr uint64_t fullDumpLimit = 30;
constexpr int thinningShift = 4;
constexpr uint64_t bufferAlignment = 64;

uint64_t automaticStep(uint64_t count)
{
    // 100 entries give a step of 6, so columns 0, 6 and so on up to 96 are printed.
    return count > fullDumpLimit ? count >> thinningShift : 1;
}

struct AlignedDeleter {
    void operator()(double* p) const { _aligned_free(p); }
};

} // namespace

template <typename T>
void _dump_mat(const T* m, uint64_t rows, uint64_t cols, FILE* f, uint64_t ld, uint64_t rstep, uint64_t cstep)
{
    cstep = cstep ? cstep : automaticStep(cols);
    rstep = rstep ? rstep : automaticStep(rows);
    ld = ld ? ld : cols;
    FILE* out = f ? f : stdout;
    const char* format = f ? "%.8g" : rows == 1 ? "%.10g" : "%g";

    const auto printRow = [&](uint64_t i) {
        for (uint64_t j = 0; j < cols; j += cstep) {
            std::fprintf(out, format, static_cast<double>(m[i * ld + j]));
            std::fputc(j + cstep < cols ? ' ' : '\n', out);
        }
    };
    uint64_t i = 0;
    // The first test keeps rows - rstep from wrapping below zero. Rows after the last full step
    // are printed one by one: 100 rows with step 6 give 0 to 90 in sixes, then 96, 97, 98 and 99.
    for (; rows >= rstep && i <= rows - rstep; i += rstep)
        printRow(i);
    for (; i < rows; ++i)
        printRow(i);
    std::fputc('\n', out);
    std::fflush(out);
}

template void _dump_mat<double>(const double*, uint64_t, uint64_t, FILE*, uint64_t, uint64_t, uint64_t);
template void _dump_mat<float>(const float*, uint64_t, uint64_t, FILE*, uint64_t, uint64_t, uint64_t);

void dump_mat(const double* m, uint64_t rows, uint64_t cols, FILE* f, uint64_t ld, uint64_t rstep, uint64_t cstep)
{
    _dump_mat(m, rows, cols, f, ld, rstep, cstep);
}

void dump_matf(const float* m, uint64_t rows, uint64_t cols, FILE* f, uint64_t ld, uint64_t rstep, uint64_t cstep)
{
    _dump_mat(m, rows, cols, f, ld, rstep, cstep);
}

void dump_matc(const double* m, uint64_t rows, uint64_t cols, uint64_t ld)
{
    _dump_mat(m, rows, cols, nullptr, ld, 1, 1);
}

// Returns EOF when the file cannot be opened or closing it fails, and 0 on success.
int dump_mat_file(const char* path, const double* m, uint64_t rows, uint64_t cols, uint64_t ld)
{
    FILE* file = std::fopen(path, "wt");
    if (!file)
        return EOF;
    _dump_mat(m, rows, cols, file, ld, 1, 1);
    return std::fclose(file);
}

uint32_t checksum(const double* m, uint64_t rows, uint64_t cols, uint64_t ld)
{
    ld = ld ? ld : cols;
    const uint64_t words = 2 * cols;
    uint32_t sum = 0;
    for (uint64_t i = 0; i < rows && i < words; ++i) {
        const auto* row = reinterpret_cast<const unsigned char*>(m + i * ld);
        // Row i adds its first words - i words: with 3 columns, row 0 adds 6, row 5 adds 1 and
        // later rows add nothing. The outer bound i < words keeps this subtraction from wrapping.
        for (uint64_t w = 0; w < words - i; ++w) {
            uint32_t word;
            std::memcpy(&word, row + w * sizeof word, sizeof word);
            sum += word;
        }
    }
    return sum;
}

void match_mat1(const double* m, uint64_t rows, uint64_t cols, uint64_t ld, const char* name)
{
    const std::string path = std::string("f:/mat_") + name + ".txt";
    // ld gets no default here, and padding is written and read along with the rows, so m must be
    // readable for rows * ld doubles.
    const uint64_t count = rows * ld;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        if (FILE* fresh = std::fopen(path.c_str(), "wb")) {
            std::fwrite(m, sizeof(double), count, fresh);
            std::fclose(fresh);
        }
        return;
    }
    std::unique_ptr<double, AlignedDeleter> stored(
        static_cast<double*>(_aligned_malloc(count * sizeof(double), bufferAlignment)));
    const uint64_t read = stored ? std::fread(stored.get(), sizeof(double), count, file) : 0;
    std::fclose(file);
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j) {
            const uint64_t at = i * ld + j;
            if (at >= read) {
                std::printf("diff mat %s at %u %u : %.17g missing\n", name, unsigned(i), unsigned(j), m[at]);
                return;
            }
            // The negated equality makes a NaN count as a difference, even against a NaN, while
            // 0.0 and -0.0 match.
            if (!(m[at] == stored.get()[at])) {
                std::printf("diff mat %s at %u %u : %.17g %.17g\n", name, unsigned(i), unsigned(j), m[at],
                            stored.get()[at]);
                return;
            }
        }
}
