#pragma once
// The sparse vertex systems: symmetric, single precision, factorised once and solved for x, y and z.
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <opencv2/core/utility.hpp>

#include <array>
#include <cstdint>
#include <vector>

using VertexMatrix = Eigen::SparseMatrix<float, Eigen::ColMajor, int>;
using VertexSolver = Eigen::SimplicialLDLT<VertexMatrix, Eigen::Lower, Eigen::AMDOrdering<int>>;
using VertexTriplets = std::vector<Eigen::Triplet<float, int>>;

/// Solves one factorised system for many right-hand sides, one per index of the parallel range.
class SolveLDLTBody : public cv::ParallelLoopBody {
public:
    SolveLDLTBody(const VertexSolver& solver, const std::vector<Eigen::VectorXf>& rightHandSides,
                  std::vector<Eigen::VectorXf>& solutions)
        : solver_(solver), rightHandSides_(rightHandSides), solutions_(solutions)
    {}
    void operator()(const cv::Range& range) const override;

private:
    const VertexSolver& solver_;
    const std::vector<Eigen::VectorXf>& rightHandSides_;
    std::vector<Eigen::VectorXf>& solutions_;
};

/// An n x n system gathered as triplets (repeated positions add up) with three right-hand sides.
struct VertexSystem {
    explicit VertexSystem(size_t size);
    void add(size_t row, size_t column, float value) { triplets.emplace_back(int(row), int(column), value); }
    size_t size;
    VertexTriplets triplets;
    std::array<Eigen::VectorXf, 3> rightHandSides;
};

/// Factorises and solves x, y and z. Throws when the factorisation or a solve fails, or a solution is not finite.
std::array<Eigen::VectorXf, 3> solveVertexSystem(const VertexSystem& system);

/// The system's row of each of `count` vertices for which `solved(v)` holds, numbered in vertex order; SIZE_MAX for
/// the others. `rows` receives their count.
template <typename Solved>
std::vector<size_t> numberRows(size_t count, Solved solved, size_t& rows)
{
    std::vector<size_t> row(count, SIZE_MAX);
    rows = 0;
    for (size_t v = 0; v < count; ++v)
        if (solved(v))
            row[v] = rows++;
    return row;
}
