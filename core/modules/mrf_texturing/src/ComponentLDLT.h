#pragma once
// A sparse LDL^T factorisation of a symmetric matrix whose unknowns fall into independent groups, with the groups
// factorised side by side.

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <vector>

namespace mrf {

/// Factorises as Eigen's SimplicialLDLT over the lower triangle with AMD ordering does, and solves with the same
/// arithmetic bit for bit. The matrix (symmetric, both triangles stored) is ordered as a whole; its connected
/// components are then factorised in parallel, each from its rows of the permuted matrix in the order the whole
/// matrix would hold them. A component's factor never meets another's, so each operation of the whole
/// factorisation is done once, in the same order.
class ComponentLDLT {
public:
    using Matrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

    void compute(const Matrix& matrix);
    Eigen::ComputationInfo info() const { return info_; }
    Eigen::VectorXd solve(const Eigen::VectorXd& rightHandSide) const;
    /// The number of systems factorised apart.
    size_t parts() const { return groups.size(); }

private:
    class Preordered : public Eigen::SimplicialLDLT<Matrix, Eigen::Lower, Eigen::NaturalOrdering<int>> {
    public:
        /// Factorises a matrix given as its upper triangle, already in elimination order.
        void factorise(const Matrix& upper)
        {
            analyzePattern_preordered(upper, true);
            factorize_preordered<true>(upper);
        }
    };
    struct Group {
        /// The original index of each of the group's unknowns, in elimination order.
        std::vector<int> unknowns;
        Preordered solver;
    };

    std::vector<Group> groups;
    Eigen::ComputationInfo info_ = Eigen::Success;
};

} // namespace mrf
