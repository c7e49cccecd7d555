// One thread's share of an encoder product (small's shape: 300 positions,
// a 128-row tile of weights, 768 or 3072 inputs), two ways:
// - BM_WeightGemm: multiplyWeightRows (packed activations, weights widened
//   into the kernel's panels);
// - BM_WidenThenBlas: the tile widened to f32 rows, then one single-threaded
//   BLAS call, as the encoder did before.
// Arguments: stored type (ggml number), inputs, form (2 AVX-512, 1 AVX2,
// 0 portable; BLAS ignores it). Counter GFLOPS = 2 m n k per second.
#include "compute/kernels.h"
#include "compute/tensor_types.h"
#include "compute/weight_gemm.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using velquarin::compute::TensorType;

constexpr std::int64_t kPositions = 300, kTileRows = 128;

struct Tile {
  TensorType type;
  std::int64_t k;
  std::size_t rowBytes;
  std::vector<std::uint8_t> weights;
  std::vector<float> activations;
};

Tile makeTile(int typeId, std::int64_t k) {
  Tile t{*velquarin::compute::tensorTypeFromId(typeId), k, 0, {}, {}};
  t.rowBytes = *velquarin::compute::rowBytes(t.type, k);
  std::mt19937 random(3);
  std::uniform_int_distribution<int> byte(0, 255);
  t.weights.resize(kTileRows * t.rowBytes);
  for (auto& b : t.weights) b = static_cast<std::uint8_t>(byte(random));
  // Finite f16 values and scales: clear each half's top exponent bit.
  const std::size_t step = t.type == TensorType::F16 ? 2 : velquarin::compute::blockBytes(t.type);
  if (t.type != TensorType::F32) {
    for (std::size_t i = 0; i < t.weights.size(); i += step) t.weights[i + 1] &= 0x3b;
  }
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  t.activations.resize(kPositions * k);
  for (auto& v : t.activations) v = value(random);
  return t;
}

void setGflops(benchmark::State& state, std::int64_t k) {
  state.counters["GFLOPS"] = benchmark::Counter(
      2.0 * kPositions * kTileRows * k * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WeightGemm(benchmark::State& state) {
  const Tile t = makeTile(static_cast<int>(state.range(0)), state.range(1));
  velquarin::compute::setVectorKernelsEnabled(state.range(2) > 0);
  velquarin::compute::setAvx512KernelsEnabled(state.range(2) > 1);
  velquarin::compute::PackedActivations packed;
  packed.reset(kPositions, t.k);
  packed.pack(t.activations.data(), t.k, 0, packed.blocks());
  std::vector<float> c(kPositions * kTileRows);
  velquarin::compute::WeightProductOptions options;
  for (auto _ : state) {
    velquarin::compute::multiplyWeightRows(packed, t.type, t.weights.data(), t.rowBytes, kTileRows, options, c.data(),
                                           kTileRows);
    benchmark::DoNotOptimize(c.data());
  }
  velquarin::compute::setVectorKernelsEnabled(true);
  velquarin::compute::setAvx512KernelsEnabled(true);
  setGflops(state, t.k);
}

void BM_WidenThenBlas(benchmark::State& state) {
  const Tile t = makeTile(static_cast<int>(state.range(0)), state.range(1));
  velquarin::compute::setBlasThreads(1);
  std::vector<float> widened(kTileRows * t.k), c(kPositions * kTileRows);
  for (auto _ : state) {
    velquarin::compute::widenRows(t.type, t.weights.data(), t.rowBytes, kTileRows, t.k, widened.data());
    velquarin::compute::sgemm(false, true, kPositions, kTileRows, static_cast<int>(t.k), 1.0f, t.activations.data(),
                              static_cast<int>(t.k), widened.data(), static_cast<int>(t.k), 0.0f, c.data(), kTileRows);
    benchmark::DoNotOptimize(c.data());
  }
  setGflops(state, t.k);
}

}  // namespace

BENCHMARK(BM_WeightGemm)
    ->ArgNames({"type", "k", "form"})
    ->ArgsProduct({{1, 8, 7}, {768, 3072}, {2}})
    ->Args({1, 768, 1})
    ->Args({1, 768, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WidenThenBlas)
    ->ArgNames({"type", "k"})
    ->ArgsProduct({{1, 8, 7}, {768, 3072}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
