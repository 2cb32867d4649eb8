#include "rgbd_utils/sparse_syrk.h"

#include "rgbd_utils/common_utils.h"
#include "rgbd_utils/matrix_mul.h"
#include "rgbd_utils/taskmgr.h"

#include "gemm_internal.h"
#include "solver_scratch.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

using solver_detail::roundUp;

namespace {

constexpr uint64_t panelRows = 8;
constexpr uint64_t maxDepth = 256;
/// Strip starts of `process_dense_sparse_bl` are counted in units of six elements, whatever the block size.
constexpr uint64_t stripUnit = 6;
constexpr int dense_into_matrix = 1;
constexpr int sparse_into_strips = 2;

void addRows(double* target, uint64_t targetStride, const double* source, uint64_t sourceStride, uint64_t rows,
             uint64_t width)
{
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < width; ++c)
            target[r * targetStride + c] += source[r * sourceStride + c];
}

struct AlignedDeleter {
    void operator()(double* p) const { _aligned_free(p); }
};

/// The dense method. The operand is copied into one 64-byte aligned row-major scratch of kp = k rounded up to 8
/// values per row, zero-padded: first the R ring rows from the ring start (the older m v rows as zeros, so that
/// products keep ring coordinates), then the w border operand rows (border row j holds column j of the k x w border
/// block, element l at (R + j) kp + l). Each window then takes two plain products into its strip, the symmetric one
/// on its diagonal square and a full one right of it, and one into the border.
void denseSyrk(double* C, const double* A, uint64_t nb, uint64_t k, uint64_t lda, double alpha,
               const sparse_res_data& data)
{
    const uint64_t v = data.v, P = data.P, w = data.w;
    const uint64_t m = data.u % P;
    const double* X = A - int64_t(m * v);
    const uint64_t a = data.u - m;
    const uint64_t R = (m + nb) * v;
    const uint64_t older = m * v;
    const uint64_t window = P * v;
    const uint64_t kp = roundUp(k, panelRows);

    std::unique_ptr<double, AlignedDeleter> owned(
        static_cast<double*>(_aligned_malloc((R + w) * kp * sizeof(double), 64)));
    if (!owned)
        throw std::bad_alloc();
    double* rows = owned.get();
    std::fill(rows, rows + (R + w) * kp, 0.0);
    for (uint64_t r = older; r < R; ++r)
        for (uint64_t l = 0; l < k; ++l)
            rows[r * kp + l] = X[l * lda + r];
    double* borderRows = rows + R * kp;
    if (w != 0) {
        const double* operand = data.border + (int64_t(v) * (int64_t(data.u) - int64_t(P))) * int64_t(w);
        for (uint64_t l = 0; l < k; ++l)
            for (uint64_t j = 0; j < w; ++j)
                borderRows[j * kp + l] = operand[l * w + j];
    }
    for (uint64_t s = 0, r0 = 0; r0 < R; ++s, r0 += window) {
        const uint64_t r1 = std::min(r0 + window, R);
        if (data.callback)
            data.callback(0, s, data.user);
        // For `gemm` a zero factor means store; here, as in the packed method, it means adding nothing.
        if (alpha != 0) {
            const bofs& rec = data.records[a + s * P];
            double* strip = C + int64_t((rec.first + a - rec.second) * v) + int64_t(r0);
            const double* own = rows + r0 * kp;
            // The lower triangle of the square is not the strip's: only its diagonal tiles of eight may be written.
            gemm(strip, own, own, r1 - r0, r1 - r0, k, rec.fourth, kp, kp,
                 GEMM_SYMMETRIC | GEMM_NO_MIRROR | GEMM_FORCE_BLOCKED, alpha);
            if (r1 < R)
                gemm(strip + (r1 - r0), own, rows + r1 * kp, r1 - r0, R - r1, k, rec.fourth, kp, kp, 0, alpha);
            if (w != 0)
                gemm(data.border + int64_t((v * data.u + r0) * w), own, borderRows, r1 - r0, w, k, w, kp, kp, 0, alpha);
        }
        if (data.callback)
            data.callback(1, s, data.user);
    }
}

} // namespace

void bl_sparse_syrk(double* C, const double* A, uint64_t nb, uint64_t k, uint64_t lda, double alpha,
                    const sparse_res_data* data, int dense)
{
    const uint64_t v = data->v, P = data->P, w = data->w;
    if (nb == 0 || k == 0 || v == 0 || P == 0 || k > maxDepth)
        return;
    if (dense != 0) {
        denseSyrk(C, A, nb, k, lda, alpha, *data);
        return;
    }
    const uint64_t m = data->u % P;
    const double* X = A - int64_t(m * v);
    const uint64_t a = data->u - m;
    const uint64_t R = (m + nb) * v;
    const uint64_t older = m * v;
    const uint64_t window = P * v;
    const int64_t nr = AVX ? 4 : 2;

    const uint64_t leftRows = roundUp(window, panelRows);
    const uint64_t borderRows = std::max(data->extra, roundUp(w, uint64_t(nr)));
    const uint64_t rightRows = roundUp(R, uint64_t(nr));
    const uint64_t tileColumns = std::max(rightRows, borderRows);

    // The border operand is packed once, before any step writes to the border, into memory of its own: the callback
    // may run products of its own on this thread, which reuse the thread's scratch.
    std::vector<double> borderPanel(w != 0 ? borderRows * k : 0);
    if (w != 0) {
        const double* operand = data->border + (int64_t(v) * (int64_t(data->u) - int64_t(P))) * int64_t(w);
        gemm_copy<double, double>(borderPanel.data(), operand, 0, int64_t(w), 0, int64_t(k), w, nr,
                                  GEMM_COPY_TRANSPOSED, 1.0, 0);
    }
    for (uint64_t s = 0, r0 = 0; r0 < R; ++s, r0 += window) {
        const uint64_t r1 = std::min(r0 + window, R);
        if (data->callback)
            data->callback(0, s, data->user);
        double* left = get_mul_buf((leftRows + rightRows) * k + panelRows * tileColumns);
        if (!left)
            throw std::bad_alloc();
        double* right = left + leftRows * k;
        double* tile = right + rightRows * k;
        const uint64_t zeros = older > r0 ? older - r0 : 0;
        gemm_copy<double, double>(left, X, int64_t(r0), int64_t(r1), 0, int64_t(k), lda, int64_t(panelRows),
                                  GEMM_COPY_TRANSPOSED, alpha, zeros);
        // The right operand is packed from the window's first row, so that its strips line up with the rows.
        gemm_copy<double, double>(right, X, int64_t(r0), int64_t(R), 0, int64_t(k), lda, nr, GEMM_COPY_TRANSPOSED, 1.0,
                                  zeros);
        const bofs& rec = data->records[a + s * P];
        double* strip = C + int64_t((rec.first + a - rec.second) * v) + int64_t(r0);
        const int64_t nc = int64_t(roundUp(R - r0, uint64_t(nr)));
        gemm_block<double>(strip, rec.fourth, reinterpret_cast<unsigned char*>(left),
                           reinterpret_cast<unsigned char*>(right), int64_t(r0), int64_t(r1), int64_t(r0), int64_t(R),
                           0, int64_t(k), k, GEMM_TRANS_A | GEMM_TRANS_B | GEMM_SYMMETRIC, int64_t(panelRows), nr, nc,
                           tile, nullptr);
        if (w != 0) {
            double* target = data->border + int64_t((v * data->u + r0) * w);
            gemm_block<double>(target, w, reinterpret_cast<unsigned char*>(left),
                               reinterpret_cast<unsigned char*>(borderPanel.data()), int64_t(r0), int64_t(r1), 0,
                               int64_t(w), 0, int64_t(k), k, GEMM_TRANS_A | GEMM_TRANS_B, int64_t(panelRows), nr,
                               int64_t(roundUp(w, uint64_t(nr))), tile, nullptr);
        }
        if (data->callback)
            data->callback(1, s, data->user);
    }
}

void process_dense_sparse_bl(int type, double* D, uint64_t ldd, const double* S, int64_t n, int64_t,
                             const bofs* records, uint64_t bs, uint64_t g, uint64_t f)
{
    if (n <= 0 || g == 0 || (type != dense_into_matrix && type != sparse_into_strips))
        return;
    const uint64_t groups = uint64_t(n);
    for (uint64_t t = 0; t < groups; t += g) {
        const uint64_t e = std::min(t + g, groups);
        const uint64_t rows = (e - t) * bs;
        const bofs& rec = records[t];
        uint64_t width = rec.third * bs;
        if (f != 0)
            width = std::min(width, bs * (g + f - 1));
        const int64_t offset = int64_t(stripUnit) * (int64_t(rec.first + rec.second) - int64_t(t));
        const double* source = S + offset;
        if (type == dense_into_matrix)
            addRows(D + t * bs * (ldd + 1), ldd, source, rec.fourth, rows, width);
        else
            addRows(D + offset, rec.fourth, source, rec.fourth, rows, width);
    }
}
