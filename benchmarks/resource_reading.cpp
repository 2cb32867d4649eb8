// Reading one enciphered, compressed resource of the size of a large network (16 MB) from a warm file cache.

#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include "test_support/Files.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace {

/// Network weights: small normally distributed floats, which compress poorly.
std::string weightLikeBytes(size_t size)
{
    // The fixed seed gives the same bytes on every run, so the compressor always meets the same
    // data.
    std::mt19937 random(1);
    std::normal_distribution<float> weight(0.0f, 0.05f);
    std::string bytes(size, '\0');
    // Writes whole floats only. With a size of 10, floats go to bytes 0 and 4, and bytes 8 and 9
    // stay zero.
    for (size_t i = 0; i + sizeof(float) <= size; i += sizeof(float)) {
        const float value = weight(random);
        std::memcpy(bytes.data() + i, &value, sizeof value);
    }
    return bytes;
}

void readEncipheredResource(benchmark::State& state)
{
    const test_support::TemporaryDirectory folder;
    // 16 << 20 is 16,777,216 bytes, or 4,194,304 floats.
    const std::string bytes = weightLikeBytes(16 << 20);
    test_support::writeFile(folder / "source", bytes);
    vendrill::ResourceManagerFilesystem manager(
        folder / "resources",
        std::make_unique<vendrill::ResourcePolicyEncrypted>(true, std::make_unique<vendrill::ResourceEncryptor>()));
    // Stored once before the loop; the passes below only fetch it and unpack it into a new string.
    manager.putResource("networks/head.bin", folder / "source");

    for (auto _ : state) {
        const std::string read = manager.getResource("networks/head.bin")->extractData();
        benchmark::DoNotOptimize(read.data());
    }
    // Counts the plain bytes handed back, not the size of the stored form, so the rate is that of
    // usable data.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void storeEncipheredResource(benchmark::State& state)
{
    const test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "source", weightLikeBytes(16 << 20));
    vendrill::ResourceManagerFilesystem manager(
        folder / "resources",
        std::make_unique<vendrill::ResourcePolicyEncrypted>(true, std::make_unique<vendrill::ResourceEncryptor>()));
    // Each pass stores under the same name, so from the second one on the resource already exists.
    for (auto _ : state)
        manager.putResource("networks/head.bin", folder / "source");
    // The iteration count is 64 bits wide, which makes the product so too: 1,000 passes give about
    // 16.8 billion, more than an `int` holds.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (16 << 20)));
}

} // namespace

BENCHMARK(readEncipheredResource)->Unit(benchmark::kMillisecond);
BENCHMARK(storeEncipheredResource)->Unit(benchmark::kMillisecond);
