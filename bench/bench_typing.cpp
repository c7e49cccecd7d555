// Typing pace: a 72-character accented sentence typed by the XTest injector
// into a real window under Xvfb, timed from the call until the window holds
// the whole sentence exactly (the window's own answer is part of it).
//   cold  the keyboard mapping holds no bindings of ours yet (the first text
//         after a pause): the accented characters are bound first
//   warm  texts follow one another: the bindings of the last text are reused
// Each runs into the project's test window (Xlib) and a GTK 3 text field.
//   exact  share of the iterations in which the window got the text exactly
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/text.h"
#include "injection/injector.h"
#include "support/scoped_env.h"
#include "support/test_data.h"
#include "support/test_window.h"
#include "support/xvfb_display.h"

namespace {

using namespace std::chrono_literals;
using velquarin::test::TestWindow;

const std::string kSentence = "Olá, ação rápida: é possível ditar frases longas com acentuação já, né?!";

void typeSentence(benchmark::State& state, TestWindow::Kind kind, bool warm) {
  velquarin::test::TempDir runtime;
  velquarin::test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  velquarin::test::XvfbDisplay display;
  TestWindow window(display.name(), kind);
  // Cold: the bindings go back 50 ms after each text, and each iteration
  // starts after that.
  auto injector = velquarin::injection::makeXTestInjector(
      {.displayName = display.name(), .mappingSettle = 100ms, .restoreDelay = warm ? 10s : 50ms});
  if (warm) {
    injector->typeText(kSentence);
    window.text();
  }
  std::int64_t exact = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    window.clear();
    if (!warm) std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    injector->typeText(kSentence);
    std::string received;
    for (int attempt = 0; attempt < 200 && received.size() < kSentence.size(); ++attempt) received = window.text();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    exact += received == kSentence ? 1 : 0;
    ++runs;
  }
  state.counters["chars"] = static_cast<double>(velquarin::core::codePointCount(kSentence));
  state.counters["exact"] = runs > 0 ? static_cast<double>(exact) / static_cast<double>(runs) : 0.0;
}

void BM_TypeSentenceColdXlib(benchmark::State& state) { typeSentence(state, TestWindow::Kind::xlib, false); }
void BM_TypeSentenceWarmXlib(benchmark::State& state) { typeSentence(state, TestWindow::Kind::xlib, true); }
void BM_TypeSentenceColdGtk(benchmark::State& state) { typeSentence(state, TestWindow::Kind::gtk, false); }
void BM_TypeSentenceWarmGtk(benchmark::State& state) { typeSentence(state, TestWindow::Kind::gtk, true); }

BENCHMARK(BM_TypeSentenceColdXlib)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TypeSentenceWarmXlib)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TypeSentenceColdGtk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TypeSentenceWarmGtk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
