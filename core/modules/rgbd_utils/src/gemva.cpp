/*
 * Multiplies a matrix of unsigned byte weights by a float vector with SSE2, and holds an ELU
 * activation and a table of exponentials beside it. gemva chooses the number of tasks and hands a
 * job to do_parallel; gemva_func turns its task number into a row range and calls _gemva, which
 * writes just those rows of y. init_exp_table has to run before g_fexp_table is read, since the
 * table is zero until then.
 */
#include "rgbd_utils/gemva.h"

#include "rgbd_utils/taskmgr.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

float g_fexp_table[8192];

namespace {

constexpr uint64_t parallelWeights = 1000000;
constexpr uint64_t rowAlign = 8;
constexpr int tablePairs = 4096;
constexpr double tableStep = 1.0 / 64;

struct GemvaJob {
    float* y;
    const uint8_t* W;
    const float* x;
    uint64_t rows, cols, tasks;
};

uint64_t roundUp8(uint64_t v)
{
    return (v + rowAlign - 1) / rowAlign * rowAlign;
}

/// Four codes widened to floats.
inline __m128 widen4(const uint8_t* codes)
{
    int32_t packed;
    // The copy permits an unaligned address, and unpacking with zeros widens without a sign: code
    // 200 becomes 200.0.
    __builtin_memcpy(&packed, codes, sizeof(packed));
    const __m128i zero = _mm_setzero_si128();
    __m128i bytes = _mm_cvtsi32_si128(packed);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
}

inline float horizontalSum(__m128 v)
{
    float lanes[4];
    _mm_storeu_ps(lanes, v);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

float singleRow(const uint8_t* w, const float* x, uint64_t cols)
{
    uint64_t c = 0;
    float sum = 0;
    if (cols >= 8) {
        __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
        for (; c + 8 <= cols; c += 8) {
            a = _mm_add_ps(a, _mm_mul_ps(widen4(w + c), _mm_loadu_ps(x + c)));
            b = _mm_add_ps(b, _mm_mul_ps(widen4(w + c + 4), _mm_loadu_ps(x + c + 4)));
        }
        sum = horizontalSum(_mm_add_ps(a, b));
    } else {
        for (; c + 4 <= cols; c += 4)
            sum += float(w[c]) * x[c] + float(w[c + 1]) * x[c + 1] + float(w[c + 2]) * x[c + 2] +
                   float(w[c + 3]) * x[c + 3];
    }
    for (; c < cols; ++c)
        sum += float(w[c]) * x[c];
    return sum;
}

void gemva_func(void* argument)
{
    const GemvaJob& job = *static_cast<const GemvaJob*>(argument);
    int64_t id = get_task_id();
    const uint64_t t = (job.tasks == 1 || id < 0) ? 0 : uint64_t(id);
    // Both ends are rounded the same way, so ranges meet without gap or overlap: 100 rows in 3
    // tasks give 0-40, 40-72 and 72-100. Starts at multiples of 8 also keep _gemva's groups of
    // four where a single task has them, so a row is summed in the same order for either split.
    const uint64_t r0 = std::min(job.rows, roundUp8(t * job.rows / job.tasks));
    const uint64_t r1 = std::min(job.rows, roundUp8((t + 1) * job.rows / job.tasks));
    // Rounding can leave a task without rows: with 10 rows and 4 tasks, tasks 1 and 2 get none.
    if (r1 != r0)
        _gemva(job.y + r0, job.W + r0 * job.cols, job.x, r1 - r0, job.cols);
}

float elu(float v, float alpha)
{
    return v > 0 ? v : (std::exp(v) - 1.0f) * alpha;
}

} // namespace

void _gemva(float* y, const uint8_t* W, const float* x, uint64_t rows, uint64_t cols)
{
    uint64_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const uint8_t* w = W + r * cols;
        __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        uint64_t c = 0;
        for (; c + 4 <= cols; c += 4) {
            __m128 xs = _mm_loadu_ps(x + c);
            for (int i = 0; i < 4; ++i)
                acc[i] = _mm_add_ps(acc[i], _mm_mul_ps(widen4(w + uint64_t(i) * cols + c), xs));
        }
        for (int i = 0; i < 4; ++i) {
            float sum = horizontalSum(acc[i]);
            for (uint64_t rest = c; rest < cols; ++rest)
                sum += float(w[uint64_t(i) * cols + rest]) * x[rest];
            y[r + uint64_t(i)] = sum;
        }
    }
    for (; r < rows; ++r)
        y[r] = singleRow(W + r * cols, x, cols);
}

void gemva(float* y, const uint8_t* W, const float* x, uint64_t rows, uint64_t cols)
{
    uint64_t tasks = 1;
    // Small products, and calls made while get_num_tasks() is positive, run as one task. The job
    // lives on this stack frame, so tasks may use it only until do_parallel returns.
    if (rows * cols >= parallelWeights && get_num_tasks() <= 0)
        tasks = std::max<uint64_t>(NUM_THREADS.load(), 1);
    GemvaJob job{y, W, x, rows, cols, tasks};
    do_parallel(gemva_func, &job, tasks);
}

void vector_elu(float* v, uint64_t n, float alpha)
{
    for (uint64_t i = 0; i < n; ++i)
        v[i] = elu(v[i], alpha);
}

void slow_elu8(float* v, float alpha)
{
    vector_elu(v, 8, alpha);
}

void init_exp_table()
{
    // Networks on several threads reach this at once (tracking beside a generation): the first fills the table and
    // the others wait until it is full.
    static const bool filled = [] {
        for (int j = -tablePairs / 2; j < tablePairs / 2; ++j) {
            // Negative j wrap to the upper half, so a pair is found from j modulo 4096: j = -1 has
            // x = -0.015625 and fills entries 8190 and 8191 with x and exp(x). The x values run
            // from -32 to 31.984375.
            const int pair = (j + tablePairs) % tablePairs;
            const double x = j * tableStep;
            g_fexp_table[2 * pair] = float(x);
            g_fexp_table[2 * pair + 1] = float(std::exp(x));
        }
        return true;
    }();
    (void)filled;
}
