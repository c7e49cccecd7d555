// The tray's Engine, Text output and Logs items open the real dialogs on a
// running dictation; what is typed into them goes through OK into the
// settings file and comes back at the next start.
#include <gtest/gtest.h>

#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/textctrl.h>

#include "app/dialogs/engine_dialog.h"
#include "app/dialogs/logs_dialog.h"
#include "app/dialogs/text_output_dialog.h"
#include "app/dictation_fakes.h"
#include "app/tray_icon.h"
#include "core/settings_file.h"
#include "dialog_driver.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_data.h"

namespace velquarin::app {
namespace {

namespace names = engine_dialog_names;
using stt::EngineKind;

// Runs a whole Dictation with scripted capture, engine and keystroke recording against a settings
// file in a temporary home. start() rebuilds it from that file, which is how the tests check that
// values survive a restart.
class TrayCommandsIntegration : public ::testing::Test {
 protected:
  // HOME and XDG_CONFIG_HOME point into the temporary folder, and a first settings file is written
  // before the first start.
  void SetUp() override {
    ASSERT_TRUE(test::startDialogToolkit()) << "no Xvfb display";
    env.set("HOME", temp.path().string());
    env.set("XDG_CONFIG_HOME", (temp.path() / "config").string());
    core::Settings settings;
    settings.logs.folder = (temp.path() / "diagnostics").string();
    settings.logs.keepFor[core::LogKind::Metrics] = "7d";
    settings.phrasing.perSpan = true;  // each utterance is a phrase; the test clock stands still
    ASSERT_TRUE(core::saveSettings(settingsPath(), settings, temp.path() / "master.key"));
    start();
  }
  // The tray is detached before the Dictation is destroyed, so it never refers to a freed object;
  // start() follows the same order.
  void TearDown() override {
    test::setTrayDictation(nullptr);
    dictation.reset();
  }

  std::filesystem::path settingsPath() const { return temp.path() / "settings.txt"; }

  // The program's start-up, from the settings file.
  void start() {
    test::setTrayDictation(nullptr);
    dictation.reset();
    DictationSeams s;
    // Every start gets new capture and engine objects over the same shared scripts, so utterances
    // and replies queued after a restart still reach them, and engine setups are recorded across
    // restarts.
    s.makeCapture = [script = captureScript] { return std::make_unique<test::ScriptedCapture>(script); };
    s.loadVad = [](const std::filesystem::path&) -> std::unique_ptr<FrameScorer> {
      return std::make_unique<test::LoudnessScorer>(std::make_shared<std::atomic<int>>(0));
    };
    s.makeEngine = [script = engineScript](stt::EngineKind) { return std::make_unique<test::ScriptedEngine>(script); };
    // The clock is a fixture member declared before `dictation`, so it is destroyed after it.
    s.clock = &clock;
    s.appDataDir = temp.path();
    s.modelsDir = temp.path() / "models";
    s.settingsPath = settingsPath();
    dictation = std::make_unique<Dictation>(host, std::move(s));
    // Start-up steps in the order the program uses: log store, injector, engine choice from
    // settings, engine, pipeline, then audio; only then is the tray given the Dictation.
    dictation->initLogStore();
    dictation->setInjector(std::make_unique<test::RecordingInjector>(keys));
    dictation->takeDeviceAndEngineFromSettings();
    dictation->createEngine();
    dictation->makePipeline();
    dictation->startAudio();
    test::setTrayDictation(dictation.get());
  }

  // The menu item, clicked, with `drive` run on the dialog it opens.
  void click(int menuId, const std::function<void(wxDialog&)>& drive) {
    // A new tray icon for each click; the menu command opens the dialog, which whileModal hands to
    // `drive`.
    TrayIcon icon;
    test::whileModal(
        [&] {
          icon.handleMenuCommand(menuId, false);
          return true;
        },
        drive);
  }

  stt::EngineSetup lastSetup() {
    // Reads the setups under the script's mutex; with none recorded it returns a default setup.
    std::lock_guard lock(engineScript->mutex);
    return engineScript->setups.empty() ? stt::EngineSetup{} : engineScript->setups.back();
  }

  test::TempDir temp;
  test::ScopedEnv env;
  test::LogCapture log;
  test::FakeHost host;
  test::FakeClock clock{test::kClockStart};
  std::shared_ptr<test::CaptureScript> captureScript = std::make_shared<test::CaptureScript>();
  std::shared_ptr<test::EngineScript> engineScript = std::make_shared<test::EngineScript>();
  std::shared_ptr<test::Keystrokes> keys = std::make_shared<test::Keystrokes>();
  std::unique_ptr<Dictation> dictation;
};

void type(wxDialog& dialog, const char* name, const std::string& text) {
  auto* field = test::control<wxTextCtrl>(dialog, name);
  // A missing control ends only this helper, and the message names it.
  ASSERT_NE(field, nullptr) << name;
  field->SetValue(wxString::FromUTF8(text));
}

int rowOf(wxWindow* window, const std::string& label) {
  auto* items = dynamic_cast<wxItemContainerImmutable*>(window);
  // -1 when the window is not an item list, and FindString also gives -1 (wxNOT_FOUND) when the
  // label is absent.
  return items ? items->FindString(wxString::FromUTF8(label)) : -1;
}

TEST_F(TrayCommandsIntegration, EachKindOfEngineIsSetFromItsMenuItemAndKeepsItsSettingsOverARestart) {
  const std::string tricky = "Zo\u00eb #1 \"quoted\"";
  const struct {
    EngineKind kind;
    std::function<void(wxDialog&)> drive;
    std::function<void(const stt::EngineOptions&)> check;
  } cases[] = {
      {EngineKind::whisperCpp,
       [&](wxDialog& d) {
         test::choose(test::control<wxChoice>(d, names::model), 0);
         test::choose(test::control<wxComboBox>(d, names::language),
                      rowOf(wxWindow::FindWindowByName(names::language, &d), "German  \u2014  de"));
         type(d, names::prompt, tricky);
       },
       [&](const stt::EngineOptions& o) {
         EXPECT_EQ(o.model, "ggml-small.bin");
         EXPECT_EQ(o.language, "de");
         EXPECT_EQ(o.prompt, tricky);
         EXPECT_EQ(o.gpuMode, 0) << "no GPU row in this build: the stored mode stays";
       }},
      {EngineKind::ct2,
       [&](wxDialog& d) {
         auto* language = test::control<wxComboBox>(d, names::language);
         // The last language row is auto-detect, stored as an empty language.
         test::choose(language, static_cast<int>(language->GetCount()) - 1);  // auto-detect
       },
       [&](const stt::EngineOptions& o) {
         EXPECT_EQ(o.model, "faster-whisper-large-v3-turbo-ct2");
         EXPECT_EQ(o.language, "");
         EXPECT_EQ(o.gpuMode, 0);
       }},
      {EngineKind::openAi,
       [&](wxDialog& d) {
         // The key loses its outer blanks but keeps its non-ASCII letter, '#' and quotes.
         type(d, names::apiKey, " sk-\u00e9#\"x\" ");
         test::choose(test::control<wxChoice>(d, names::model), 1);
         type(d, names::prompt, tricky);
       },
       [&](const stt::EngineOptions& o) {
         EXPECT_EQ(o.apiKey, "sk-\u00e9#\"x\"");
         EXPECT_EQ(o.model, "whisper-1");
         EXPECT_EQ(o.prompt, tricky);
       }},
      {EngineKind::azure,
       [&](wxDialog& d) {
         type(d, names::apiKey, "az-key");
         type(d, names::endpoint, " my-speech-1 ");
         type(d, names::prompt, tricky);
       },
       [&](const stt::EngineOptions& o) {
         EXPECT_EQ(o.apiKey, "az-key");
         EXPECT_EQ(o.endpoint, "my-speech-1");
         EXPECT_EQ(o.prompt, tricky);
       }},
      {EngineKind::speechmatics,
       [&](wxDialog& d) {
         type(d, names::apiKey, "sm-key");
         // Region row 1 is stored as the endpoint "us1", and model row 2 as "standard".
         test::choose(test::control<wxChoice>(d, names::region), 1);
         test::choose(test::control<wxChoice>(d, names::model), 2);
       },
       [&](const stt::EngineOptions& o) {
         EXPECT_EQ(o.apiKey, "sm-key");
         EXPECT_EQ(o.endpoint, "us1");
         EXPECT_EQ(o.model, "standard");
       }},
  };
  for (const auto& c : cases) {
    const std::string id(stt::engineId(c.kind));
    // Engine menu ids start at engineFirst and follow the order of EngineKind.
    click(TrayMenuId::engineFirst + static_cast<int>(c.kind), [&](wxDialog& dialog) {
      c.drive(dialog);
      test::screenshot("tray-engine-" + id);
      test::press(dialog, wxID_OK);
    });
    EXPECT_EQ(dictation->engineKind(), c.kind) << id;
    c.check(lastSetup().options);  // the engine made at once
    start();                       // and after a restart, from the file
    EXPECT_EQ(dictation->engineKind(), c.kind) << id;
    c.check(dictation->settings().engines[c.kind]);
    c.check(lastSetup().options);
  }
  // One confirmation is logged for each of the five cases.
  EXPECT_EQ(log.count({"velquarinApp: engine dialog confirmed"}), 5u);
}

TEST_F(TrayCommandsIntegration, TextOutputAndLogsFromTheirMenuItemsSurviveARestart) {
  // The prefix and the folder name mix non-ASCII characters, '#', quotes and blanks, so the
  // settings file has to keep them exactly.
  const std::string affix = "\u00ab#\"\u00bb ";
  click(TrayMenuId::textOutput, [&](wxDialog& dialog) {
    type(dialog, text_output_names::prefix, affix);
    type(dialog, text_output_names::remove, "#");
    type(dialog, text_output_names::apiKey, "sk-or-\u00e9");
    test::press(dialog, wxID_OK);
  });
  const auto folder = temp.path() / "Di\u00e1rio \"#3\"";
  click(TrayMenuId::logs, [&](wxDialog& dialog) {
    type(dialog, logs_dialog_names::folder, folder.string());
    test::choose(wxWindow::FindWindowByName(std::string(logs_dialog_names::keepForPrefix) + "transcripts", &dialog), 1);
    test::press(dialog, wxID_OK);
  });
  // The folder change is logged as taking effect at the next run, yet the metrics folder is
  // created in the new place at once.
  EXPECT_EQ(log.count({"logs changed", "appliesNextRun=folder"}), 1u);
  EXPECT_TRUE(std::filesystem::exists(folder / "metrics")) << "the metrics header goes to the new folder at once";

  start();
  const core::Settings& settings = dictation->settings();
  EXPECT_EQ(settings.textOutput.typedPrefix, affix);
  EXPECT_EQ(settings.textOutput.typedRemove, "#");
  EXPECT_EQ(settings.rewrite.apiKey, "sk-or-\u00e9");
  EXPECT_EQ(settings.logs.folder, folder.string());
  EXPECT_EQ(settings.logs.keepFor[core::LogKind::Transcripts], "1d");

  // The next typed phrase follows the shaping confirmed before the restart.
  engineScript->add("one # two");
  test::pushUtterance(*captureScript);
  // With one phrase per utterance, a single pushed utterance gives exactly one typed text: "one #
  // two" with "#" removed and the prefix put in front comes out as the affix followed by "one
  // two".
  ASSERT_TRUE(test::waitFor([&] { return test::typedTexts(*keys).size() == 1; }));
  EXPECT_EQ(test::typedTexts(*keys)[0], affix + "one two");
}

}  // namespace
}  // namespace velquarin::app
