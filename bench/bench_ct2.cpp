// The same phrase (5 s of jfk.wav) through both local engines, on random
// weights of ggml-small.bin's shape with 128 mel bands: the ggml file (f16)
// and CTranslate2 folders made from it (float16 and int8). Reports the whole
// transcription, and, at the same full window of 1500 encoder positions, the
// encoder time and the time per decoder step of both paths with greedy
// search, so the two runtimes' readers can be compared on equal work.
// BM_Ct2Load times the load of a folder as the engine's init does it.
//
//   build/release/bench/bench_ct2 --benchmark_filter=...
#include "stt/ct2_stt.h"
#include "stt/whisper_cpp_stt.h"
#include "support/synthetic_ct2_model.h"
#include "support/synthetic_whisper_model.h"
#include "support/test_data.h"
#include "support/wav_reader.h"
#include "ct2/whisper.h"
#include "ct2/search.h"
#include "ct2/whisper_model.h"
#include "whisper/whisper.h"
#include "whisper/whisper_full.h"
#include "whisper/whisper_network.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

namespace {

namespace stt = velquarin::stt;
namespace test = velquarin::test;
namespace ct2 = velquarin::ct2;

constexpr int kThreads = 4;

struct BenchModels {
  std::filesystem::path dir;
  std::filesystem::path ggml;
  std::vector<float> audio;

  BenchModels() {
    dir = std::filesystem::temp_directory_path() / ("velquarin-bench-ct2-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ggml = dir / "ggml-small.bin";
    test::SyntheticWhisperOptions options;
    options.header = test::testDataDir() / "header-ggml-small.bin";
    options.ftype = 1;
    options.nMels = 128;
    test::writeSyntheticWhisperModel(ggml, options);
    for (auto [name, weights] : {std::pair{"float16", test::Ct2Weights::float16}, std::pair{"int8", test::Ct2Weights::int8}}) {
      test::SyntheticCt2Options ct2Options;
      ct2Options.ggmlModel = ggml;
      ct2Options.weights = weights;
      test::writeSyntheticCt2Directory(dir / name, ct2Options);
    }
    audio = test::readWav(test::testDataDir() / "jfk.wav").samples;
    audio.resize(5 * 16000);
  }
  ~BenchModels() { std::filesystem::remove_all(dir); }
};

BenchModels& models() {
  static BenchModels instance;
  return instance;
}

double peakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::filesystem::path ct2Folder(int64_t int8) { return models().dir / (int8 ? "int8" : "float16"); }

// One field of /proc/self/smaps_rollup ("Rss", "AnonHugePages"), in MiB.
double rollupMb(const std::string& field) {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string name;
  double kb = 0;
  while (in >> name) {
    if (name == field + ":" && in >> kb) return kb / 1024.0;
    in.ignore(1 << 10, '\n');
  }
  return 0.0;
}

// The model of one folder (range: 1 float16, 2 int8) loaded as the engine's
// init loads it, from a file in the page cache, then dropped; the time is the
// load alone. Reports the weights the model holds, the memory the process
// holds while it is loaded and how much of it sits in large pages right after
// the load.
void BM_Ct2Load(benchmark::State& state) {
  const std::filesystem::path folder = ct2Folder(state.range(0) == 2);
  double weightsMb = 0, rssMb = 0, hugeMb = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ct2::Whisper model(folder.string(), ct2::Device::CPU, ct2::ComputeType::FLOAT32, {0}, false, {});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    rssMb += rollupMb("Rss");
    hugeMb += rollupMb("AnonHugePages");
  }
  const auto n = static_cast<double>(state.iterations());
  std::string error;
  const auto loaded = velquarin::whisper::loadCt2WhisperModel(folder, error);
  if (loaded) weightsMb = static_cast<double>(loaded->weights.bytes()) / 1e6;
  state.counters["weights_mb"] = weightsMb;
  state.counters["rss_loaded_mb"] = rssMb / n;
  state.counters["huge_loaded_mb"] = hugeMb / n;
  state.counters["peak_rss_mb"] = peakRssMb();
  state.SetLabel(state.range(0) == 2 ? "ctranslate2 int8" : "ctranslate2 float16");
}

// The whole transcribe call of each engine with its own settings.
void BM_EngineTranscribe(benchmark::State& state) {
  BenchModels& m = models();
  std::unique_ptr<stt::IStt> engine;
  stt::EngineSetup setup;
  setup.options.language = "en";
  setup.gpuMode = 2;
  if (state.range(0) == 0) {
    engine = stt::makeWhisperCppStt();
    setup.modelPath = m.ggml;
    state.SetLabel("whisper.cpp f16");
  } else {
    engine = stt::makeCt2Stt();
    setup.modelPath = ct2Folder(state.range(0) == 2);
    state.SetLabel(state.range(0) == 2 ? "ctranslate2 int8" : "ctranslate2 float16");
  }
  engine->init(setup);
  for (auto _ : state) benchmark::DoNotOptimize(engine->transcribe(m.audio.data(), m.audio.size()));
  state.counters["peak_rss_mb"] = peakRssMb();
}

// The ggml path at the full window, greedy, without the temperature fallback.
void BM_GgmlFullWindow(benchmark::State& state) {
  BenchModels& m = models();
  whisper_context* ctx = whisper_init_from_file_with_params(m.ggml.c_str(), whisper_context_default_params());
  if (ctx == nullptr) throw std::runtime_error("the bench ggml model did not load");
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.audio_ctx = 1500;
  p.temperature_inc = 0.0f;
  p.no_timestamps = true;
  p.single_segment = true;
  p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.language = "en";
  p.n_threads = kThreads;
  double encodeMs = 0, decodeMs = 0;
  long steps = 0;
  for (auto _ : state) {
    whisper_full(ctx, p, m.audio.data(), static_cast<int>(m.audio.size()));
    encodeMs += ctx->recognizer.encodeMs;
    decodeMs += ctx->recognizer.decodeMs;
    steps += ctx->recognizer.decodeSteps;
  }
  state.counters["encoder_ms"] = encodeMs / static_cast<double>(state.iterations());
  state.counters["ms_per_step"] = steps > 0 ? decodeMs / static_cast<double>(steps) : 0.0;
  state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
  whisper_free(ctx);
}

// The face on the same 3000 frames: greedy (range 1 = 1) or the engine's beam of 5.
void BM_Ct2FullWindow(benchmark::State& state) {
  BenchModels& m = models();
  ct2::ReplicaPoolConfig pool;
  pool.num_threads_per_replica = kThreads;
  ct2::Whisper model(ct2Folder(state.range(0)).string(), ct2::Device::CPU, ct2::ComputeType::FLOAT32, {0}, false,
                     pool);
  stt::MelSpectrogram mel;
  mel.initialize();
  const ct2::StorageView features({1, 128, 3000}, stt::ct2Window(mel.compute(m.audio.data(), m.audio.size()), 128));
  ct2::WhisperOptions options = stt::ct2TranscribeOptions();
  options.beam_size = static_cast<size_t>(state.range(1));
  state.SetLabel(std::string(state.range(0) ? "int8" : "float16") + " beam " + std::to_string(state.range(1)));
  double encodeMs = 0, decodeMs = 0, networkMs = 0;
  long steps = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.generate(features, {stt::ct2Prompt("en")}, options)[0].get());
    const ct2::GenerationTiming timing = model.last_timing();
    encodeMs += timing.encodeMs;
    decodeMs += timing.decodeMs;
    networkMs += timing.networkMs;
    steps += timing.decodeSteps;
  }
  state.counters["encoder_ms"] = encodeMs / static_cast<double>(state.iterations());
  state.counters["ms_per_step"] = steps > 0 ? decodeMs / static_cast<double>(steps) : 0.0;
  state.counters["network_ms_per_step"] = steps > 0 ? networkMs / static_cast<double>(steps) : 0.0;
  state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
  state.counters["peak_rss_mb"] = peakRssMb();
}

// The network alone on the weights of the ggml file and of one CTranslate2
// folder (range: 1 float16, 2 int8), interleaved so that both meet the same
// machine: encoder passes over the full window in turns, then the same 200
// tokens decoded one step at a time, a step of one and a step of the other in
// turns, without any search. Reports both sides' mean and 10th-percentile
// times, and the weight bytes each holds against the folder's model.bin.
struct LoadedNetwork {
  std::unique_ptr<velquarin::whisper::WhisperModel> ggml;
  std::unique_ptr<velquarin::whisper::Ct2WhisperModel> ct2;
  const velquarin::whisper::WhisperModel* network = nullptr;
  double weightsMb = 0.0;  // the weight bytes held: the file's copy, or the folder's converted weights

  explicit LoadedNetwork(int64_t kind) {
    std::string error;
    if (kind == 0) {
      ggml = velquarin::whisper::loadWhisperModel(models().ggml, error);
      network = ggml.get();
      if (ggml) weightsMb = static_cast<double>(std::filesystem::file_size(models().ggml)) / 1e6;
    } else {
      ct2 = velquarin::whisper::loadCt2WhisperModel(ct2Folder(kind == 2), error);
      if (ct2) network = &ct2->network;
      if (ct2) weightsMb = static_cast<double>(ct2->weights.bytes()) / 1e6;
    }
    if (network == nullptr) throw std::runtime_error("the bench model did not load: " + error);
  }
};

velquarin::whisper::LogMel fullWindowMel() {
  stt::MelSpectrogram mel;
  mel.initialize();
  velquarin::whisper::LogMel out;
  out.nMel = 128;
  out.nLen = out.nLenOrg = 3000;
  out.data = stt::ct2Window(mel.compute(models().audio.data(), models().audio.size()), 128);
  return out;
}

double millisecondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void reportSide(benchmark::State& state, const std::string& side, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double sum = 0.0;
  for (double t : times) sum += t;
  state.counters[side + "_mean_ms"] = times.empty() ? 0.0 : sum / static_cast<double>(times.size());
  state.counters[side + "_p10_ms"] = times.empty() ? 0.0 : times[times.size() / 10];
}

void BM_EncoderAB(benchmark::State& state) {
  namespace w = velquarin::whisper;
  const LoadedNetwork ggml(0), ct2(state.range(0));
  const w::LogMel mel = fullWindowMel();
  w::ThreadPool pool(kThreads);
  w::WhisperNetwork ggmlNetwork(*ggml.network), ct2Network(*ct2.network);
  std::vector<double> ggmlMs, ct2Ms;
  for (auto _ : state) {
    w::EncoderOutput encoded;
    auto ggmlPass = [&] { ggmlNetwork.encode(mel, 0, 1500, pool, nullptr, encoded); };
    auto ct2Pass = [&] { ct2Network.encode(mel, 0, 1500, pool, nullptr, encoded); };
    const bool ggmlFirst = ggmlMs.size() % 2 == 0;
    if (ggmlFirst) ggmlMs.push_back(millisecondsOf(ggmlPass));
    ct2Ms.push_back(millisecondsOf(ct2Pass));
    if (!ggmlFirst) ggmlMs.push_back(millisecondsOf(ggmlPass));
  }
  reportSide(state, "ggml", ggmlMs);
  reportSide(state, "ct2", ct2Ms);
  state.SetLabel(state.range(0) == 2 ? "ggml f16 / ctranslate2 int8" : "ggml f16 / ctranslate2 float16");
}

void BM_DecoderStepAB(benchmark::State& state) {
  namespace w = velquarin::whisper;
  const LoadedNetwork ggml(0), ct2(state.range(0));
  const w::LogMel mel = fullWindowMel();
  w::ThreadPool pool(kThreads);
  w::WhisperNetwork ggmlNetwork(*ggml.network), ct2Network(*ct2.network);
  w::EncoderOutput ggmlEncoded, ct2Encoded;
  ggmlNetwork.encode(mel, 0, 1500, pool, nullptr, ggmlEncoded);
  ct2Network.encode(mel, 0, 1500, pool, nullptr, ct2Encoded);
  constexpr int kSteps = 200;
  const std::vector<int32_t> prompt = {50258, 50259, 50359};  // sot, en, transcribe; then notimestamps
  std::vector<float> logits;
  w::KvCache ggmlCache, ct2Cache;
  std::vector<double> ggmlMs, ct2Ms;
  for (auto _ : state) {
    for (auto [network, cache] : {std::pair{&ggmlNetwork, &ggmlCache}, std::pair{&ct2Network, &ct2Cache}}) {
      cache->reset(ggml.network->hparams);
      std::vector<w::DecodeRow> rows;
      for (size_t i = 0; i < prompt.size(); ++i) rows.push_back({prompt[i], static_cast<int32_t>(i), cache, false});
      network->decode(rows, network == &ggmlNetwork ? ggmlEncoded : ct2Encoded, pool, logits);
    }
    int32_t token = 50363;
    for (int i = 0; i < kSteps; ++i) {
      const int32_t position = static_cast<int32_t>(prompt.size()) + i;
      // Each side goes first every other step, so neither always follows the other.
      auto ggmlStep = [&] { ggmlNetwork.decode({{token, position, &ggmlCache, true}}, ggmlEncoded, pool, logits); };
      auto ct2Step = [&] { ct2Network.decode({{token, position, &ct2Cache, true}}, ct2Encoded, pool, logits); };
      if (i % 2 == 0) ggmlMs.push_back(millisecondsOf(ggmlStep));
      ct2Ms.push_back(millisecondsOf(ct2Step));
      if (i % 2 == 1) ggmlMs.push_back(millisecondsOf(ggmlStep));
      token = 220 + (i * 37) % 1000;
    }
  }
  reportSide(state, "ggml", ggmlMs);
  reportSide(state, "ct2", ct2Ms);
  state.counters["ggml_weights_mb"] = ggml.weightsMb;
  state.counters["ct2_weights_mb"] = ct2.weightsMb;
  state.counters["ct2_folder_mb"] = static_cast<double>(std::filesystem::file_size(ct2Folder(state.range(0) == 2) / "model.bin")) / 1e6;
  state.SetLabel(state.range(0) == 2 ? "ggml f16 / ctranslate2 int8" : "ggml f16 / ctranslate2 float16");
}

// The search's own work per step (processors, log-probabilities, choosing
// the candidates) on fixed random logits: what the face adds to each decoder
// step of the network. Range: the beam width.
void BM_SearchStep(benchmark::State& state) {
  namespace w = velquarin::whisper;
  constexpr int32_t kVocab = 51865;
  constexpr int kSteps = 224;
  const size_t beam = static_cast<size_t>(state.range(0));
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::vector<float> table(beam * kVocab);
  for (float& v : table) v = normal(random);
  w::Ct2SearchSettings settings;
  settings.beamSize = static_cast<int>(beam);
  settings.maxNewTokens = kSteps;
  settings.eot = 50257;
  for (int32_t id = 50358; id < 50364; ++id) settings.suppressEveryStep.push_back(id);
  settings.suppressFirstStep = {220, 50257};
  long steps = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto hypotheses = w::runCt2Search(settings, kVocab, 50363,
                                            [&](const std::vector<int>& parents, const std::vector<int32_t>&,
                                                std::vector<float>& logits) {
                                              logits.assign(table.begin(), table.begin() + parents.size() * kVocab);
                                              // Ends never come: every step runs to the limit.
                                              for (size_t r = 0; r < parents.size(); ++r) logits[r * kVocab + 50257] = -30.0f;
                                              ++steps;
                                            });
    benchmark::DoNotOptimize(hypotheses.data());
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.counters["us_per_step"] = us / static_cast<double>(steps);
}

}  // namespace

BENCHMARK(BM_SearchStep)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderAB)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_DecoderStepAB)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Ct2Load)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_EngineTranscribe)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GgmlFullWindow)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Ct2FullWindow)->Args({0, 1})->Args({1, 1})->Args({0, 5})->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
