#include "core/settings_file.h"
#include "core/settings_file_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/key_protection.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_data.h"

namespace velquarin::core {
namespace {

namespace fs = std::filesystem;
using stt::EngineKind;
using stt::EngineOptions;

using test::readAll;

using test::writeText;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Field by field, so a failure names the field that changed.
void expectSameEngine(const EngineOptions& a, const EngineOptions& b, bool local) {
  EXPECT_EQ(a.model, b.model);
  EXPECT_EQ(a.language, b.language);
  EXPECT_EQ(a.prompt, b.prompt);
  if (local) {
    EXPECT_EQ(a.gpuMode, b.gpuMode);
    return;  // a local block holds no key and no toggles
  }
  EXPECT_EQ(a.apiKey, b.apiKey);
  EXPECT_EQ(a.endpoint, b.endpoint);
  EXPECT_EQ(a.temperature, b.temperature);
  EXPECT_EQ(a.live, b.live);
  EXPECT_EQ(a.punctuate, b.punctuate);
  EXPECT_EQ(a.smartFormat, b.smartFormat);
  EXPECT_EQ(a.numerals, b.numerals);
  EXPECT_EQ(a.profanityFilter, b.profanityFilter);
  EXPECT_EQ(a.fillerWords, b.fillerWords);
  EXPECT_EQ(a.formatText, b.formatText);
  EXPECT_EQ(a.useEnhanced, b.useEnhanced);
  EXPECT_EQ(a.dictation, b.dictation);
  EXPECT_EQ(a.measurements, b.measurements);
  EXPECT_EQ(a.redactPii, b.redactPii);
  EXPECT_EQ(a.spokenPunctuation, b.spokenPunctuation);
  EXPECT_EQ(a.spokenEmojis, b.spokenEmojis);
}

void expectSameSettings(const Settings& a, const Settings& b) {
  EXPECT_EQ(a.microphone, b.microphone);
  EXPECT_EQ(a.engine, b.engine);
  EXPECT_EQ(a.textOutput.typedPrefix, b.textOutput.typedPrefix);
  EXPECT_EQ(a.textOutput.typedSuffix, b.textOutput.typedSuffix);
  EXPECT_EQ(a.textOutput.typedCase, b.textOutput.typedCase);
  EXPECT_EQ(a.textOutput.typedRemove, b.textOutput.typedRemove);
  EXPECT_EQ(a.rewrite.enabled, b.rewrite.enabled);
  EXPECT_EQ(a.rewrite.apiKey, b.rewrite.apiKey);
  EXPECT_EQ(a.rewrite.model, b.rewrite.model);
  EXPECT_EQ(a.rewrite.instruction, b.rewrite.instruction);
  EXPECT_EQ(a.rewrite.sendAppName, b.rewrite.sendAppName);
  EXPECT_EQ(a.logs.folder, b.logs.folder);
  for (std::size_t i = 0; i < kLogKindCount; ++i) {
    EXPECT_EQ(a.logs.keepFor[i], b.logs.keepFor[i]) << logKindId(static_cast<LogKind>(i));
  }
  EXPECT_EQ(a.vad.speechThreshold, b.vad.speechThreshold);
  EXPECT_EQ(a.vad.preRollMs, b.vad.preRollMs);
  EXPECT_EQ(a.vad.silenceMs, b.vad.silenceMs);
  EXPECT_EQ(a.vad.minSpeechMs, b.vad.minSpeechMs);
  EXPECT_EQ(a.vad.maxSpanMs, b.vad.maxSpanMs);
  EXPECT_EQ(a.phrasing.perSpan, b.phrasing.perSpan);
  EXPECT_EQ(a.phrasing.cutSilenceMs, b.phrasing.cutSilenceMs);
  EXPECT_EQ(a.phrasing.maxPhraseMs, b.phrasing.maxPhraseMs);
  EXPECT_EQ(a.phrasing.maxSpans, b.phrasing.maxSpans);
  EXPECT_EQ(a.phrasing.liveEndpointingMs, b.phrasing.liveEndpointingMs);
  EXPECT_EQ(a.addIndex, b.addIndex);
  for (std::size_t i = 0; i < stt::kEngineCount; ++i) {
    const auto kind = static_cast<EngineKind>(i);
    SCOPED_TRACE(stt::engineId(kind));
    expectSameEngine(a.engines[kind], b.engines[kind], stt::isLocalEngine(kind));
  }
}

// A record with every written field away from its default, holding the
// characters the format finds hard: "#", quotes, lone and edge blanks, non-ASCII.
Settings everyFieldChanged() {
  Settings s;
  s.microphone = "alsa_input.usb-Blue_Yeti #2 — Mikrofon";
  s.engine = "deepgram";
  s.textOutput = {" ", "\" end\"", "upper", "a\"b#,"};
  s.rewrite = {true, "sk-or-v1-0123456789abcdef", "google/gemini-3-flash",
               "Fix C# and .NET terms; keep \"quotes\" as they are", true};
  s.logs.folder = "/srv/Prötokolle #1 ";
  s.logs.keepFor = {{"1d", "7d", "1m", "1d", "7d"}};
  s.vad = {0.35f, 100, 300, 32, 20000};
  s.phrasing = {true, 500, 10000, 5, 250};
  s.addIndex = true;
  const char* prompts[] = {
      "C# and F#", " ",      "\"Velquarin\" and \"ICU\"", "  lead and trail  ", "São Paulo, Zürich", "#", "\"",
      "a\" # b",   "vírgula"};
  for (std::size_t i = 0; i < stt::kEngineCount; ++i) {
    EngineOptions& e = s.engines[i];
    e.model = "modèle-" + std::to_string(i) + (i % 2 ? " #x" : "");
    e.language = i == 4 ? "en" : "";
    e.prompt = prompts[i];
    if (stt::isLocalEngine(static_cast<EngineKind>(i))) {
      e.gpuMode = static_cast<std::int32_t>(i) + 1;
      continue;
    }
    e.apiKey = "key-" + std::to_string(i) + "-S3cr3t!";
    e.endpoint = i == 7 ? "\"westeurope\"" : "us1";
    e.temperature = 0.125 * static_cast<double>(i);
    e.live = !e.live;
    e.punctuate = !e.punctuate;
    e.smartFormat = !e.smartFormat;
    e.numerals = !e.numerals;
    e.profanityFilter = !e.profanityFilter;
    e.fillerWords = !e.fillerWords;
    e.formatText = !e.formatText;
    e.useEnhanced = !e.useEnhanced;
    e.dictation = !e.dictation;
    e.measurements = !e.measurements;
    e.redactPii = !e.redactPii;
    e.spokenPunctuation = !e.spokenPunctuation;
    e.spokenEmojis = !e.spokenEmojis;
  }
  return s;
}

// HOME and the XDG folders in a temporary place, and the log captured.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (temp_.path() / "home").string());
    env_.set("XDG_DATA_HOME", (temp_.path() / "data").string());
    env_.set("XDG_CONFIG_HOME", (temp_.path() / "config").string());
    file_ = temp_.path() / "settings.txt";
  }

  Settings loadText(const std::string& text) {
    writeText(file_, text);
    return loadSettings(file_);
  }

  test::TempDir temp_;
  test::ScopedEnv env_;
  test::LogCapture log_;
  fs::path file_;
};

TEST_F(SettingsFile, DefaultsAreWrittenInTheDocumentedLayout) {
  ASSERT_TRUE(saveSettings(file_, Settings{}));
  const auto golden = splitLines(readAll(fs::path(VELQUARIN_SOURCE_DIR) / "tests/core/data/settings_default.txt"));
  const std::string written = readAll(file_);
  const auto lines = splitLines(written);
  ASSERT_GT(golden.size(), 200u);
  for (std::size_t i = 0; i < std::min(golden.size(), lines.size()); ++i) {
    EXPECT_EQ(lines[i], golden[i]) << "line " << i + 1;
  }
  EXPECT_EQ(lines.size(), golden.size());
  EXPECT_TRUE(written.ends_with("\n"));
  EXPECT_EQ(written.find('\r'), std::string::npos);
  EXPECT_FALSE(written.starts_with("\xEF\xBB\xBF"));
}

TEST_F(SettingsFile, DefaultsRoundTrip) {
  ASSERT_TRUE(saveSettings(file_, Settings{}));
  expectSameSettings(loadSettings(file_), Settings{});
  EXPECT_EQ(log_.count({"WARN"}), 0u);
  EXPECT_EQ(log_.count({"LOG ", "settings: loaded engine=whisperCpp model=ggml-medium-q5_0.bin language=pt logs=",
                        "/home/Documents/Velquarin"}),
            1u);
}

TEST_F(SettingsFile, EveryFieldRoundTripsWithHardCharacters) {
  const Settings changed = everyFieldChanged();
  ASSERT_TRUE(saveSettings(file_, changed));
  const std::string text = readAll(file_);
  expectSameSettings(loadSettings(file_), changed);
  EXPECT_EQ(log_.count({"WARN"}), 0u) << text;

  EXPECT_NE(text.find("\nvad.speechThreshold = 0.35   #"), std::string::npos);
  EXPECT_NE(text.find("\ntypedPrefix = \" \"\n"), std::string::npos);
  EXPECT_NE(text.find("\ntypedRemove = \"a\"b#,\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nwhisperCpp.prompt = \"C# and F#\"   # names"), std::string::npos);
  EXPECT_NE(text.find("\ngroq.temperature = 0.375   #"), std::string::npos);
  EXPECT_NE(text.find("\ndeepgram.numerals = on          # a spoken \"three\" is written 3\n"), std::string::npos);
  EXPECT_NE(text.find("\ngoogle.punctuate = off         # let"), std::string::npos);
  // No key in the clear, each sealed: 7 cloud keys and the rewrite key.
  EXPECT_EQ(text.find("S3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
  std::size_t sealed = 0;
  for (std::size_t at = text.find("= vqk1:"); at != std::string::npos; at = text.find("= vqk1:", at + 1)) {
    ++sealed;
  }
  EXPECT_EQ(sealed, 8u);
}

TEST_F(SettingsFile, PlainValuesThatNeedQuotesReadBackWhole) {
  const char* values[] = {"",          " ",      "  ",     "#",       "\"",
                          "\"\"",      "\" a\"", "a\"",    "a\" # b", "\"x\" #y",
                          " lead",     "trail ", "tab\t",  "ünï # ß", "\"Velquarin\" and \"ICU\"",
                          "C# and F#", "x=y",    "#start", "end#"};
  for (const char* value : values) {
    SCOPED_TRACE(::testing::Message() << "[" << value << "]");
    const std::string written = std::string(1, ' ').append(plainValue(value));
    EXPECT_EQ(readPlainValue(written + "   # a comment"), value);
    EXPECT_EQ(readPlainValue(written), value);
    EXPECT_EQ(unquote(std::string(1, ' ').append(quote(value))), value);
  }
  // Lines written before values were quoted read as they always did.
  struct Old {
    const char* raw;
    const char* value;
  };
  const Old old[] = {
      {" \"USB Mic\"   # empty = whatever", "\"USB Mic\""},
      {" \"Velquarin\" and \"ICU\"   # names", "\"Velquarin\" and \"ICU\""},
      {" C# and F#   # names", "C"},
      {" nova-3   # what", "nova-3"},
      {"", ""},
      {" \"", "\""},
  };
  for (const Old& o : old) {
    EXPECT_EQ(readPlainValue(o.raw), o.value) << o.raw;
  }
}

TEST_F(SettingsFile, LineBreaksInAValueCannotForgeALine) {
  Settings s;
  s.microphone = "mic\nrewrite.enabled = yes";
  s.textOutput.typedPrefix = "a\r\nb";
  ASSERT_TRUE(saveSettings(file_, s));
  const Settings back = loadSettings(file_);
  EXPECT_FALSE(back.rewrite.enabled);
  EXPECT_EQ(back.microphone, "mic rewrite.enabled = yes");
  EXPECT_EQ(back.textOutput.typedPrefix, "a\r b");
}

TEST_F(SettingsFile, ACarriageReturnInAValueSurvivesTheSave) {
  Settings s;
  s.microphone = "\rUSB\rMic\r";  // plain: quoted, since the reader trims a value's edges
  s.textOutput.typedSuffix = "\r";
  s.rewrite.instruction = "one\rtwo";
  s.engines[EngineKind::deepgram].prompt = "Velquarin\r";
  ASSERT_TRUE(saveSettings(file_, s));
  const Settings back = loadSettings(file_);
  EXPECT_EQ(back.microphone, s.microphone);
  EXPECT_EQ(back.textOutput.typedSuffix, s.textOutput.typedSuffix);
  EXPECT_EQ(back.rewrite.instruction, s.rewrite.instruction);
  EXPECT_EQ(back.engines[EngineKind::deepgram].prompt, s.engines[EngineKind::deepgram].prompt);
  EXPECT_NE(readAll(file_).find("\nmicrophone = \"\rUSB\rMic\r\"   #"), std::string::npos);
  EXPECT_EQ(log_.count({"WARN"}), 0u);
}

TEST_F(SettingsFile, NumbersReadBackAsTheSameValue) {
  // Subnormal numbers too: they are written exactly, and read back as themselves.
  const double temperatures[] = {0.1234567,     0.1 + 0.2, 1.0 / 3, 1e-7,   0.5,    0,
                                 123456789.125, 2.5e-300,  1e300,   1e-310, 5e-324, -2.2250738585072009e-308};
  // 7.038531e-26 read as a double and then narrowed lands on the neighbouring float.
  const float thresholds[] = {0.1234567f, 1.0f / 3, 0.35f, 0.999999f, 1e-7f, 0.5f, 7.038531e-26f, 1e-40f, 1e-45f};
  for (std::size_t i = 0; i < std::max(std::size(temperatures), std::size(thresholds)); ++i) {
    Settings s;
    s.engines[EngineKind::openAi].temperature = temperatures[i % std::size(temperatures)];
    s.vad.speechThreshold = thresholds[i % std::size(thresholds)];
    ASSERT_TRUE(saveSettings(file_, s));
    const Settings back = loadSettings(file_);
    EXPECT_EQ(back.engines[EngineKind::openAi].temperature, s.engines[EngineKind::openAi].temperature)
        << readAll(file_);
    EXPECT_EQ(back.vad.speechThreshold, s.vad.speechThreshold) << readAll(file_);
  }
  // Still short where a short text is exact.
  Settings s;
  s.engines[EngineKind::groq].temperature = 1e-7;
  s.vad.speechThreshold = 0.35f;
  ASSERT_TRUE(saveSettings(file_, s));
  const std::string text = readAll(file_);
  EXPECT_NE(text.find("\ngroq.temperature = 1e-07   #"), std::string::npos);
  EXPECT_NE(text.find("\nvad.speechThreshold = 0.35   #"), std::string::npos);
}

TEST_F(SettingsFile, HandWrittenLinesReadAsDocumented) {
  {
    const Settings s = loadText("engine = azure\n");
    expectSameSettings(s, [] {
      Settings d;
      d.engine = "azure";
      return d;
    }());
    EXPECT_EQ(log_.count({"settings: loaded engine=azure model= language=pt logs="}), 1u);
  }
  struct Case {
    const char* text;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"typedSuffix = \" \"\n", [](const Settings& s) { EXPECT_EQ(s.textOutput.typedSuffix, " "); }},
      {"typedSuffix = \" \"\ntypedSuffix =\n", [](const Settings& s) { EXPECT_EQ(s.textOutput.typedSuffix, ""); }},
      {"typedPrefix = \"a\" # x\n", [](const Settings& s) { EXPECT_EQ(s.textOutput.typedPrefix, "\"a\" # x"); }},
      {"rewrite.instruction = \"Keep C# as C#\"\n",
       [](const Settings& s) { EXPECT_EQ(s.rewrite.instruction, "Keep C# as C#"); }},
      {"whisperCpp.prompt = C# and F#\n", [](const Settings& s) { EXPECT_EQ(s.engines[0].prompt, "C"); }},
      {"vad.silenceMs = 300ms\n", [](const Settings& s) { EXPECT_EQ(s.vad.silenceMs, 300); }},
      {"vad.silenceMs = fast\n", [](const Settings& s) { EXPECT_EQ(s.vad.silenceMs, 400); }},
      {"vad.speechThreshold = 0,6\n", [](const Settings& s) { EXPECT_EQ(s.vad.speechThreshold, 0.0f); }},
      {"deepgram.resource = x\n", [](const Settings& s) { EXPECT_EQ(s.engines[EngineKind::deepgram].endpoint, "x"); }},
      {"log.audio = 7d\nlog.words = 2d\n",
       [](const Settings& s) {
         EXPECT_EQ(s.logs.keepFor[LogKind::Phrases], "7d");
         EXPECT_EQ(s.logs.keepFor[LogKind::Words], "off");
       }},
      {"  engine=groq  \r\nno equals sign here\n# engine = azure\n",
       [](const Settings& s) { EXPECT_EQ(s.engine, "groq"); }},
      {"\xEF\xBB\xBF"
       "engine = speechmatics\n",
       [](const Settings& s) { EXPECT_EQ(s.engine, "speechmatics"); }},
      {"debug.addIndex = YES\nphrasing.perSpan = True\nrewrite.enabled = 1\nrewrite.sendAppName = y\n",
       [](const Settings& s) {
         EXPECT_TRUE(s.addIndex);
         EXPECT_TRUE(s.phrasing.perSpan);
         EXPECT_TRUE(s.rewrite.enabled);
         EXPECT_FALSE(s.rewrite.sendAppName);
       }},
      {"groq.live = ON\ngroq.punctuate = nope\nct2.gpuMode = 2\n",
       [](const Settings& s) {
         EXPECT_TRUE(s.engines[EngineKind::groq].live);
         EXPECT_FALSE(s.engines[EngineKind::groq].punctuate);
         EXPECT_EQ(s.engines[EngineKind::ct2].gpuMode, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log_.clear();
    c.check(loadText(c.text));
    EXPECT_EQ(log_.count({"WARN"}), 0u);
  }
}

TEST_F(SettingsFile, UnknownKeysAreNamedInOneWarning) {
  loadText(
      "Deepgram.model = x\nlog.video = 1d\nrewrite.colour = red\nvad.x = 1\nphrasing.y = 2\ndebug.z = 3\n"
      "nobody.model = x\nopenAi.model.extra = x\nfrobnicate = 1\nopenAi.secondaryLanguage = en\n"
      "groq.liveInterim = on\n");
  ASSERT_EQ(log_.count({"WARN"}), 1u);
  EXPECT_EQ(log_.count({"WARN",
                        "settings: unknown keys count=9 "
                        "keys=Deepgram.model, log.video, rewrite.colour, vad.x, phrasing.y"}),
            1u)
      << (log_.lines().empty() ? "" : log_.lines().back());

  // A file of a hundred thousand of them still gives one line.
  std::string many = "engine = groq\n";
  for (int i = 0; i < 100000; ++i) many += "junk" + std::to_string(i) + " = 1\n";
  log_.clear();
  EXPECT_EQ(loadText(many).engine, "groq");
  EXPECT_EQ(log_.count({"WARN"}), 1u);
  EXPECT_EQ(log_.count({"WARN", "unknown keys count=100000 keys=junk0, junk1, junk2, junk3, junk4"}), 1u);

  log_.clear();
  loadText("engine = groq\n");
  EXPECT_EQ(log_.count({"WARN"}), 0u);
}

TEST_F(SettingsFile, NumbersOutOfRangeOrNotNumbersKeepTheEarlierValue) {
  struct IntCase {
    const char* text;
    std::int32_t expected;
  };
  const IntCase ints[] = {
      {"4294967296", 25000},  // would wrap to 0
      {"4294967297", 25000},
      {"2147483648", 25000},
      {"-2147483649", 25000},
      {"99999999999999999999999", 25000},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"+5000", 5000},
      {"-", 25000},
      {"+", 25000},
      {"", 25000},
      {"12.5", 12},
  };
  for (const IntCase& c : ints) {
    EXPECT_EQ(loadText(std::string("vad.maxSpanMs = ") + c.text + "\n").vad.maxSpanMs, c.expected) << c.text;
    EXPECT_EQ(parseIntOr(c.text, 25000), c.expected) << c.text;
  }
  struct RealCase {
    const char* text;
    double expected;
  };
  const RealCase reals[] = {
      {"nan", 0.7},       {"NaN", 0.7},   {"inf", 0.7},    {"-inf", 0.7}, {"Infinity", 0.7},
      {"+nan(0x1)", 0.7}, {"1e999", 0.7}, {"1e-400", 0.7}, {"", 0.7},     {".25", 0.25},
      {"2.5e-1x", 0.25},  {"-0.5", -0.5}, {"1e39", 0.7},  // beyond a float
  };
  // Past a float's range, but not a double's: only the threshold keeps its earlier value.
  EXPECT_EQ(loadText("vad.speechThreshold = 0.7\nvad.speechThreshold = 1e-310\n").vad.speechThreshold, 0.7f);
  EXPECT_EQ(loadText("openAi.temperature = 1e-310\n").engines[EngineKind::openAi].temperature, 1e-310);
  EXPECT_EQ(parseFloatOr("1e-46", 0.7f), 0.7f);
  EXPECT_EQ(parseFloatOr("1e-45", 0.7f), 1e-45f);
  for (const RealCase& c : reals) {
    const Settings s = loadText(std::string("vad.speechThreshold = 0.7\nvad.speechThreshold = ") + c.text + "\n");
    EXPECT_EQ(s.vad.speechThreshold, static_cast<float>(c.expected)) << c.text;
    const Settings t = loadText(std::string("openAi.temperature = 0.7\nopenAi.temperature = ") + c.text + "\n");
    if (std::string_view(c.text) != "1e39") {
      EXPECT_EQ(t.engines[EngineKind::openAi].temperature, c.expected) << c.text;
    }
  }
}

TEST_F(SettingsFile, OlderFilesAreMigrated) {
  const Settings s = loadText(
      "model = ggml-small.bin\n"
      "whisperCpp.model = ggml-medium.bin\n"
      "language = en\n"
      "deepgram.language =\n"
      "cuda = no\n"
      "voiceCommands = yes\n"
      "debugSaveAudio = yes\n");
  for (std::size_t i = 0; i < stt::kEngineCount; ++i) {
    const auto kind = static_cast<EngineKind>(i);
    const char* expected = kind == EngineKind::deepgram ? "" : kind == EngineKind::speechmatics ? "" : "en";
    EXPECT_EQ(s.engines[kind].language, expected) << stt::engineId(kind);
  }
  EXPECT_EQ(s.engines[EngineKind::whisperCpp].model, "ggml-small.bin") << "the older key wins wherever it stands";
  EXPECT_EQ(s.engines[EngineKind::whisperCpp].gpuMode, 2);
  EXPECT_EQ(s.engines[EngineKind::ct2].gpuMode, 2);
  EXPECT_EQ(s.logs.keepFor[LogKind::Phrases], "1d");
  EXPECT_EQ(log_.count({"LOG ",
                        "settings: migrated app-wide keys into the engine blocks language=en "
                        "model=ggml-small.bin"}),
            1u);
  EXPECT_EQ(log_.count({"WARN"}), 0u);

  struct Cuda {
    const char* value;
    std::int32_t mode;
  };
  for (const Cuda& c : {Cuda{"yes", 1}, Cuda{"no", 2}, Cuda{"Yes", 0}, Cuda{"auto", 0}}) {
    const Settings t = loadText(std::string("whisperCpp.gpuMode = 2\nct2.gpuMode = 1\ncuda = ") + c.value + "\n");
    EXPECT_EQ(t.engines[EngineKind::whisperCpp].gpuMode, c.mode) << c.value;
    EXPECT_EQ(t.engines[EngineKind::ct2].gpuMode, c.mode) << c.value;
  }

  log_.clear();
  const Settings u = loadText("vadSilenceMs = 300\ndebugSaveAudio = yes\nlog.phrases = 7d\n");
  EXPECT_EQ(log_.count({"settings: migrated app-wide keys into the engine blocks language= model="}), 1u);
  EXPECT_EQ(u.logs.keepFor[LogKind::Phrases], "7d");
  EXPECT_EQ(u.engines[EngineKind::openAi].language, "pt");

  log_.clear();
  loadText("engine = groq\n");
  EXPECT_EQ(log_.count({"migrated"}), 0u);
}

TEST_F(SettingsFile, RetiredModelsAreReplaced) {
  struct Case {
    EngineKind kind;
    const char* retired;
    const char* replacement;
  };
  const Case cases[] = {
      {EngineKind::openAi, "gpt-4o-transcribe", "gpt-transcribe"},
      {EngineKind::openAi, "gpt-4o-mini-transcribe", "gpt-transcribe"},
      {EngineKind::deepgram, "enhanced", "nova-3"},
      {EngineKind::deepgram, "base", "nova-3"},
      {EngineKind::assemblyAi, "best", "universal-3-5-pro"},
      {EngineKind::assemblyAi, "nano", "universal-2"},
      {EngineKind::google, "default", "latest_short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retired);
    log_.clear();
    const std::string id(stt::engineId(c.kind));
    const Settings s = loadText(id + ".model = " + c.retired + "\n");
    EXPECT_EQ(s.engines[c.kind].model, c.replacement);
    EXPECT_EQ(log_.count({"WARN", "settings: model retired — switched to its replacement engine=" + id +
                                      " was=" + c.retired + " now=" + c.replacement}),
              1u);
  }
  log_.clear();
  const Settings s = loadText("openAi.model = GPT-4o-transcribe\ngroq.model = base\ndeepgram.model = nova-2\n");
  EXPECT_EQ(s.engines[EngineKind::openAi].model, "GPT-4o-transcribe");
  EXPECT_EQ(s.engines[EngineKind::groq].model, "base");
  EXPECT_EQ(s.engines[EngineKind::deepgram].model, "nova-2");
  EXPECT_EQ(log_.count({"WARN"}), 0u);
}

TEST_F(SettingsFile, TheDefaultLogFolderIsStoredEmpty) {
  const std::string home = (temp_.path() / "home").string();
  EXPECT_EQ(loadText("logFolder = " + home + "/Documents/Velquarin/\n").logs.folder, "");
  EXPECT_EQ(loadText("logFolder = " + home + "/Documents/./Velquarin\n").logs.folder, "");
  EXPECT_EQ(loadText("logFolder = /srv/other\n").logs.folder, "/srv/other");
}

TEST_F(SettingsFile, AFailedWriteLeavesTheOldFileWhole) {
  Settings old;
  old.engine = "deepgram";
  old.textOutput.typedSuffix = " ";
  ASSERT_TRUE(saveSettings(file_, old));
  const std::string before = readAll(file_);
  Settings changed;
  changed.engine = "groq";
  // A disk with no room at all, and one that fills up part-way through the file.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{before.size() / 2}}) {
    SCOPED_TRACE(limit);
    bool ok = true;
    {
      test::FileSizeLimit full(limit);
      ok = saveSettings(file_, changed);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(readAll(file_), before);
  }
  EXPECT_EQ(loadSettings(file_).engine, "deepgram");
  EXPECT_FALSE(saveSettings(temp_.path() / "missing" / "settings.txt", Settings{}));

  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  log_.clear();
  EXPECT_FALSE(loadSettings(temp_.path() / "absent.txt").addIndex);
  EXPECT_EQ(log_.lines().size(), 0u) << "a missing file gives the defaults silently";
}

// Random bytes where the settings belong: the program starts on the defaults
// and the file is kept aside before its first rewrite replaces it.
TEST_F(SettingsFile, AFileThatHoldsNoSettingIsKeptAsBad) {
  std::string garbage;
  std::uint32_t state = 12345;
  for (int i = 0; i < 4096; ++i) {
    state = state * 1103515245u + 12345u;
    garbage += static_cast<char>(state >> 24);
  }
  const fs::path bad = temp_.path() / "settings.txt.bad";
  writeText(bad, "an older copy");
  ::chmod(bad.c_str(), 0644);
  const Settings s = loadText(garbage);
  EXPECT_EQ(s.engine, "whisperCpp");
  EXPECT_EQ(readAll(bad), garbage);
  struct stat info {};
  ASSERT_EQ(::stat(bad.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(log_.count({"WARN", "settings:", "settings.txt.bad"}), 1u);
  ASSERT_TRUE(saveSettings(file_, s));
  EXPECT_EQ(readAll(bad), garbage) << "the rewrite leaves the copy alone";

  // A file with settings in it, or with nothing at all, is no such case.
  fs::remove(bad);
  log_.clear();
  loadText("engine = groq\n\x01\x02 garbage line\n");
  loadText("");
  loadText("\n  \n");
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(log_.count({"settings.txt.bad"}), 0u);
}

// The user keeps the settings file in a folder of their own and links it in.
TEST_F(SettingsFile, ASettingsFileThatIsALinkIsWrittenThroughIt) {
  fs::create_directories(temp_.path() / "dotfiles");
  const fs::path target = temp_.path() / "dotfiles" / "velquarin.txt";
  writeText(target, "engine = azure\n");
  fs::remove(file_);
  fs::create_symlink(target, file_);
  writeText(temp_.path() / "dotfiles" / ".velquarin.txt.x1Y2z3", "left by a crash");
  writeText(temp_.path() / ".settings.txt.x1Y2z3", "left by a crash");

  Settings s = loadSettings(file_);
  EXPECT_EQ(s.engine, "azure");
  EXPECT_FALSE(fs::exists(temp_.path() / "dotfiles" / ".velquarin.txt.x1Y2z3")) << "the start removes it";
  s.engine = "google";
  ASSERT_TRUE(saveSettings(file_, s));
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(loadSettings(target).engine, "google");
}

// Without any home folder the program still starts, on the defaults.
TEST_F(SettingsFile, NoHomeFolderGivesTheDefaultsAndAnError) {
  const fs::path shared = temp_.path() / "shared";
  fs::create_directories(shared);
  ::chmod(temp_.path().c_str(), 0755);
  ::chmod(shared.c_str(), 0755);
  const fs::path file = shared / "settings.txt";
  writeText(file, "engine = groq\nrewrite.apiKey = vqk1:AAAA\n");
  ::chmod(file.c_str(), 0644);
  env_.unset("HOME");
  env_.unset("XDG_DATA_HOME");
  env_.unset("XDG_CONFIG_HOME");
  // A user the password database does not know has no home folder either.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setuid(54321) != 0 && ::getuid() != 54321) std::_Exit(3);
    int status = 0;
    {
      test::LogCapture log;
      const Settings one = loadSettings(file);
      const Settings two = loadSettings(file, shared / "master.key");
      if (one.engine != "whisperCpp" || two.engine != "whisperCpp") status = 4;
      if (log.count({"ERR ", "settings:", "home folder"}) != 2) status = 5;
    }
    std::_Exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "loadSettings threw (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velquarin::core
