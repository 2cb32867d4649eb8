/*
 * Turns cut contours, linked lists of points with the interior on their left, into cap triangles
 * by splitting them into pieces that are monotone in y. The steps build on one another: SortPoints
 * orders the point indices by height, fixPoints makes the heights distinct, determinePointsTypes
 * classifies by them, addSplitCuts and addMergeCuts insert diagonals at reflex valleys and reflex
 * peaks, and getBaseTriangulation walks the resulting pieces. They share the points' `anchor`
 * field, which holds a diagonal's target during the sweeps and a chain mark during triangulation.
 */
#include "base/Check.h"
#include "meshing/CapTriangulation.h"

#include <algorithm>
#include <cfloat>

namespace Meshing {

namespace {

constexpr float farAway = 1e30f;
constexpr int leftChain = 1, rightChain = 2;

// Cross product at p, positive where the contour turns left. With prev (-1, 1), p (0, 0) and next
// (1, 1) it is 1 + 1 = 2, a convex valley; with the neighbours swapped it is -2, a reflex one.
float turnAt(const CutPoints& points, const CutPoint& p)
{
    const CutPoint& a = points[size_t(p.prev)];
    const CutPoint& b = points[size_t(p.next)];
    return (a.x - p.x) * (p.y - b.y) - (p.x - b.x) * (a.y - p.y);
}

/// Position of the first status edge that ends at `point`, or -1.
int findEndingAt(const CutPoints& points, const std::vector<int>& status, int point)
{
    // A status entry e stands for the contour edge from e to its prev, so the edge that the sweep
    // finishes at `point` is the one whose prev is `point`.
    for (size_t i = 0; i < status.size(); ++i)
        if (points[size_t(status[i])].prev == point)
            return int(i);
    return -1;
}

void removeAt(std::vector<int>& status, int position)
{
    // Order in the status does not matter, as GetLeftIndex scans all of it, so the last entry can
    // fill the gap.
    status[size_t(position)] = status.back();
    status.pop_back();
}

/// Splits the contour along the diagonal h-t by duplicating both ends; returns the index of h's copy.
int insertDiagonal(CutPoints& points, std::vector<int>& order, int h, int t)
{
    const int n = int(points.size());
    // Both copies are taken by value before the pushes, which may reallocate the vector. They keep
    // vertexIndex, so triangles on either side of the diagonal share the same mesh vertices.
    CutPoint hCopy = points[size_t(h)];
    hCopy.next = n + 1;
    CutPoint tCopy = points[size_t(t)];
    tCopy.prev = n;
    points.push_back(hCopy);
    order.push_back(n);
    points.push_back(tCopy);
    order.push_back(n + 1);
    // The old neighbours are relinked before h and t lose their links. With 8 points, h = 5 and t
    // = 2, one side then runs old prev of 5, 8, 9, old next of 2, and the other runs 2, 5.
    points[size_t(points[size_t(h)].prev)].next = n;
    points[size_t(points[size_t(t)].next)].prev = n + 1;
    points[size_t(h)].prev = t;
    points[size_t(t)].next = h;
    return n;
}

/// Status maintenance shared by both sweeps; `direction` is +1 upwards and -1 downwards.
class Sweep {
public:
    Sweep(CutPoints& points, int direction) : points(points), direction(direction) {}

    bool fail(const char* message)
    {
        LOG(ERROR) << message;
        return false;
    }

    int leftOf(int h) const { return GetLeftIndex(points, status, h, direction); }

    bool attachToLeft(int h)
    {
        const int l = leftOf(h);
        if (l < 0)
            return fail("Failed!");
        // The anchor is the latest point seen beside the edge; a reflex point that next finds this
        // edge on its left gets its diagonal to it.
        points[size_t(l)].anchor = h;
        return true;
    }

    bool replaceEnding(int h)
    {
        const int position = findEndingAt(points, status, h);
        if (position < 0)
            return fail("Failed at regular node");
        status[size_t(position)] = h;
        points[size_t(h)].anchor = h;
        return true;
    }

    bool removeEnding(int h, const char* message)
    {
        const int position = findEndingAt(points, status, h);
        if (position < 0)
            return fail(message);
        removeAt(status, position);
        return true;
    }

    void open(int h)
    {
        status.push_back(h);
        points[size_t(h)].anchor = h;
    }

    CutPoints& points;
    int direction;
    std::vector<int> status;
};

} // namespace

// Quicksort of order[lo..hi], both ends included; equal heights end up in no particular order.
// Heights 3, 1, 2 take 1 as pivot and become 1, 3, 2, after which the loop sorts the last two.
void SortPoints(const CutPoints& points, std::vector<int>& order, int lo, int hi)
{
    while (lo < hi) {
        const float pivot = points[size_t(order[size_t((lo + hi) / 2)])].y;
        int i = lo, j = hi;
        do {
            while (points[size_t(order[size_t(i)])].y < pivot)
                ++i;
            while (points[size_t(order[size_t(j)])].y > pivot)
                --j;
            if (i <= j) {
                std::swap(order[size_t(i)], order[size_t(j)]);
                ++i;
                --j;
            }
        } while (i <= j);
        if (lo < j)
            SortPoints(points, order, lo, j);
        lo = i;
    }
}

void fixPoints(CutPoints& points, const std::vector<int>& order)
{
    if (order.size() < 2)
        return;
    const float span = points[size_t(order.back())].y - points[size_t(order.front())].y;
    // Equal heights would make GetLeftIndex divide by zero. Each comparison sees the already
    // raised predecessor, so ties climb: 0, 0, 0, 2 gives eps 2e-6 and heights 0, 2e-6, 4e-6, 2.
    const float eps = std::max(FLT_EPSILON, float(double(span) * 1e-6));
    for (size_t k = 1; k < order.size(); ++k) {
        const float previous = points[size_t(order[k - 1])].y;
        float& y = points[size_t(order[k])].y;
        if (!(y > previous))
            y = previous + eps;
    }
}

void determinePointsTypes(CutPoints& points)
{
    for (auto& p : points) {
        if (p.prev < 0 || p.next < 0 || size_t(p.prev) >= points.size() || size_t(p.next) >= points.size())
            continue;
        const float ya = points[size_t(p.prev)].y, yb = points[size_t(p.next)].y;
        // A point level with its prev matches no test below and keeps its old type, so the heights
        // must be distinct by now.
        if (p.y > yb) {
            if (p.y < ya)
                p.type = Regular;
            else if (p.y > ya)
                p.type = turnAt(points, p) >= 0 ? ConvexPeak : ReflexPeak;
        } else {
            if (p.y > ya)
                p.type = Regular;
            else if (p.y < ya)
                p.type = turnAt(points, p) >= 0 ? ConvexValley : ReflexValley;
        }
    }
}

int GetLeftIndex(const CutPoints& points, std::vector<int> status, int point, int direction)
{
    const CutPoint& p = points[size_t(point)];
    float best = float(direction) * -farAway;
    int answer = -1;
    for (int e : status) {
        const float x1 = points[size_t(e)].x, y1 = points[size_t(e)].y;
        const CutPoint& other = points[size_t(points[size_t(e)].prev)];
        const float x2 = other.x, y2 = other.y;
        if (p.y > y1 && p.y > y2)
            LOG(WARNING) << "up";
        if (y1 > p.y && p.y < y2)
            LOG(WARNING) << "down";
        const float o = (p.y - y1) * (x2 - x1) / (y2 - y1) + x1;
        const float d = float(direction);
        // Multiplying by d mirrors x, so one test serves both sweeps. At p.x = 5 with edges
        // crossing at 1, 3 and 8, the upward sweep picks 3 and the downward one 8.
        if (d * p.x > d * o && d * o > d * best) {
            best = o;
            answer = e;
        }
    }
    if (answer < 0)
        LOG(WARNING) << "!";
    return answer;
}

int getNextSpot(const CutPoints& points, const std::vector<int>& list, int point)
{
    return findEndingAt(points, list, point);
}

bool addSplitCuts(CutPoints& points, std::vector<int>& order)
{
    Sweep sweep(points, +1);
    // Fixed before the loop because insertDiagonal appends to `order`; the copies are not visited
    // in this sweep.
    const size_t n = order.size();
    for (size_t k = 0; k < n; ++k) {
        const int h = order[k];
        switch (points[size_t(h)].type) {
        case Regular:
            // With prev below, h lies on a right-hand boundary and only becomes the anchor of the
            // edge to its left. Otherwise it lies on a left-hand boundary, where one status edge
            // ends and the next begins.
            if (points[size_t(points[size_t(h)].prev)].y <= points[size_t(h)].y) {
                if (!sweep.attachToLeft(h))
                    return false;
            } else if (!sweep.replaceEnding(h)) {
                return false;
            }
            break;
        case ReflexPeak:
            if (!sweep.removeEnding(h, "Failed at merge node") || !sweep.attachToLeft(h))
                return false;
            break;
        case ConvexPeak:
            if (!sweep.removeEnding(h, "Failed at end node"))
                return false;
            break;
        case ReflexValley: {
            const int l = sweep.leftOf(h);
            if (l < 0)
                return sweep.fail("Failed!");
            const int t = points[size_t(l)].anchor;
            // insertDiagonal follows exactly these two links, so they are checked first.
            if (points[size_t(h)].prev < 0 || points[size_t(t)].next < 0)
                return sweep.fail("Failed!");
            const int tType = points[size_t(t)].type;
            const int copy = insertDiagonal(points, order, h, t);
            points[size_t(h)].type = points[size_t(copy)].type = Regular;
            if (tType == ReflexPeak) {
                points[size_t(t)].type = points[size_t(copy + 1)].type = Regular;
            } else if (tType == Regular) {
                // The diagonal leaves t and its copy upwards. t keeps its prev, so a prev above
                // makes t a valley, while the copy, which took the old next below, is regular;
                // with prev below the roles swap.
                const bool prevAbove = points[size_t(points[size_t(t)].prev)].y > points[size_t(t)].y;
                points[size_t(t)].type = prevAbove ? ConvexValley : Regular;
                points[size_t(copy + 1)].type = prevAbove ? Regular : ConvexValley;
            }
            points[size_t(l)].anchor = h;
            // The old prev of h now belongs to the copy, so the new left-hand edge enters the
            // status under the copy's index.
            sweep.open(copy);
            break;
        }
        case ConvexValley: sweep.open(h); break;
        default: return sweep.fail("Wrong point type!");
        }
    }
    return true;
}

// Mirror of addSplitCuts: seen downwards, a reflex peak is a reflex valley and is joined to an
// anchor above it. The status here holds right-hand boundaries, whose prev lies below.
bool addMergeCuts(CutPoints& points, std::vector<int>& order)
{
    // Brings the copies appended by addSplitCuts into height order with their originals.
    if (!order.empty())
        SortPoints(points, order, 0, int(order.size()) - 1);
    Sweep sweep(points, -1);
    for (size_t k = order.size(); k-- > 0;) {
        const int h = order[k];
        switch (points[size_t(h)].type) {
        case Regular:
            if (points[size_t(h)].y <= points[size_t(points[size_t(h)].prev)].y) {
                if (!sweep.attachToLeft(h))
                    return false;
            } else if (!sweep.replaceEnding(h)) {
                return false;
            }
            break;
        case ReflexPeak: {
            const int l = sweep.leftOf(h);
            if (l < 0)
                return sweep.fail("Failed!");
            const int t = points[size_t(l)].anchor;
            const int tType = points[size_t(t)].type;
            const int copy = insertDiagonal(points, order, h, t);
            points[size_t(h)].type = points[size_t(copy)].type = Regular;
            if (tType == Regular) {
                const bool prevBelow = points[size_t(t)].y > points[size_t(points[size_t(t)].prev)].y;
                points[size_t(t)].type = prevBelow ? ConvexPeak : Regular;
                points[size_t(copy + 1)].type = prevBelow ? Regular : ConvexPeak;
            }
            points[size_t(l)].anchor = h;
            sweep.open(copy);
            break;
        }
        case ConvexPeak: sweep.open(h); break;
        case ReflexValley:
            if (!sweep.removeEnding(h, "Failed at merge node") || !sweep.attachToLeft(h))
                return false;
            break;
        case ConvexValley:
            if (!sweep.removeEnding(h, "Failed at end node"))
                return false;
            break;
        default: return sweep.fail("Wrong point type!");
        }
    }
    return true;
}

namespace {

/// Triangulates the monotone piece that rises from the valley `b` to its peak: its left and right chains are walked
/// upwards together, the points not yet closed off waiting on a stack. False on a chain that breaks off.
bool triangulateMonotonePiece(CutPoints& points, int b, Faces& capFaces, bool reverseCapWinding)
{
    const int count = int(points.size());
    auto valid = [&](int index) { return index >= 0 && index < count; };
    auto emit = [&](int p, int q, int v, bool swapFirstTwo) {
        const size_t vp = size_t(points[size_t(p)].vertexIndex), vq = size_t(points[size_t(q)].vertexIndex);
        const size_t vv = size_t(points[size_t(v)].vertexIndex);
        capFaces.push_back(swapFirstTwo ? std::vector<size_t>{vq, vp, vv} : std::vector<size_t>{vp, vq, vv});
    };
    const int a0 = points[size_t(b)].prev, s0 = points[size_t(b)].next;
    if (!valid(a0) || !valid(s0)) {
        LOG(ERROR) << "wrong index";
        return false;
    }
    // Valley (0, 0), right point (1, 1), left point (-1, 2) and peak (0, 3) start the stack as
    // valley, right. The left point fans one triangle over it and leaves right, left; the peak
    // fans the second.
    std::vector<int> stack;
    int l, r;
    if (points[size_t(s0)].y <= points[size_t(a0)].y) {
        stack = {b, s0};
        points[size_t(s0)].anchor = rightChain;
        l = a0;
        r = points[size_t(s0)].next;
    } else {
        stack = {b, a0};
        points[size_t(a0)].anchor = leftChain;
        l = points[size_t(a0)].prev;
        r = s0;
    }
    for (size_t guard = 0;; ++guard) {
        // Each pass takes one point, so more passes than points means a chain that loops without
        // meeting a convex peak.
        if (!valid(l) || !valid(r) || guard > size_t(count)) {
            LOG(ERROR) << "wrong index";
            return false;
        }
        // At the peak both walks hold the same index, and the tie counts as the right chain.
        const bool onLeft = points[size_t(r)].y > points[size_t(l)].y;
        const int v = onLeft ? l : r;
        const int chain = onLeft ? leftChain : rightChain;
        // The top is the point pushed last, whose anchor is already a chain mark; the valley's own
        // anchor is not read.
        if (points[size_t(stack.back())].anchor != chain) {
            // Other chain: fan from v over the whole stack.
            if (stack.size() > 1)
                for (size_t i = 0; i + 1 < stack.size(); ++i)
                    emit(stack[i], stack[i + 1], v, onLeft != reverseCapWinding);
            stack = {stack.back(), v};
        } else {
            while (stack.size() >= 2) {
                const CutPoint& s1 = points[size_t(stack[stack.size() - 1])];
                const CutPoint& s2 = points[size_t(stack[stack.size() - 2])];
                const CutPoint& pv = points[size_t(v)];
                // Positive for a left turn at s1. On the right chain a right turn means s1 is
                // reflex and must wait. A turn of 0 does not stop the loop, so a collinear point
                // is closed off with a flat triangle.
                const float turn = (s1.x - s2.x) * (pv.y - s1.y) - (s1.y - s2.y) * (pv.x - s1.x);
                if ((onLeft && turn > 0) || (!onLeft && turn < 0))
                    break;
                // The two chains list their points in opposite senses, so the swap depends on the
                // side. Without reverseCapWinding the triangles come out clockwise in x and y.
                emit(stack[stack.size() - 2], stack[stack.size() - 1], v, onLeft == reverseCapWinding);
                stack.pop_back();
            }
            stack.push_back(v);
        }
        points[size_t(v)].anchor = chain;
        if (points[size_t(v)].type == ConvexPeak)
            return true;
        if (onLeft)
            l = points[size_t(v)].prev;
        else
            r = points[size_t(v)].next;
    }
}

} // namespace

// Starts once per convex valley, the lowest point of a monotone piece. After a failure, the
// triangles already made stay in capFaces.
bool getBaseTriangulation(CutPoints& points, Faces& capFaces, bool reverseCapWinding)
{
    for (int b = int(points.size()) - 1; b >= 0; --b)
        if (points[size_t(b)].type == ConvexValley && !triangulateMonotonePiece(points, b, capFaces, reverseCapWinding))
            return false;
    return true;
}

} // namespace Meshing
