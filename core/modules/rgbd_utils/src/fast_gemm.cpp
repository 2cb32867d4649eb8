/*
 * Multiplies packed matrices on one or more tasks: element (i, j) of C receives the sum over k of
 * A(i, k) * B(j, k). _fast_gemm chooses block sizes, the split and the scratch layout and
 * describes them in a gemm_data that all tasks share. Small enough parallel products have both
 * operands packed in advance by prepackTask; otherwise gemm_par packs pieces as it goes. gemm_par
 * then loops over depth, rows and columns and calls gemm_block, which runs the kernel tile by tile
 * and lets a result processor finish tiles after the last depth block. Tasks write separate rows
 * or columns of C, so they need no locks.
 */
#include "base/Check.h"
#include "gemm_internal.h"
#include "rgbd_utils/matrix_mul.h"
#include "rgbd_utils/taskmgr.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

constexpr int64_t panelRows = 8;
// Multiply-adds that one task of a split product is given at the least: below that, waking one more worker and
// packing its share costs more than its share of the arithmetic saves (the networks' 1 x 1 layers of 2.4 million
// took longer on two threads than on one).
constexpr uint64_t taskWork = 1500000;
constexpr int64_t maxTasks = 64;
constexpr int64_t depthCapDouble = 256;
constexpr int64_t depthCapFloat = 512;
constexpr int64_t depthCapProcessed = 256; // with a processor or depth slack
constexpr int64_t columnCap = 256;
constexpr int64_t columnCapProcessed = 128;
constexpr int64_t rowChunk = 1024;                     // rows of A that a task packs at a time
constexpr uint64_t prepackBytes = uint64_t(128) << 20; // largest scratch for packing both operands whole

int64_t roundUp(int64_t value, int64_t step)
{
    return (value + step - 1) / step * step;
}

template <typename T>
constexpr bool isFloat = std::is_same_v<T, float>;

// The strip width has to match the kernel in use: the double kernels take 4 columns with AVX and 2
// without. All widths divide 8, which lets symmetric products start a row panel at a strip
// boundary.
template <typename T>
int64_t stripWidth()
{
    return isFloat<T> ? 8 : (AVX >= 1 ? 4 : 2);
}

/// Output element (i, j) in the row layout or, for float with GEMM_BLOCK_RESULT, in the block-result layout.
template <typename T>
T& element(T* C, uint64_t ldc, bool block, uint64_t i, uint64_t j)
{
    return block ? C[(i / panelRows) * panelRows * ldc + j * panelRows + i % panelRows] : C[i * ldc + j];
}

template <typename T>
void clearRows(T* C, uint64_t ldc, bool block, uint64_t rowBegin, uint64_t rowEnd, uint64_t N, bool symmetric)
{
    for (uint64_t i = rowBegin; i < rowEnd; ++i) {
        // A symmetric product computes each panel of 8 rows from the column of its first row
        // onwards, so row 13 is cleared from column 8. What lies to the left is not touched here.
        uint64_t first = symmetric ? i - i % panelRows : 0;
        if (block) {
            for (uint64_t j = first; j < N; ++j)
                element(C, ldc, true, i, j) = T(0);
        } else if (first < N) {
            std::fill(C + i * ldc + first, C + i * ldc + N, T(0));
        }
    }
}

int packModeA(int flags)
{
    return ((flags & GEMM_TRANS_A) ? GEMM_COPY_TRANSPOSED : 0) |
           ((flags & GEMM_TRIU_A) ? GEMM_COPY_UPPER_TRIANGULAR : 0) |
           ((flags & GEMM_TRIL_A) ? GEMM_COPY_LOWER_TRIANGULAR : 0);
}

int packModeB(int flags)
{
    return (flags & GEMM_TRANS_B) ? GEMM_COPY_TRANSPOSED : 0;
}

/// Bounds of a row split of a symmetric product, so that each task gets about the same share of the triangle.
void symmetricBounds(int64_t* bounds, int64_t T, int64_t N, int64_t K, int64_t rows, bool upperA)
{
    // The cost of row r: the columns from r to the end times the depth that is not zero in A.
    auto weight = [&](int64_t r) { return upperA ? double(N - r) * double(K - r) : double(K) * double(N - r); };
    double total = 0;
    if (upperA) {
        for (int64_t r = 0; r < N; ++r)
            total += weight(r);
    } else {
        total = double(K) * double(N) * double(N + 1) / 2;
    }
    // Bounds that the loop below does not reach stay at rows, which leaves those tasks empty.
    std::fill(bounds, bounds + T, rows);
    double sum = 0;
    int64_t k = 1;
    for (int64_t r = 0; r < N && k < T; ++r) {
        sum += weight(r);
        // Cuts where the running cost passes k / T of the total. For N = 100, T = 2 and a full A
        // the half is passed at r = 29, rounded up to 32, so the first task gets 32 long rows and
        // the second 68 shorter ones.
        if (sum * double(T) >= double(k) * total) {
            bounds[k - 1] = roundUp(r, panelRows);
            ++k;
        }
    }
    for (int64_t t = 0; t < T; ++t)
        bounds[t] = std::min(bounds[t], rows);
    bounds[T - 1] = rows;
}

template <typename T>
void runTask(void* job)
{
    gemm_par(*static_cast<const gemm_data<T>*>(job));
}

} // namespace

void gemm_pard(void* job)
{
    runTask<double>(job);
}

void gemm_parf(void* job)
{
    runTask<float>(job);
}

// C, panels and strips all point at row m0 and column j0 of this block, not at the start of the
// matrices. m0 must lie on a panel boundary and j0 on a strip boundary, because the packed offsets
// are computed from them.
template <typename T>
void gemm_block(T* C, uint64_t ldc, const unsigned char* panels, const unsigned char* strips, int64_t m0, int64_t m1,
                int64_t j0, int64_t j1, int64_t k0, int64_t kb, uint64_t K, int flags, int64_t mr, int64_t nr,
                int64_t nc, T* tile, const ResultProcessorBase* processor)
{
    const bool block = isFloat<T> && (flags & GEMM_BLOCK_RESULT);
    const int64_t step = block ? panelRows : 1;
    const bool symmetric = flags & GEMM_SYMMETRIC;
    const bool upper = flags & GEMM_TRIU_A, lower = flags & GEMM_TRIL_A;
    // Without a cleared C the first depth block has to overwrite; the later ones add to it.
    const bool storeFirst = (flags & GEMM_NO_CLEAR) && k0 == 0;
    const bool lastBlock = k0 + kb >= int64_t(K);
    gemm_kernel_t kernel = isFloat<T> ? GEMM_KERNELF : GEMM_KERNEL;
    int kernelFlags = 0;
    if (isFloat<T> && (flags & GEMM_NEGATE))
        kernelFlags |= GEMM_KERNEL_NEGATE;
    if (block)
        kernelFlags |= GEMM_KERNEL_BLOCK_RESULT;
    const T* A = reinterpret_cast<const T*>(panels);
    const T* B = reinterpret_cast<const T*>(strips);
    const uint64_t stripBytes = uint64_t(kb * nr) * sizeof(T);

    auto out = [&](int64_t r, int64_t c) { return C + (r - m0) * int64_t(ldc) + (c - j0) * step; };

    // One kernel call for rows r .. r + rows - 1, columns c .. c + cols - 1, depth steps from k0 + skip.
    auto tileCall = [&](int64_t r, int64_t rows, int64_t c, int64_t cols, int64_t skip, int64_t depth) {
        // A panel holds mr values per depth step, so panels lie mr * kb apart and skipping depth
        // steps moves by mr each. Strips work the same way with nr.
        const T* panel = A + (r - m0) * kb + skip * mr;
        const T* strip = B + (c - j0) * kb + skip * nr;
        // The kernel works on 8 rows, so a shorter last panel in the row layout must not go
        // straight into C, where it would run past the end. With nr = 8, 20 columns split into 16
        // direct and 4 through the tile; with only 5 rows all 20 use the tile. The block layout
        // stores whole groups of 8 anyway.
        int64_t direct = (rows == mr || block) ? cols - cols % nr : 0;
        if (direct > 0)
            kernel(reinterpret_cast<unsigned char*>(const_cast<T*>(panel)),
                   reinterpret_cast<unsigned char*>(const_cast<T*>(strip)), stripBytes, uint64_t(direct),
                   kernelFlags | (storeFirst ? GEMM_KERNEL_OVERWRITE : 0), uint64_t(depth),
                   reinterpret_cast<unsigned char*>(out(r, c)), ldc * sizeof(T));
        if (direct == cols)
            return;
        // The rest goes through the scratch tile: fewer than 8 rows, or fewer than a strip of columns.
        int64_t cr = c + direct, rest = cols - direct;
        kernel(reinterpret_cast<unsigned char*>(const_cast<T*>(panel)),
               reinterpret_cast<unsigned char*>(const_cast<T*>(strip + direct * kb)), stripBytes, uint64_t(rest),
               kernelFlags | GEMM_KERNEL_OVERWRITE, uint64_t(depth), reinterpret_cast<unsigned char*>(tile),
               uint64_t(nc) * sizeof(T));
        if (block) {
            T* dst = out(r, cr);
            for (int64_t e = 0; e < rest * panelRows; ++e)
                dst[e] = storeFirst ? tile[e] : T(dst[e] + tile[e]);
        } else {
            for (int64_t i = 0; i < rows; ++i) {
                T* dst = out(r + i, cr);
                const T* src = tile + i * nc;
                for (int64_t j = 0; j < rest; ++j)
                    dst[j] = storeFirst ? src[j] : T(dst[j] + src[j]);
            }
        }
    };

    for (int64_t c0 = j0; c0 < j1; c0 += nc) {
        const int64_t ce = std::min(c0 + nc, j1);
        // For a lower triangular A the rows above k0 are zero throughout this depth block.
        // Starting at k0 relies on k0 being a multiple of 8.
        const int64_t rs = (lower && !upper) ? std::max(m0, k0) : m0;
        int64_t re = m1;
        // Rows from ce on have only columns left of the diagonal here, which a symmetric product
        // does not compute.
        if (symmetric)
            re = std::min(re, ce);
        // In an upper triangular A, rows from k0 + kb on are still zero at these depths.
        if (upper)
            re = std::min(re, k0 + kb);
        for (int64_t r = rs; r < re; r += mr) {
            const int64_t cs = (symmetric && r > c0) ? r : c0;
            int64_t depth = kb, skip = 0;
            if (lower) {
                // A lower triangular panel ends at its last row's diagonal: with k0 = 0 and kb =
                // 256 the panel at r = 16 needs 24 steps.
                depth = std::min(kb, r + mr - k0);
            } else if (upper && r > k0) {
                // An upper triangular panel begins at its first row's diagonal: with k0 = 0 and kb
                // = 256 the panel at r = 16 skips 16 steps and uses 240.
                skip = r - k0;
                depth = k0 + kb - r;
                if (depth <= 0)
                    break;
            }
            const int64_t rows = std::min(r + mr, m1) - r, cols = ce - cs;
            if (cols <= 0 || depth <= 0)
                continue;
            tileCall(r, rows, cs, cols, skip, depth);
            // Only now are the sums of this tile complete. Running earlier would apply bias and
            // activation to partial sums that later blocks still add to.
            if (processor && lastBlock) {
                if constexpr (isFloat<T>)
                    processor->transform(out(r, cs), ldc, uint64_t(r), uint64_t(rows), uint64_t(cs), uint64_t(cols),
                                         block ? 4 : 0);
            }
        }
    }
}

// Does one task's share, and the whole product when there is one thread. The job is only read, and
// the scratch pointers below are offset by the task number so that tasks do not overwrite each
// other.
template <typename T>
void gemm_par(const gemm_data<T>& job)
{
    const int64_t M = int64_t(job.A->rows), N = int64_t(job.B->rows), K = int64_t(job.A->cols);
    int64_t t = get_task_id();
    // A single-threaded product may run inside a task of some outer split, whose number must not
    // be used as an index here.
    if (job.threads == 1 || t < 0)
        t = 0;
    const bool byRows = job.split & GEMM_SPLIT_ROWS;
    const bool prepacked = job.split & GEMM_SPLIT_A_PREPACKED;
    // bounds[t] is the end of task t's share and the start of the next one's. With one thread the
    // array is not consulted.
    const int64_t first = t == 0 ? 0 : job.bounds[t - 1];
    const int64_t last = job.threads == 1 ? (byRows ? M : N) : job.bounds[t];
    const int64_t m0 = byRows ? first : 0, m1 = byRows ? last : M;
    const int64_t j0 = byRows ? 0 : first, j1 = byRows ? N : last;
    if (K <= 0 || m1 <= m0 || j1 <= j0)
        return;
    const int flags = job.flags;
    const bool block = isFloat<T> && (flags & GEMM_BLOCK_RESULT);
    const int64_t step = block ? panelRows : 1;
    // One formula serves both layouts because m0 is a multiple of 8.
    T* out = job.C + m0 * int64_t(job.ldc) + j0 * step;
    T* ownA = job.a_region + t * job.a_size;
    T* ownB = job.b_size ? job.b_region + t * job.b_size : job.b_region;
    T* tile = job.tiles + t * panelRows * job.nc;
    const int64_t nr = job.nr, nc = job.nc;

    for (int64_t k0 = 0; k0 < K; k0 += job.kc) {
        const int64_t kb = std::min(job.kc, K - k0);
        const int64_t me = (flags & GEMM_TRIU_A) ? std::min(m1, k0 + kb) : m1;
        if (me <= m0)
            continue;
        // Rows are packed a chunk at a time, so that the scratch does not grow with the rows of A.
        const int64_t chunk = prepacked ? me - m0 : job.row_chunk;
        for (int64_t c0 = m0; c0 < me; c0 += chunk) {
            const int64_t ce = std::min(c0 + chunk, me);
            // Prepacked operands lie depth block after depth block, the whole of A and B in each.
            void* panels = prepacked ? job.a_region + job.a_rows * k0 + c0 * kb : ownA;
            // panels is set anew for each chunk because gemm_copy may redirect it to memory of the
            // operand; reusing that pointer would make the next copy write there.
            if (!prepacked)
                job.A->gemm_copy(isFloat<T>, panels, c0, ce, k0, kb, panelRows, packModeA(flags), double(job.alpha), 0);
            T* rowsOut = out + (c0 - m0) * int64_t(job.ldc);
            for (int64_t n = j0; n < j1; n += nc) {
                const int64_t ne = std::min(n + nc, j1);
                void* strips = ownB;
                // The region for strips holds one column block only, so B is packed again for each
                // chunk of rows.
                if (prepacked)
                    strips = job.b_region + job.b_cols * k0 + n * kb;
                else
                    job.B->gemm_copy(isFloat<T>, strips, n, ne, k0, kb, nr, packModeB(flags), 1.0, 0);
                const unsigned char* panelBytes = static_cast<const unsigned char*>(panels);
                const unsigned char* stripBytes = static_cast<const unsigned char*>(strips);
                // Separates whole strips from a last partial one: for n = 128, ne = 141 and nr = 8
                // whole is 136, and the second call gets the remaining 5 columns with strips that
                // start 8 * kb elements further on.
                const int64_t whole = std::max(n, ne - ne % nr);
                if (whole > n)
                    gemm_block<T>(rowsOut + (n - j0) * step, job.ldc, panelBytes, stripBytes, c0, ce, n, whole, k0, kb,
                                  uint64_t(K), flags, panelRows, nr, nc, tile, job.processor);
                if (ne > whole)
                    gemm_block<T>(rowsOut + (whole - j0) * step, job.ldc, panelBytes,
                                  stripBytes + (whole - n) * kb * int64_t(sizeof(T)), c0, ce, whole, ne, k0, kb,
                                  uint64_t(K), flags, panelRows, nr, nc, tile, job.processor);
            }
        }
    }
}

namespace {

/// Packs into `dst`, also when the operand hands out panels of its own instead.
void packInto(const MatrixBase& m, bool toFloat, void* dst, int64_t begin, int64_t end, int64_t k0, int64_t kb,
              int64_t width, int mode, double scale, size_t elementSize)
{
    void* packed = dst;
    m.gemm_copy(toFloat, packed, begin, end, k0, kb, width, mode, scale, 0);
    // An operand with panels of its own has changed the pointer and left dst unfilled. The length
    // includes the padding of the last panel.
    if (packed != dst)
        std::memcpy(dst, packed, size_t(roundUp(end - begin, width) * kb) * elementSize);
}

/// One task's share of packing both operands whole, depth block after depth block.
template <typename T>
void prepackTask(void* argument)
{
    const gemm_data<T>& job = *static_cast<const gemm_data<T>*>(argument);
    int64_t t = get_task_id();
    if (job.threads == 1 || t < 0)
        t = 0;
    const int64_t K = int64_t(job.A->cols), N = int64_t(job.B->rows);
    const int64_t rows = (job.flags & GEMM_TRIU_A) ? std::min(int64_t(job.A->rows), K) : int64_t(job.A->rows);
    // Neighbouring tasks compute their common border by the same formula, so there is neither gap
    // nor overlap: 100 rows on 3 threads split into 0 to 40, 40 to 72 and 72 to 100. These borders
    // are independent of job.bounds.
    const int64_t r0 = std::min(rows, roundUp(t * rows / job.threads, panelRows));
    const int64_t r1 = std::min(rows, roundUp((t + 1) * rows / job.threads, panelRows));
    const int64_t c0 = std::min(N, roundUp(t * N / job.threads, job.nr));
    const int64_t c1 = std::min(N, roundUp((t + 1) * N / job.threads, job.nr));
    for (int64_t k0 = 0; k0 < K; k0 += job.kc) {
        const int64_t kb = std::min(job.kc, K - k0);
        const int64_t re = (job.flags & GEMM_TRIU_A) ? std::min(r1, k0 + kb) : r1;
        if (re > r0)
            packInto(*job.A, isFloat<T>, job.a_region + job.a_rows * k0 + r0 * kb, r0, re, k0, kb, panelRows,
                     packModeA(job.flags), double(job.alpha), sizeof(T));
        if (c1 > c0)
            packInto(*job.B, isFloat<T>, job.b_region + job.b_cols * k0 + c0 * kb, c0, c1, k0, kb, job.nr,
                     packModeB(job.flags), 1.0, sizeof(T));
    }
}

void prepack_pard(void* job)
{
    prepackTask<double>(job);
}

void prepack_parf(void* job)
{
    prepackTask<float>(job);
}

} // namespace

template <typename T>
void _fast_gemm(T* C, const MatrixBase& A, const MatrixBase& B, uint64_t ldc, int flags, T alpha,
                const ResultProcessorBase* processor, const gemm_params* params)
{
    const int64_t M = int64_t(A.rows), N = int64_t(B.rows), K = int64_t(A.cols);
    // An empty product leaves C unchanged, even when alpha is 0.
    if (M == 0 || N == 0 || K == 0)
        return;
    if (ldc == 0)
        ldc = uint64_t(N);
    if constexpr (!isFloat<T>)
        CHECK(processor == nullptr) << "result processors work on float products only";
    const bool slack = flags & GEMM_DEPTH_SLACK;
    const bool block = isFloat<T> && (flags & GEMM_BLOCK_RESULT);
    const bool upper = flags & GEMM_TRIU_A;
    const int64_t nr = stripWidth<T>();

    int64_t cap = isFloat<T> ? ((processor || slack) ? depthCapProcessed : depthCapFloat) : depthCapDouble;
    // A float product with K = 300 runs in one depth block; with a processor the cap of 256 makes
    // it two, of 256 and 44.
    int64_t kc = std::min(roundUp(K, panelRows), cap);
    CHECK(!params || (params->kc >= 0 && params->kc_multiple >= 0)) << "depth blocks cannot be negative";
    const int64_t granule = params ? params->kc_multiple : 0;
    // An explicit kc overrides the cap. Otherwise the chosen depth is rounded up to kc_multiple:
    // 256 with a multiple of 72 becomes 288, unless K is smaller.
    if (params && params->kc)
        kc = std::min<int64_t>(params->kc, roundUp(K, panelRows));
    else if (granule)
        kc = std::min(roundUp(kc, granule), roundUp(K, panelRows));
    int64_t nc = std::min(roundUp(N, nr), (processor || slack) ? columnCapProcessed : columnCap);

    // Alpha 0 does not mean multiplying by zero: it asks for C to be replaced by the product
    // instead of added to, and alpha then becomes 1.
    const bool store = alpha == T(0);
    if (store && !(flags & GEMM_NO_CLEAR))
        clearRows(C, ldc, block, 0, uint64_t(M), uint64_t(N), flags & GEMM_SYMMETRIC);
    if (upper && (flags & GEMM_NO_CLEAR)) {
        // Rows that the first depth block never reaches would only be added to: those past K meet zero rows of A,
        // the others get their first contribution from a later block. They start from zero.
        clearRows(C, ldc, block, uint64_t(std::min(M, std::min(K, kc))), uint64_t(M), uint64_t(N), false);
    }
    if (store)
        alpha = T(1);

    // Rows of an upper triangular A past K contain nothing but zeros, so they are left out of the
    // work, the split and the scratch.
    const int64_t rowsUsed = upper ? std::min(M, K) : M;
    int64_t T_ = 1;
    const uint64_t work = uint64_t(K) * uint64_t(N) * uint64_t(rowsUsed);
    // Splits only when not already inside a parallel run, and only when each task gets enough
    // work: 2.4 million multiply-adds give 1 task, 4.5 million give up to 3.
    if (get_num_tasks() <= 0)
        T_ = int64_t(std::max<uint64_t>(std::min(work / taskWork, NUM_THREADS.load()), 1));
    // Symmetric products are split by rows because symmetricBounds balances rows. Triangular ones
    // otherwise go by columns, which all cost the same, while their rows do not.
    const bool byRows = (flags & GEMM_SYMMETRIC) || (rowsUsed >= N / 2 && !(flags & (GEMM_TRIU_A | GEMM_TRIL_A)));
    const uint64_t packedWhole = uint64_t(K) * uint64_t(roundUp(rowsUsed, panelRows) + roundUp(N, nr));
    // Decided before the thread count is limited below, so a prepacked product can still end up
    // with one task.
    const bool prepack = T_ >= 2 && !processor && !slack && packedWhole * sizeof(T) <= prepackBytes;
    // Each task should get at least one panel or strip, and the limit is also the size of the
    // bounds array.
    if (T_ >= 2)
        T_ = std::clamp<int64_t>(std::min(T_, byRows ? rowsUsed / panelRows : N / nr), 1, maxTasks);
    T_ = std::max<int64_t>(T_, 1);
    // Column tasks need no more strip scratch than their share: N = 300 on 4 tasks with nr = 8
    // lowers nc to (75 + 8) / 8 * 8 = 80.
    if (!byRows && !prepack && T_ * nc >= N)
        nc = std::min(nc, (N / T_ + nr) / nr * nr);
    std::array<int64_t, maxTasks> bounds{};
    if (T_ > 1) {
        if (!byRows) {
            for (int64_t t = 0; t < T_; ++t)
                bounds[t] = std::min(N, roundUp((t + 1) * N / T_, nr));
        } else if (flags & GEMM_SYMMETRIC) {
            symmetricBounds(bounds.data(), T_, N, K, rowsUsed, upper);
        } else {
            for (int64_t t = 0; t < T_; ++t)
                bounds[t] = std::min(rowsUsed, roundUp((t + 1) * rowsUsed / T_, panelRows));
        }
        bounds[T_ - 1] = byRows ? rowsUsed : N;
    }
    // Unless prepacked, every task packs its rows of A into a region of its own, a chunk of rows at a time.
    int64_t taskRows = rowsUsed;
    if (byRows && T_ > 1) {
        // Regions are of equal size, so the largest share sets it for all tasks.
        taskRows = bounds[0];
        for (int64_t t = 1; t < T_; ++t)
            taskRows = std::max(taskRows, bounds[t] - bounds[t - 1]);
    }
    const int64_t chunkRows = std::min(roundUp(taskRows, panelRows), rowChunk);

    const int64_t D = kc + (slack ? granule : 0);
    const int64_t aRows = prepack ? roundUp(rowsUsed, panelRows) : chunkRows * T_;
    const int64_t bCols = prepack ? roundUp(N, nr) : nc * T_;
    const int64_t depth = prepack ? K : D; // prepacked regions hold every depth block
    // The scratch is one buffer with three parts in a row: A's panels, B's strips, then a tile of
    // 8 x nc per task. It is requested in doubles, rounded up, so 101 floats take 51.
    const uint64_t elements = uint64_t(depth) * uint64_t(aRows + bCols) + uint64_t(nc * T_ * panelRows);
    double* buffer = get_mul_buf((elements * sizeof(T) + sizeof(double) - 1) / sizeof(double));
    if (!buffer)
        throw std::bad_alloc();

    gemm_data<T> job{};
    job.C = C;
    job.A = &A;
    job.B = &B;
    job.ldc = ldc;
    job.flags = flags;
    job.alpha = alpha;
    job.mr = panelRows;
    job.nr = nr;
    job.nc = nc;
    job.kc = kc;
    job.D = D;
    job.a_region = reinterpret_cast<T*>(buffer);
    job.b_region = job.a_region + depth * aRows;
    job.tiles = job.b_region + depth * bCols;
    job.a_rows = aRows;
    job.b_cols = bCols;
    // Zero sizes make all tasks start from the same region when the operands are prepacked.
    job.a_size = prepack ? 0 : uint64_t(chunkRows * D);
    job.row_chunk = chunkRows;
    job.b_size = prepack ? 0 : uint64_t(nc * D);
    job.threads = T_;
    job.split = byRows ? GEMM_SPLIT_ROWS : 0;
    job.processor = processor;

    if (prepack) {
        // All tasks pack first, each a share of A's panels and B's strips, so that nothing is packed twice.
        do_parallel(isFloat<T> ? prepack_parf : prepack_pard, &job, uint64_t(T_));
        // Set only after packing has finished, since gemm_par takes these flags to mean that the
        // regions are filled.
        job.split |= GEMM_SPLIT_A_PREPACKED | GEMM_SPLIT_B_PREPACKED;
    }

    // bounds is a local array, so this relies on do_parallel returning only after the tasks are
    // done.
    job.bounds = bounds.data();

    do_parallel(isFloat<T> ? gemm_parf : gemm_pard, &job, uint64_t(T_));

    // Copies the computed upper part across the diagonal. It has to wait for all tasks, because a
    // row's mirror values may come from another task's rows.
    if ((flags & GEMM_SYMMETRIC) && !(flags & GEMM_NO_MIRROR)) {
        for (int64_t r = 0; r < rowsUsed; ++r)
            for (int64_t j = r + 1; j < rowsUsed; ++j)
                element(C, ldc, block, uint64_t(j), uint64_t(r)) = element(C, ldc, block, uint64_t(r), uint64_t(j));
    }
}

// The templates are defined in this source file, so other code can link only against the types
// instantiated here.
template void _fast_gemm<double>(double*, const MatrixBase&, const MatrixBase&, uint64_t, int, double,
                                 const ResultProcessorBase*, const gemm_params*);
template void _fast_gemm<float>(float*, const MatrixBase&, const MatrixBase&, uint64_t, int, float,
                                const ResultProcessorBase*, const gemm_params*);
template void gemm_block<double>(double*, uint64_t, const unsigned char*, const unsigned char*, int64_t, int64_t,
                                 int64_t, int64_t, int64_t, int64_t, uint64_t, int, int64_t, int64_t, int64_t, double*,
                                 const ResultProcessorBase*);
template void gemm_block<float>(float*, uint64_t, const unsigned char*, const unsigned char*, int64_t, int64_t, int64_t,
                                int64_t, int64_t, int64_t, uint64_t, int, int64_t, int64_t, int64_t, float*,
                                const ResultProcessorBase*);
template void gemm_par<double>(const gemm_data<double>&);
template void gemm_par<float>(const gemm_data<float>&);

void fast_gemm(double* C, const double* A, const double* B, uint64_t M, uint64_t N, uint64_t K, uint64_t ldc,
               uint64_t lda, uint64_t ldb, int flags, double alpha)
{
    MatrixTyped<double> a(A, M, K, lda), b(B, N, K, ldb);
    _fast_gemm<double>(C, a, b, ldc, flags, alpha);
}

void fast_gemmf(float* C, const float* A, const float* B, uint64_t M, uint64_t N, uint64_t K, uint64_t ldc,
                uint64_t lda, uint64_t ldb, int flags, float alpha)
{
    MatrixTyped<float> a(A, M, K, lda), b(B, N, K, ldb);
    _fast_gemm<float>(C, a, b, ldc, flags, alpha);
}

// Takes float inputs but sums in double: the conversion happens while packing, so no double copy
// of a whole operand is made beforehand.
void fast_gemmfd(double* C, const float* A, const float* B, uint64_t M, uint64_t N, uint64_t K, uint64_t ldc,
                 uint64_t lda, uint64_t ldb, int flags, double alpha)
{
    MatrixTyped<float> a(A, M, K, lda), b(B, N, K, ldb);
    _fast_gemm<double>(C, a, b, ldc, flags, alpha);
}

// Scales the columns of A in place, so the caller's A is changed on return and a second call with
// the same A scales it again. As each term is A(i, k) * B(j, k), this has the same effect as
// scaling column k of B, whose char values could not hold the result.
void fast_gemmfc(float* C, float* A, const char* B, const float* column_scale, uint64_t M, uint64_t N, uint64_t K,
                 uint64_t ldc, uint64_t lda, uint64_t ldb, int flags, float alpha)
{
    const uint64_t stride = lda ? lda : K;
    for (uint64_t i = 0; i < M; ++i)
        for (uint64_t k = 0; k < K; ++k)
            A[i * stride + k] *= column_scale[k];
    MatrixTyped<float> a(A, M, K, stride);
    MatrixTyped<char> b(B, N, K, ldb);
    _fast_gemm<float>(C, a, b, ldc, flags, alpha);
}
