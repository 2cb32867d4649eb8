/*
 * Keeps a partition of indices as parent links in one array, where an index linked to itself is a
 * root and names its group. Merging links the larger root to the smaller, so a group's number is
 * its smallest index.
 */
#include "utils/DisjointSetsNaive.h"

#include "base/Check.h"

#include <map>
#include <numeric>

DisjointSetsNaive::DisjointSetsNaive(unsigned int n) : groupsCount(n), groupsList(n)
{
    std::iota(groupsList.begin(), groupsList.end(), 0u);
}

void DisjointSetsNaive::copy(const DisjointSetsNaive& other)
{
    groupsCount = other.groupsCount;
    groupsList = other.groupsList;
}

void DisjointSetsNaive::clear()
{
    groupsCount = 0;
    groupsList.clear();
}

unsigned int DisjointSetsNaive::addNew()
{
    const auto index = static_cast<unsigned int>(groupsList.size());
    groupsList.push_back(index);
    ++groupsCount;
    return index;
}

unsigned int DisjointSetsNaive::findGroup(const unsigned int& x) const
{
    CHECK_LT(x, this->groupsList.size());
    unsigned int root = x;
    // No link points to a larger index, so the walk ends. Paths are not shortened: a chain costs
    // one step per link.
    while (groupsList[root] != root)
        root = groupsList[root];
    return root;
}

unsigned int DisjointSetsNaive::merge(const unsigned int& x, const unsigned int& y)
{
    CHECK_LT(x, this->groupsList.size());
    CHECK_LT(y, this->groupsList.size());
    const unsigned int rx = findGroup(x), ry = findGroup(y);
    if (rx == ry)
        return rx;
    --groupsCount;
    // From links 0 1 2 3, merge(3, 1) gives 0 1 2 1; merge(2, 3) then joins roots 2 and 1, giving
    // 0 1 1 1.
    if (rx < ry) {
        groupsList[ry] = rx;
        return rx;
    }
    groupsList[rx] = ry;
    return ry;
}

void DisjointSetsNaive::getFinalGrouping(std::vector<unsigned int>& grouping) const
{
    grouping.clear();
    for (unsigned int i = 0; i < groupsList.size(); ++i)
        grouping.push_back(findGroup(i));
}

void DisjointSetsNaive::getGroupsCombined(std::vector<std::vector<unsigned int>>& groups) const
{
    groups.clear();
    std::map<unsigned int, size_t> position;
    // Ascending i orders the groups by smallest member and sorts each group's indices.
    for (unsigned int i = 0; i < groupsList.size(); ++i) {
        const auto [it, added] = position.emplace(findGroup(i), groups.size());
        if (added)
            groups.emplace_back();
        groups[it->second].push_back(i);
    }
}
