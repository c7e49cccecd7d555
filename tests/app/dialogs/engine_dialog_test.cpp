// The engine dialog on a private display, driven through the toolkit.
#include "app/dialogs/engine_dialog.h"

#include <gtest/gtest.h>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/notebook.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/dialogs/engine_form.h"
#include "core/settings.h"
#include "dialog_driver.h"
#include "support/log_capture.h"

namespace velquarin::app {
namespace {

namespace names = engine_dialog_names;
using stt::EngineKind;
using stt::EngineOptions;

class EngineDialogIntegration : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::startDialogToolkit()) << "no Xvfb display"; }

  // Opens the dialog of `kind` on `options` and runs `drive` while it is up.
  bool run(EngineKind kind, EngineOptions& options, const std::function<void(wxDialog&)>& drive) {
    return test::whileModal([&] { return runEngineDialog(kind, options); }, drive);
  }
};

std::string text(wxWindow* window) { return window ? window->GetLabel().utf8_string() : std::string(); }

std::vector<std::string> comboRows(wxComboBox* combo) {
  std::vector<std::string> rows;
  for (unsigned i = 0; i < combo->GetCount(); ++i) rows.push_back(combo->GetString(i).utf8_string());
  return rows;
}

TEST_F(EngineDialogIntegration, EachEngineShowsTheRowsItsCatalogEntryNames) {
  const struct {
    EngineKind kind;
    bool key, model, prompt, endpoint, region, gpu, temperature;
    std::size_t features;
  } cases[] = {
      {EngineKind::whisperCpp, false, true, true, false, false, true, false, 0},
      {EngineKind::ct2, false, true, false, false, false, true, false, 0},
      {EngineKind::openAi, true, true, true, false, false, false, true, 0},
      {EngineKind::groq, true, true, true, false, false, false, true, 0},
      {EngineKind::deepgram, true, true, true, false, false, false, false, 8},
      {EngineKind::assemblyAi, true, true, true, false, false, false, false, 5},
      {EngineKind::google, true, true, true, false, false, false, false, 5},
      {EngineKind::azure, true, false, true, true, false, false, false, 1},
      {EngineKind::speechmatics, true, true, true, false, true, false, false, 0},
  };
  for (const auto& c : cases) {
    const stt::EngineInfo info = stt::describeEngine(c.kind);
    EngineOptions options = core::Settings{}.engines[c.kind];
    const std::string id(stt::engineId(c.kind));
    run(c.kind, options, [&](wxDialog& dialog) {
      EXPECT_EQ(dialog.GetTitle().utf8_string(), engineDialogTitle(info)) << id;
      EXPECT_EQ(test::control<wxTextCtrl>(dialog, names::apiKey) != nullptr, c.key) << id;
      EXPECT_EQ(test::control<wxChoice>(dialog, names::model) != nullptr, c.model) << id;
      EXPECT_EQ(test::control<wxTextCtrl>(dialog, names::prompt) != nullptr, c.prompt) << id;
      EXPECT_EQ(test::control<wxTextCtrl>(dialog, names::endpoint) != nullptr, c.endpoint) << id;
      EXPECT_EQ(test::control<wxChoice>(dialog, names::region) != nullptr, c.region) << id;
      EXPECT_EQ(test::control<wxChoice>(dialog, names::gpu) != nullptr, c.gpu) << id;
      EXPECT_EQ(test::control<wxSpinCtrlDouble>(dialog, names::temperature) != nullptr, c.temperature) << id;
      EXPECT_NE(test::control<wxComboBox>(dialog, names::language), nullptr) << id;
      for (const auto& feature : info.features) EXPECT_NE(test::byLabel(dialog, feature.label), nullptr) << id;
      EXPECT_EQ(test::byLabel(dialog, liveSwitchLabel(c.kind)) != nullptr, info.hasLive) << id;
      if (auto* key = test::control<wxTextCtrl>(dialog, names::apiKey)) {
        EXPECT_TRUE(key->HasFlag(wxTE_PASSWORD)) << id << ": the key field masks what is typed";
        key->SetValue("sk-visible-if-unmasked");
      }
      auto* notebook = dynamic_cast<wxNotebook*>(test::control<wxComboBox>(dialog, names::language)->GetGrandParent());
      ASSERT_NE(notebook, nullptr);
      EXPECT_EQ(notebook->GetPageCount(), 2u) << id << ": every engine has an Advanced page";
      test::screenshot("engine-" + id + "-basic");
      notebook->SetSelection(1);
      test::screenshot("engine-" + id + "-advanced");
      test::press(dialog, wxID_CANCEL);
    });
  }
}

TEST_F(EngineDialogIntegration, OkWritesEveryControlBackWithTheKeyTrimmed) {
  test::LogCapture log;
  EngineOptions options;
  options.model = "whisper-1";
  options.language = "pt";
  const bool confirmed = run(EngineKind::openAi, options, [&](wxDialog& dialog) {
    test::control<wxTextCtrl>(dialog, names::apiKey)->SetValue(wxString::FromUTF8("  sk-proj-\u00e9#\"1\"  "));
    test::choose(test::control<wxChoice>(dialog, names::model), 0);
    auto* language = test::control<wxComboBox>(dialog, names::language);
    const auto rows = comboRows(language);
    EXPECT_EQ(rows.back(), "Auto-detect (one language per utterance)");
    test::choose(language, static_cast<int>(std::find(rows.begin(), rows.end(), "German  \u2014  de") - rows.begin()));
    test::control<wxTextCtrl>(dialog, names::prompt)->SetValue(wxString::FromUTF8("Zo\u00eb, #hash,\n\"quoted\"\nthird"));
    test::control<wxSpinCtrlDouble>(dialog, names::temperature)->SetValue(0.3);
    test::tick(test::byLabel(dialog, liveSwitchLabel(EngineKind::openAi)), true);
    const auto box = test::answerMessageBox([&] { test::press(dialog, wxID_OK); });
    EXPECT_FALSE(box.shown) << box.caption << ": " << box.text << " key=["
                            << test::control<wxTextCtrl>(dialog, names::apiKey)->GetValue().utf8_string() << "]";
  });
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(options.apiKey, "sk-proj-\u00e9#\"1\"");
  EXPECT_EQ(options.model, "gpt-transcribe");
  EXPECT_EQ(options.language, "de");
  EXPECT_EQ(options.prompt, "Zo\u00eb, #hash, \"quoted\" third");
  EXPECT_DOUBLE_EQ(options.temperature, 0.3);
  EXPECT_TRUE(options.live);
  EXPECT_EQ(log.count({"engineDialog: model written was=whisper-1 now=gpt-transcribe selection=0 choices=2"}), 1u);
}

TEST_F(EngineDialogIntegration, CancelAfterChangingEverythingLeavesTheOptionsAsTheyWere) {
  EngineOptions options;
  options.apiKey = "k";
  options.model = "nova-3";
  options.prompt = "one";
  const EngineOptions before = options;
  const bool confirmed = run(EngineKind::deepgram, options, [&](wxDialog& dialog) {
    test::control<wxTextCtrl>(dialog, names::apiKey)->SetValue("other");
    test::choose(test::control<wxChoice>(dialog, names::model), 1);
    test::choose(test::control<wxComboBox>(dialog, names::language), 2);
    test::control<wxTextCtrl>(dialog, names::prompt)->SetValue("two");
    for (const auto& feature : stt::deepgramFeatures()) test::tick(test::byLabel(dialog, feature.label), true);
    test::press(dialog, wxID_CANCEL);
  });
  EXPECT_FALSE(confirmed);
  EXPECT_EQ(options.apiKey, before.apiKey);
  EXPECT_EQ(options.model, before.model);
  EXPECT_EQ(options.language, before.language);
  EXPECT_EQ(options.prompt, before.prompt);
  EXPECT_EQ(options.numerals, before.numerals);
  EXPECT_EQ(options.fillerWords, before.fillerWords);
}

TEST_F(EngineDialogIntegration, OkRefusesAMissingKeyOrResourceNameAndStaysOpenOnTheField) {
  const struct {
    EngineKind kind;
    const char* key;
    const char* endpoint;
    const char* caption;
    const char* focused;
  } cases[] = {
      {EngineKind::groq, "   ", nullptr, "Missing API key", names::apiKey},
      {EngineKind::groq, "sk-1\tsk-2", nullptr, "Invalid API key", names::apiKey},
      {EngineKind::azure, "key", "  ", "Missing endpoint", names::endpoint},
      {EngineKind::azure, "key", "https://r.cognitiveservices.azure.com", "Invalid resource name", names::endpoint},
  };
  for (const auto& c : cases) {
    EngineOptions options;
    const bool confirmed = run(c.kind, options, [&](wxDialog& dialog) {
      test::control<wxTextCtrl>(dialog, names::apiKey)->SetValue(wxString::FromUTF8(c.key));
      if (c.endpoint) test::control<wxTextCtrl>(dialog, names::endpoint)->SetValue(c.endpoint);
      const test::MessageBoxSeen box = test::answerMessageBox(
          [&] { test::press(dialog, wxID_OK); }, std::string("engine-refused-") + c.caption);
      EXPECT_TRUE(box.shown) << c.caption;
      EXPECT_EQ(box.caption, c.caption);
      EXPECT_TRUE(dialog.IsModal()) << "the dialog stays open";
      test::spin(std::chrono::milliseconds(50));
      wxWindow* focus = wxWindow::FindFocus();
      EXPECT_TRUE(focus && focus->GetName() == c.focused) << c.caption;
      test::press(dialog, wxID_CANCEL);
    });
    EXPECT_FALSE(confirmed) << c.caption;
    EXPECT_TRUE(options.apiKey.empty());
  }
}

TEST_F(EngineDialogIntegration, TheLanguageListFollowsTheModelAndKeepsTheChosenCode) {
  EngineOptions options;
  options.apiKey = "k";
  options.model = "video";
  options.language = "pt";  // not a Google locale: the first row shows
  const bool confirmed = run(EngineKind::google, options, [&](wxDialog& dialog) {
    auto* language = test::control<wxComboBox>(dialog, names::language);
    auto* status = test::control<wxStaticText>(dialog, names::status);
    EXPECT_EQ(comboRows(language), std::vector<std::string>{"English (United States)"});
    EXPECT_EQ(language->GetSelection(), 0);
    EXPECT_EQ(text(status),
              "1 for this model, from the provider's documentation, read 2026-08-24. This provider publishes no "
              "list to ask for.");
    auto* model = test::control<wxChoice>(dialog, names::model);
    test::choose(model, 3);  // phone_call: en-US is still there
    EXPECT_EQ(language->GetCount(), 12u);
    EXPECT_EQ(language->GetStringSelection().utf8_string(), "English (United States)");
    test::choose(language, 0);  // en-AU
    test::choose(model, 4);     // video has no en-AU
    EXPECT_EQ(language->GetSelection(), 0);
    test::screenshot("engine-google-video");
    test::press(dialog, wxID_OK);
  });
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(options.model, "video");
  EXPECT_EQ(options.language, "en-US");
}

TEST_F(EngineDialogIntegration, AnEmptyLanguageSelectsTheAutoDetectRowOfALocalEngine) {
  EngineOptions options;
  options.model = "ggml-small.bin";
  options.language = "";
  options.gpuMode = 9;
  const bool confirmed = run(EngineKind::whisperCpp, options, [&](wxDialog& dialog) {
    auto* language = test::control<wxComboBox>(dialog, names::language);
    EXPECT_EQ(language->GetCount(), 101u);
    EXPECT_EQ(language->GetSelection(), 100);
    EXPECT_EQ(language->GetStringSelection().utf8_string(), "Auto-detect (one language per utterance)");
    EXPECT_EQ(text(test::control<wxStaticText>(dialog, names::status)),
              "The 100 languages the bundled Whisper accepts.");
    EXPECT_EQ(test::control<wxChoice>(dialog, names::gpu)->GetSelection(), 0);
    test::press(dialog, wxID_OK);
  });
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(options.language, "");
  EXPECT_EQ(options.gpuMode, 0);
  EXPECT_EQ(options.model, "ggml-small.bin");
}

TEST_F(EngineDialogIntegration, TheWheelOverAChoiceChangesNothing) {
  EngineOptions options;
  options.model = "ggml-small.bin";
  run(EngineKind::whisperCpp, options, [&](wxDialog& dialog) {
    for (const char* name : {names::model, names::language}) {
      auto* window = wxWindow::FindWindowByName(name, &dialog);
      auto* items = dynamic_cast<wxItemContainerImmutable*>(window);
      const int before = items->GetSelection();
      wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
      wheel.SetEventObject(window);
      wheel.m_wheelRotation = -120;
      wheel.m_wheelDelta = 120;
      wheel.m_linesPerAction = 3;
      EXPECT_TRUE(window->GetEventHandler()->ProcessEvent(wheel)) << name << ": the wheel is handled";
      EXPECT_EQ(items->GetSelection(), before) << name;
    }
    test::press(dialog, wxID_CANCEL);
  });
}

}  // namespace
}  // namespace velquarin::app
