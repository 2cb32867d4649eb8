/*
 * Splits a sparse symmetric system into connected components, packs these into a few groups and
 * factorises the groups in parallel. compute() orders the whole matrix once, assigns every unknown
 * to a group and builds one upper triangle per group; solve() splits a right-hand side the same
 * way and puts the partial solutions back at their original indices. The groups left by the last
 * compute() are the state solve() reads, so compute() has to run first, and info_ records whether
 * it succeeded.
 */
#include "ComponentLDLT.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <numeric>

namespace mrf {

namespace {

// Follows parents to the component's representative and halves the path on the way: with parents 5
// -> 3 -> 1 -> 1, a call for 5 relinks 5 to 1 and returns 1.
int root(std::vector<int>& parent, int i)
{
    while (parent[size_t(i)] != i)
        i = parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
    return i;
}

} // namespace

void ComponentLDLT::compute(const Matrix& matrix)
{
    const int n = int(matrix.cols());
    groups.clear();
    info_ = Eigen::Success;

    // The elimination order of the whole matrix, found as the whole factorisation finds it.
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> inverse;
    {
        Matrix full;
        full = matrix.selfadjointView<Eigen::Lower>();
        Eigen::AMDOrdering<int>()(full, inverse);
    }
    const Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> order = inverse.inverse();
    const int* position = order.indices().data();

    // Connected components, then groups of them of about equal size, one per thread at most.
    std::vector<int> parent(static_cast<size_t>(n));
    std::iota(parent.begin(), parent.end(), 0);
    // Each stored off-diagonal entry joins two unknowns. The larger root is hung under the
    // smaller, so a component ends up represented by its lowest index.
    for (int j = 0; j < n; ++j)
        for (Matrix::InnerIterator it(matrix, j); it; ++it)
            if (const int a = root(parent, int(it.index())), b = root(parent, j); a != b)
                parent[size_t(std::max(a, b))] = std::min(a, b);
    std::vector<int> componentSize(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i)
        ++componentSize[size_t(root(parent, i))];
    std::vector<int> roots;
    for (int i = 0; i < n; ++i)
        if (parent[size_t(i)] == i)
            roots.push_back(i);
    std::stable_sort(roots.begin(), roots.end(),
                     [&](int a, int b) { return componentSize[size_t(a)] > componentSize[size_t(b)]; });
    const size_t groupCount = std::min(roots.size(), size_t(std::max(1, cv::getNumThreads())));
    std::vector<int> groupOfRoot(static_cast<size_t>(n), -1);
    std::vector<long> load(groupCount, 0);
    // Largest component first, each to the least loaded group: sizes 5, 4, 3, 3 over two groups
    // give loads of 5 + 3 and 4 + 3.
    for (int r : roots) {
        const size_t g = size_t(std::min_element(load.begin(), load.end()) - load.begin());
        groupOfRoot[size_t(r)] = int(g);
        load[g] += componentSize[size_t(r)];
    }

    // Each group's unknowns in the order of the whole matrix's elimination, and their places there.
    groups = std::vector<Group>(groupCount);
    std::vector<int> groupOf(static_cast<size_t>(n)), local(static_cast<size_t>(n));
    std::vector<int> byPosition(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        byPosition[size_t(position[i])] = i;
    // Walking by elimination position makes local[i] the rank of i inside its group, so two
    // unknowns of one group keep their relative order from the whole elimination.
    for (int p = 0; p < n; ++p) {
        const int i = byPosition[size_t(p)];
        const int g = groupOfRoot[size_t(root(parent, i))];
        groupOf[size_t(i)] = g;
        local[size_t(i)] = int(groups[size_t(g)].unknowns.size());
        groups[size_t(g)].unknowns.push_back(i);
    }

    // The upper triangle of each group's part of the permuted matrix, its entries in the order in which the whole
    // permuted matrix is filled: by column of the original lower triangle, then by row.
    std::vector<Matrix> uppers(groupCount);
    std::vector<std::vector<int>> fill(groupCount);
    for (size_t g = 0; g < groupCount; ++g) {
        uppers[g].resize(Eigen::Index(groups[g].unknowns.size()), Eigen::Index(groups[g].unknowns.size()));
        fill[g].assign(groups[g].unknowns.size() + 1, 0);
    }
    auto column = [&](int i, int j) { return std::max(local[size_t(i)], local[size_t(j)]); };
    // Counts are stored one place late so that the running sum turns them into column starts:
    // counts 1, 2, 1 become 0, 1, 3, 4. The group of j serves for both ends, since a stored entry
    // puts i and j in one component.
    for (int j = 0; j < n; ++j)
        for (Matrix::InnerIterator it(matrix, j); it; ++it)
            if (it.index() >= j)
                ++fill[size_t(groupOf[size_t(j)])][size_t(column(int(it.index()), j)) + 1];
    for (size_t g = 0; g < groupCount; ++g) {
        std::partial_sum(fill[g].begin(), fill[g].end(), fill[g].begin());
        uppers[g].resizeNonZeros(fill[g].back());
        // The starts are copied out before the next pass, which advances fill as its write cursor.
        std::copy(fill[g].begin(), fill[g].end(), uppers[g].outerIndexPtr());
    }
    for (int j = 0; j < n; ++j)
        for (Matrix::InnerIterator it(matrix, j); it; ++it) {
            const int i = int(it.index());
            if (i < j)
                continue;
            const size_t g = size_t(groupOf[size_t(j)]);
            const int at = fill[g][size_t(column(i, j))]++;
            uppers[g].innerIndexPtr()[at] = std::min(local[size_t(i)], local[size_t(j)]);
            uppers[g].valuePtr()[at] = it.value();
        }

    cv::parallel_for_(cv::Range(0, int(groupCount)), [&](const cv::Range& range) {
        for (int g = range.start; g < range.end; ++g)
            groups[size_t(g)].solver.factorise(uppers[size_t(g)]);
    });
    // Gathered after the parallel loop, so info_ has a single writer; if several groups fail, the
    // status of the last one stays.
    for (const Group& group : groups)
        if (group.solver.info() != Eigen::Success)
            info_ = group.solver.info();
}

Eigen::VectorXd ComponentLDLT::solve(const Eigen::VectorXd& rightHandSide) const
{
    // Needs no initial values: the groups together hold each unknown exactly once, so the scatter
    // below writes every element.
    Eigen::VectorXd solution(rightHandSide.size());
    for (const Group& group : groups) {
        Eigen::VectorXd part(Eigen::Index(group.unknowns.size()));
        for (size_t k = 0; k < group.unknowns.size(); ++k)
            part[Eigen::Index(k)] = rightHandSide[group.unknowns[k]];
        part = group.solver.solve(part);
        for (size_t k = 0; k < group.unknowns.size(); ++k)
            solution[group.unknowns[k]] = part[Eigen::Index(k)];
    }
    return solution;
}

} // namespace mrf
