#pragma once
// Values for tests and benchmarks that are the same on every run. Header only.

#include <cstddef>
#include <random>
#include <vector>

namespace test_support {

/// `n` values drawn evenly from [-1, 1) by a generator seeded with `seed`.
template <typename Value = float>
std::vector<Value> randomValues(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<Value> value(-1, 1);
    std::vector<Value> values(n);
    for (Value& v : values)
        v = value(random);
    return values;
}

} // namespace test_support
