// The same phrase (5 s of jfk.wav) through both local engines, on random
// weights of ggml-small.bin's shape with 128 mel bands: the ggml file (f16)
// and CTranslate2 folders made from it (float16 and int8). Reports the whole
// transcription, and, at the same full window of 1500 encoder positions, the
// encoder time and the time per decoder step of both paths with greedy
// search, so the two runtimes' readers can be compared on equal work.
// BM_Ct2Load times the load of a folder as the engine's init does it, and
// the memory the load peaks at; BM_DecoderStepFloat16VsInt8 puts the decoder
// steps of the float16 and the int8 folder side by side at 4 and 8 threads.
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

// The CTranslate2 folders by kind (1 float16, 2 int8, 3 float32, 4
// int8_float16), each written from the ggml file the first time it is asked for.
const char* folderName(int64_t kind) {
  switch (kind) {
    case 2: return "int8";
    case 3: return "float32";
    case 4: return "int8_float16";
    default: return "float16";
  }
}

std::filesystem::path ct2FolderOfKind(int64_t kind) {
  const std::filesystem::path folder = models().dir / folderName(kind);
  if (!std::filesystem::exists(folder / "model.bin")) {
    test::SyntheticCt2Options options;
    options.ggmlModel = models().ggml;
    options.weights = kind == 2   ? test::Ct2Weights::int8
                      : kind == 3 ? test::Ct2Weights::float32
                      : kind == 4 ? test::Ct2Weights::int8Float16
                                  : test::Ct2Weights::float16;
    test::writeSyntheticCt2Directory(folder, options);
  }
  return folder;
}

std::filesystem::path ct2Folder(int64_t int8) { return ct2FolderOfKind(int8 ? 2 : 1); }

// One field of /proc/self/status ("VmRSS", "VmHWM"), in MB.
double statusMb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0 / 1e6;
  }
  return 0.0;
}

// Starts the process's resident high-water mark afresh (VmHWM), so that the
// peak of one piece of work can be read after it.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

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

// The model of one folder (range: 1 float16, 2 int8, 3 float32, 4
// int8_float16) loaded as the engine's init loads it, from a file in the page
// cache, then dropped; the time is the load alone. Reports the weights the
// model holds, the peak the load added to the process's resident memory (and
// that over the weights), the memory held while it is loaded, how much of it
// sits in large pages right after the load, and, for the time, how long
// reading model.bin alone into memory takes.
void BM_Ct2Load(benchmark::State& state) {
  const std::filesystem::path folder = ct2FolderOfKind(state.range(0));
  double weightsMb = 0, rssMb = 0, hugeMb = 0, peakMb = 0, readMs = 0;
  {
    std::string error;
    const auto loaded = velquarin::whisper::loadCt2WhisperModel(folder, error);
    if (!loaded) throw std::runtime_error("the bench folder did not load: " + error);
    weightsMb = static_cast<double>(loaded->weights.bytes()) / 1e6;
  }
  for (auto _ : state) {
    {
      // The file read whole, in large pieces, into memory already touched.
      std::ifstream in(folder / "model.bin", std::ios::binary);
      const size_t size = std::filesystem::file_size(folder / "model.bin");
      std::vector<char> bytes(size);
      const auto start = std::chrono::steady_clock::now();
      in.read(bytes.data(), static_cast<std::streamsize>(size));
      readMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    const double before = statusMb("VmRSS");
    resetPeakRss();
    const auto start = std::chrono::steady_clock::now();
    ct2::Whisper model(folder.string(), ct2::Device::CPU, ct2::ComputeType::FLOAT32, {0}, false, {});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peakMb += statusMb("VmHWM") - before;
    rssMb += rollupMb("Rss");
    hugeMb += rollupMb("AnonHugePages");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["weights_mb"] = weightsMb;
  state.counters["model_bin_mb"] = static_cast<double>(std::filesystem::file_size(folder / "model.bin")) / 1e6;
  state.counters["load_peak_mb"] = peakMb / n;
  state.counters["load_peak_per_weight"] = weightsMb > 0 ? peakMb / n / weightsMb : 0.0;
  state.counters["file_read_ms"] = readMs / n;
  state.counters["rss_loaded_mb"] = rssMb / n;
  state.counters["huge_loaded_mb"] = hugeMb / n;
  state.SetLabel(std::string("ctranslate2 ") + folderName(state.range(0)));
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
  ct2::Whisper model(ct2Folder(state.range(0)).string(), ct2::Device::CPU, ct2::ComputeType::FLOAT32, {0}, false, pool);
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
      ct2 = velquarin::whisper::loadCt2WhisperModel(ct2FolderOfKind(kind), error);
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
  velquarin::compute::ThreadPool pool(kThreads);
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

// 200 decoder steps of network `kindA` and `kindB` (0 the ggml file, else a
// folder kind) interleaved on one pool of `threads`.
void decoderStepAB(benchmark::State& state, int64_t kindA, int64_t kindB, int threads) {
  namespace w = velquarin::whisper;
  const LoadedNetwork a(kindA), b(kindB);
  const w::LogMel mel = fullWindowMel();
  velquarin::compute::ThreadPool pool(threads);
  w::WhisperNetwork aNetwork(*a.network), bNetwork(*b.network);
  w::EncoderOutput aEncoded, bEncoded;
  aNetwork.encode(mel, 0, 1500, pool, nullptr, aEncoded);
  bNetwork.encode(mel, 0, 1500, pool, nullptr, bEncoded);
  constexpr int kSteps = 200;
  const std::vector<int32_t> prompt = {50258, 50259, 50359};  // sot, en, transcribe; then notimestamps
  std::vector<float> logits;
  w::KvCache aCache, bCache;
  std::vector<double> aMs, bMs;
  for (auto _ : state) {
    for (auto [network, cache] : {std::pair{&aNetwork, &aCache}, std::pair{&bNetwork, &bCache}}) {
      cache->reset(a.network->hparams);
      std::vector<w::DecodeRow> rows;
      for (size_t i = 0; i < prompt.size(); ++i) rows.push_back({prompt[i], static_cast<int32_t>(i), cache, false});
      network->decode(rows, network == &aNetwork ? aEncoded : bEncoded, pool, logits);
    }
    int32_t token = 50363;
    for (int i = 0; i < kSteps; ++i) {
      const int32_t position = static_cast<int32_t>(prompt.size()) + i;
      // Each side goes first every other step, so neither always follows the other.
      auto aStep = [&] { aNetwork.decode({{token, position, &aCache, true}}, aEncoded, pool, logits); };
      auto bStep = [&] { bNetwork.decode({{token, position, &bCache, true}}, bEncoded, pool, logits); };
      if (i % 2 == 0) aMs.push_back(millisecondsOf(aStep));
      bMs.push_back(millisecondsOf(bStep));
      if (i % 2 == 1) aMs.push_back(millisecondsOf(aStep));
      token = 220 + (i * 37) % 1000;
    }
  }
  const std::string aName = kindA == 0 ? "ggml" : folderName(kindA), bName = kindA == 0 ? "ct2" : folderName(kindB);
  reportSide(state, aName, aMs);
  reportSide(state, bName, bMs);
  state.counters[aName + "_weights_mb"] = a.weightsMb;
  state.counters[bName + "_weights_mb"] = b.weightsMb;
  state.counters[bName + "_folder_mb"] =
      static_cast<double>(std::filesystem::file_size(ct2FolderOfKind(kindB) / "model.bin")) / 1e6;
  state.SetLabel((kindA == 0 ? std::string("ggml f16") : std::string("ctranslate2 ") + folderName(kindA)) +
                 " / ctranslate2 " + folderName(kindB) + ", " + std::to_string(threads) + " threads");
}

void BM_DecoderStepAB(benchmark::State& state) { decoderStepAB(state, 0, state.range(0), kThreads); }

// A float16 folder against the int8 folder of the same model (range: the
// pool's threads).
void BM_DecoderStepFloat16VsInt8(benchmark::State& state) {
  decoderStepAB(state, 1, 2, static_cast<int>(state.range(0)));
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
    const auto hypotheses =
        w::runCt2Search(settings, kVocab, 50363,
                        [&](const std::vector<int>& parents, const std::vector<int32_t>&, std::vector<float>& logits) {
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
BENCHMARK(BM_DecoderStepFloat16VsInt8)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Ct2Load)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_EngineTranscribe)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GgmlFullWindow)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Ct2FullWindow)->Args({0, 1})->Args({1, 1})->Args({0, 5})->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
