/*
 * Packs a block of a strided matrix into panels: `width` rows side by side, one run of `width`
 * values per step, each value multiplied by `scale`. The free function copies from a source whose
 * packed rows run either along or across memory, then zeros padding and triangle entries in the
 * packed copy, so the source stays unchanged. The member function picks float or double output and
 * forwards its own data and stride.
 */
#include "rgbd_utils/matrix_mul.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

/// Products are formed in double as soon as either side is double, else in float.
template <typename D, typename S>
using Arithmetic = std::conditional_t<std::is_same_v<D, double> || std::is_same_v<S, double>, double, float>;

template <typename D, typename S>
inline D scaled(S value, D scale)
{
    using A = Arithmetic<D, S>;
    // The result is rounded to D only after the product: a double value packed to float is
    // multiplied in double first.
    return D(A(value) * A(scale));
}

/// Zeros packed rows of the last panel from `rows` up to the panel's end, at every step.
template <typename D>
void zeroTailRows(D* dst, int64_t rows, int64_t k_count, int64_t width)
{
    // With rows = 10 and width = 4 the tail is 2, so lanes 2 and 3 of the third panel are zeroed
    // at each step.
    int64_t tail = rows % width;
    if (tail == 0)
        return;
    D* panel = dst + (rows / width) * k_count * width;
    for (int64_t s = 0; s < k_count; ++s)
        std::fill(panel + s * width + tail, panel + s * width + width, D(0));
}

} // namespace

template <typename D, typename S>
void gemm_copy(D* dst, const S* src, int64_t row_begin, int64_t row_end, int64_t k_begin, int64_t k_count, uint64_t ld,
               int64_t width, int mode, D scale, uint64_t lead_zero)
{
    // Rows at or past the block's last step have no entry on or above the diagonal in it, so they
    // are dropped and dst may receive fewer panels.
    if (mode & GEMM_COPY_UPPER_TRIANGULAR)
        row_end = std::min(row_end, k_begin + k_count);
    const int64_t rows = row_end - row_begin;
    if (rows <= 0 || k_count <= 0)
        return;
    const int64_t stride = int64_t(ld);

    if (!(mode & GEMM_COPY_TRANSPOSED)) {
        constexpr int64_t maxWidth = 8;
        for (int64_t p0 = 0; p0 < rows; p0 += width) {
            int64_t n = std::min(width, rows - p0);
            D* panel = dst + (p0 / width) * k_count * width;
            // The pointer array holds eight rows, so a wider or partial panel takes the row-by-row
            // loop below, which writes the same layout.
            if (n == width && width <= maxWidth) {
                // Whole panels step by step: each step is one contiguous run of `width` values.
                const S* row[maxWidth];
                for (int64_t i = 0; i < width; ++i)
                    row[i] = src + (row_begin + p0 + i) * stride + k_begin;
                for (int64_t s = 0; s < k_count; ++s, panel += width)
                    for (int64_t i = 0; i < width; ++i)
                        panel[i] = scaled(row[i][s], scale);
                continue;
            }
            for (int64_t i = 0; i < n; ++i) {
                const S* row = src + (row_begin + p0 + i) * stride + k_begin;
                for (int64_t s = 0; s < k_count; ++s)
                    panel[s * width + i] = scaled(row[s], scale);
            }
        }
    } else {
        // lead_zero counts rows from row_begin and is used for the transposed source only. The
        // fill rounds up to whole panels: 5 zero rows at width 4 clear two panels, then `first` is
        // 1 in the second and its remaining rows are overwritten with copied values.
        const int64_t zeroRows = std::min<int64_t>(int64_t(lead_zero), rows);
        if (zeroRows > 0)
            std::fill(dst, dst + (zeroRows + width - 1) / width * k_count * width, D(0));
        for (int64_t p0 = 0; p0 < rows; p0 += width) {
            int64_t n = std::min(width, rows - p0);
            int64_t first = std::clamp<int64_t>(zeroRows - p0, 0, n);
            D* panel = dst + (p0 / width) * k_count * width;
            for (int64_t s = 0; s < k_count; ++s) {
                const S* run = src + (k_begin + s) * stride + row_begin + p0;
                for (int64_t i = first; i < n; ++i)
                    panel[s * width + i] = scaled(run[i], scale);
            }
        }
    }
    zeroTailRows(dst, rows, k_count, width);

    // Row r keeps the steps up to its own index. With row_begin and k_begin 0 and k_count 4, row 1
    // has steps 2 and 3 zeroed.
    if (mode & GEMM_COPY_LOWER_TRIANGULAR) {
        for (int64_t r = 0; r < rows; ++r) {
            D* panel = dst + (r / width) * k_count * width + r % width;
            for (int64_t d = std::max(k_begin, row_begin + r + 1); d < k_begin + k_count; ++d)
                panel[(d - k_begin) * width] = D(0);
        }
    }
    if (mode & GEMM_COPY_UPPER_TRIANGULAR) {
        // Panels that start on or after the block's first step hold a diagonal block: blank its lower part.
        for (int64_t p0 = 0; p0 < rows; p0 += width) {
            int64_t r = row_begin + p0;
            if (r < k_begin)
                continue;
            D* panel = dst + (p0 / width) * k_count * width;
            // Row i of the panel loses steps r to r + i - 1: for r = 8, row 10 loses steps 8 and
            // 9. Steps before r keep their copied values.
            for (int64_t i = 1; i < width; ++i)
                for (int64_t d = r; d < r + i && d - k_begin < k_count; ++d)
                    panel[(d - k_begin) * width + i] = D(0);
        }
    }
}

template <typename T>
void MatrixTyped<T>::gemm_copy(bool to_float, void*& dst, int64_t row_begin, int64_t row_end, int64_t k_begin,
                               int64_t k_count, int64_t width, int mode, double scale, uint64_t lead_zero) const
{
    // The :: is needed because the member of the same name hides the free function. For float
    // output the scale is rounded to float before it is used.
    if (to_float)
        ::gemm_copy<float, T>(static_cast<float*>(dst), data, row_begin, row_end, k_begin, k_count, stride, width, mode,
                              float(scale), lead_zero);
    else
        ::gemm_copy<double, T>(static_cast<double*>(dst), data, row_begin, row_end, k_begin, k_count, stride, width,
                               mode, scale, lead_zero);
}

template class MatrixTyped<double>;
template class MatrixTyped<float>;
template class MatrixTyped<char>;

#define PLUMORA_GEMM_COPY(D, S)                                                                                        \
    template void gemm_copy<D, S>(D*, const S*, int64_t, int64_t, int64_t, int64_t, uint64_t, int64_t, int, D,         \
                                  uint64_t);
PLUMORA_GEMM_COPY(double, double)
PLUMORA_GEMM_COPY(float, float)
PLUMORA_GEMM_COPY(float, double)
PLUMORA_GEMM_COPY(double, float)
PLUMORA_GEMM_COPY(float, char)
PLUMORA_GEMM_COPY(double, char)
#undef PLUMORA_GEMM_COPY
