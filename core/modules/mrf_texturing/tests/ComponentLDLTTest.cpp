#include "ComponentLDLT.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using Matrix = mrf::ComponentLDLT::Matrix;

/// A membrane system on a grid with holes: the unknowns are the grid's cells outside the walls, four-linked, with
/// a random pull on the diagonal; walls split it into separate regions. Both triangles are stored.
Matrix gridSystem(int side, int walls, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<int> number(size_t(side * side), -1);
    int n = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (walls == 0 || (x % (side / walls) != 0 && y % (side / (walls + 1)) != 0))
                number[size_t(y * side + x)] = n++;
    std::vector<Eigen::Triplet<double, int>> entries;
    std::uniform_real_distribution<double> pull(0.0, 0.5);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int j = number[size_t(y * side + x)];
            if (j < 0)
                continue;
            double diagonal = pull(random);
            for (const auto& [dx, dy] : {std::pair{-1, 0}, std::pair{1, 0}, std::pair{0, -1}, std::pair{0, 1}}) {
                const int qx = x + dx, qy = y + dy;
                if (qx < 0 || qy < 0 || qx >= side || qy >= side)
                    continue;
                diagonal += 1;
                if (const int k = number[size_t(qy * side + qx)]; k >= 0)
                    entries.emplace_back(j, k, -1.0);
            }
            entries.emplace_back(j, j, diagonal);
        }
    Matrix matrix(n, n);
    matrix.setFromTriplets(entries.begin(), entries.end());
    return matrix;
}

bool sameBits(const Eigen::VectorXd& a, const Eigen::VectorXd& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), size_t(a.size()) * sizeof(double)) == 0;
}

// The whole matrix's factorisation is what the callers were written against: the parts must give its solution to
// the last bit, whatever the regions and however many threads factorise them.
TEST(ComponentLDLT, SolvesBitForBitAsTheWholeFactorisation)
{
    struct Case {
        int side, walls;
        bool split;
    };
    for (const Case c : {Case{40, 0, false}, Case{60, 3, true}, Case{64, 1, true}, Case{30, 6, true}}) {
        const Matrix matrix = gridSystem(c.side, c.walls, unsigned(c.side));
        Eigen::SimplicialLDLT<Matrix, Eigen::Lower, Eigen::AMDOrdering<int>> whole(matrix);
        ASSERT_EQ(whole.info(), Eigen::Success);
        mrf::ComponentLDLT parts;
        parts.compute(matrix);
        ASSERT_EQ(parts.info(), Eigen::Success);
        EXPECT_EQ(parts.parts() > 1, c.split) << c.side << " " << c.walls;
        std::mt19937 random(7);
        Eigen::VectorXd rightHandSide(matrix.rows());
        for (Eigen::Index i = 0; i < rightHandSide.size(); ++i)
            rightHandSide[i] = std::uniform_real_distribution<double>(-300, 300)(random);
        EXPECT_TRUE(sameBits(parts.solve(rightHandSide), whole.solve(rightHandSide))) << c.side << " " << c.walls;
    }
}

TEST(ComponentLDLT, ReportsASingularPart)
{
    // Two separate unknowns, the second with nothing on its diagonal.
    Matrix matrix(2, 2);
    matrix.insert(0, 0) = 2;
    matrix.insert(1, 1) = 0;
    mrf::ComponentLDLT parts;
    parts.compute(matrix);
    EXPECT_NE(parts.info(), Eigen::Success);
}

} // namespace
