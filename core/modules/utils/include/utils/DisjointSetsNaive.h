#pragma once

#include <vector>

/// Union-find over the indices 0 .. n - 1 without path compression; a merge keeps the smaller root, so every root
/// is its group's smallest element.
class DisjointSetsNaive {
public:
    DisjointSetsNaive() = default;
    explicit DisjointSetsNaive(unsigned int n);

    void copy(const DisjointSetsNaive& other);
    void clear();
    bool empty() const { return groupsCount == 0; }
    /// The number of groups.
    unsigned int size() const { return groupsCount; }
    /// A new element in a group of its own; its index.
    unsigned int addNew();
    unsigned int findGroup(const unsigned int& x) const;
    /// The root of the merged group.
    unsigned int merge(const unsigned int& x, const unsigned int& y);
    /// The root of every element.
    void getFinalGrouping(std::vector<unsigned int>& grouping) const;
    /// The elements of every group, groups in the order of their smallest element.
    void getGroupsCombined(std::vector<std::vector<unsigned int>>& groups) const;

private:
    unsigned int groupsCount = 0;
    std::vector<unsigned int> groupsList;
};
