/*
 * Solves sparse linear systems by factorizing once and reusing the factors for several right-hand
 * sides. The loop body handles a range of vectors with a solver factorized beforehand;
 * solveVertexSystem builds, factorizes and checks its own matrix.
 */
#include "deformation_transfer/SparseSolve.h"

#include "base/Check.h"

void SolveLDLTBody::operator()(const cv::Range& range) const
{
    for (int i = range.start; i < range.end; ++i) {
        solutions_[i].resize(solver_.cols());
        solutions_[i] = solver_.solve(rightHandSides_[i]);
    }
}

VertexSystem::VertexSystem(size_t systemSize) : size(systemSize)
{
    for (Eigen::VectorXf& rightHandSide : rightHandSides)
        rightHandSide = Eigen::VectorXf::Zero(static_cast<Eigen::Index>(systemSize));
}

std::array<Eigen::VectorXf, 3> solveVertexSystem(const VertexSystem& system)
{
    const auto n = static_cast<int>(system.size);
    VertexMatrix matrix(n, n);
    // Triplets naming the same row and column are summed, so one entry may be added in parts.
    matrix.setFromTriplets(system.triplets.begin(), system.triplets.end());
    VertexSolver solver;
    solver.compute(matrix);
    CHECK(solver.info() == Eigen::Success);
    std::array<Eigen::VectorXf, 3> solutions;
    for (size_t c = 0; c < 3; ++c) {
        solutions[c] = solver.solve(system.rightHandSides[c]);
        CHECK(solver.info() == Eigen::Success);
        CHECK(solutions[c].allFinite()) << "the solution is not finite";
    }
    return solutions;
}
