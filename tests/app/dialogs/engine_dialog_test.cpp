// The engine dialog on a private display, driven through the toolkit.
#include "app/dialogs/engine_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <utility>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/notebook.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/dialogs/engine_form.h"
#include "core/settings.h"
#include "core/settings_file.h"
#include "stt/cublas_probe.h"
#include "dialog_driver.h"
#include "support/connect_override.h"
#include "support/fake_https_server.h"
#include "support/log_capture.h"
#include "support/test_data.h"

namespace velquarin::app {
namespace {

namespace names = engine_dialog_names;
using stt::EngineKind;
using stt::EngineOptions;
using namespace std::chrono_literals;

// Fixture for every test below. Each test opens real dialogs through run, so the display and
// toolkit must be up before any test body runs.
class EngineDialogIntegration : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp stops gtest from running the test body, so no dialog is ever opened
  // when the display could not be started.
  void SetUp() override { ASSERT_TRUE(test::startDialogToolkit()) << "no Xvfb display"; }

  // Opens the dialog of `kind` on `options` and runs `drive` while it is up.
  bool run(EngineKind kind, EngineOptions& options, const std::function<void(wxDialog&)>& drive) {
    // Returns whatever whileModal gets back from runEngineDialog. The tests read it as true when
    // OK confirmed the dialog and false after Cancel. Each drive below closes the dialog itself by
    // pressing OK or Cancel.
    return test::whileModal([&] { return runEngineDialog(kind, options); }, drive);
  }
};

// A label as the user reads it: the line breaks of its wrapping are blanks.
std::string text(wxWindow* window) {
  // A null window gives an empty string, so a missing control fails the comparison instead of
  // crashing. Turning each break into a blank lets a wrapped label compare equal to its one-line
  // text at any width.
  std::string label = window ? window->GetLabel().utf8_string() : std::string();
  std::replace(label.begin(), label.end(), '\n', ' ');
  return label;
}

// Drops spaces and line breaks alike. Texts compared this way match however wrapping placed its
// breaks, even where a break splits a word and replaces no space.
std::string withoutBlanks(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }), text.end());
  return text;
}

// Rows come back in list order as UTF-8, so an index found in the result is the index test::choose
// expects.
std::vector<std::string> comboRows(wxComboBox* combo) {
  std::vector<std::string> rows;
  for (unsigned i = 0; i < combo->GetCount(); ++i) rows.push_back(combo->GetString(i).utf8_string());
  return rows;
}

// Table-driven: each row says which optional controls the dialog of that kind must have. Presence
// is checked by looking the control up by name and type, so a control missing or of the wrong type
// both count as absent.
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
  // Each kind starts from fresh defaults out of core::Settings, so no case sees options left
  // behind by an earlier one.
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
      // This build computes on the processor only: no GPU row to offer.
      EXPECT_EQ(test::control<wxChoice>(dialog, names::gpu) != nullptr, c.gpu && stt::kRuntimeHasGpuPath) << id;
      EXPECT_EQ(test::control<wxSpinCtrlDouble>(dialog, names::temperature) != nullptr, c.temperature) << id;
      EXPECT_NE(test::control<wxComboBox>(dialog, names::language), nullptr) << id;
      // Feature labels come from the same describeEngine catalog the dialog uses, so the check
      // follows the catalog rather than a copied list.
      for (const auto& feature : info.features) EXPECT_NE(test::byLabel(dialog, feature.label), nullptr) << id;
      EXPECT_EQ(test::byLabel(dialog, liveSwitchLabel(c.kind)) != nullptr, info.hasLive) << id;
      // The key is typed only after its mask is checked, so the screenshots below show typed text
      // hidden.
      if (auto* key = test::control<wxTextCtrl>(dialog, names::apiKey)) {
        EXPECT_TRUE(key->HasFlag(wxTE_PASSWORD)) << id << ": the key field masks what is typed";
        key->SetValue("sk-visible-if-unmasked");
      }
      // The language combo sits on the Basic page, and that page's parent is the notebook whenever
      // the dialog has two pages.
      wxWindow* basic = test::control<wxComboBox>(dialog, names::language)->GetParent();
      auto* notebook = dynamic_cast<wxNotebook*>(basic->GetParent());
      // The local engines' Advanced page would hold the GPU row alone: without
      // it their Basic page stands alone, with no notebook round it.
      const bool advanced = !(c.gpu && !stt::kRuntimeHasGpuPath);
      if (advanced) {
        ASSERT_NE(notebook, nullptr) << id;
        EXPECT_EQ(notebook->GetPageCount(), 2u) << id;
      } else {
        // Without a notebook, the Basic page is a direct child of the dialog, and no child of the
        // dialog may be a notebook.
        EXPECT_EQ(basic->GetParent(), &dialog) << id;
        for (wxWindow* child : dialog.GetChildren()) EXPECT_EQ(dynamic_cast<wxNotebook*>(child), nullptr) << id;
      }
      test::screenshot("engine-" + id + "-basic");
      if (advanced) {
        // Page index 1 is the Advanced page; its screenshot is taken only when it exists.
        notebook->SetSelection(1);
        test::screenshot("engine-" + id + "-advanced");
      }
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
    // The key carries two blanks on each side plus an accented letter, a hash and quotes. Only the
    // outer blanks may go: the stored key must keep every inner character.
    test::control<wxTextCtrl>(dialog, names::apiKey)->SetValue(wxString::FromUTF8("  sk-proj-\u00e9#\"1\"  "));
    // Row 0 of the model choice is what the log check at the end records as gpt-transcribe, with
    // two choices in all.
    test::choose(test::control<wxChoice>(dialog, names::model), 0);
    auto* language = test::control<wxComboBox>(dialog, names::language);
    const auto rows = comboRows(language);
    EXPECT_EQ(rows.back(), "Auto-detect (one language per utterance)");
    // The German row is found by its exact text: name, two blanks, a dash, two blanks, then the
    // code. OK must store only the code "de".
    test::choose(language, static_cast<int>(std::find(rows.begin(), rows.end(), "German  \u2014  de") - rows.begin()));
    test::control<wxTextCtrl>(dialog, names::prompt)
        ->SetValue(wxString::FromUTF8("Zo\u00eb, #hash,\n\"quoted\"\nthird"));
    test::control<wxSpinCtrlDouble>(dialog, names::temperature)->SetValue(0.3);
    test::tick(test::byLabel(dialog, liveSwitchLabel(EngineKind::openAi)), true);
    // Any message box raised by OK is captured and answered. None may appear; if one does, the
    // failure prints its caption, its text and the key as the field holds it.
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
  // Exactly one such log line means writing the model back logs once. It records the old and new
  // model, the selected index and the number of choices.
  EXPECT_EQ(log.count({"engineDialog: model written was=whisper-1 now=gpt-transcribe selection=0 choices=2"}), 1u);
}

TEST_F(EngineDialogIntegration, CancelAfterChangingEverythingLeavesTheOptionsAsTheyWere) {
  EngineOptions options;
  options.apiKey = "k";
  options.model = "nova-3";
  options.prompt = "one";
  // A copy taken before the dialog opens, to compare each field against after Cancel.
  const EngineOptions before = options;
  const bool confirmed = run(EngineKind::deepgram, options, [&](wxDialog& dialog) {
    test::control<wxTextCtrl>(dialog, names::apiKey)->SetValue("other");
    test::choose(test::control<wxChoice>(dialog, names::model), 1);
    test::choose(test::control<wxComboBox>(dialog, names::language), 2);
    test::control<wxTextCtrl>(dialog, names::prompt)->SetValue("two");
    // Every Deepgram feature is ticked, so the numerals and fillerWords checks below show that
    // ticks made before Cancel are not written back.
    for (const auto& feature : stt::deepgramFeatures()) test::tick(test::byLabel(dialog, feature.label), true);
    test::press(dialog, wxID_CANCEL);
  });
  // Cancel makes run report false, and no field of options may differ from the copy.
  EXPECT_FALSE(confirmed);
  EXPECT_EQ(options.apiKey, before.apiKey);
  EXPECT_EQ(options.model, before.model);
  EXPECT_EQ(options.language, before.language);
  EXPECT_EQ(options.prompt, before.prompt);
  EXPECT_EQ(options.numerals, before.numerals);
  EXPECT_EQ(options.fillerWords, before.fillerWords);
}

// pressedOn is the page shown when OK is pressed. shown is the page the dialog must switch to
// after refusing: page 0 for the key, page 1 for the endpoint.
TEST_F(EngineDialogIntegration, OkRefusesAMissingKeyOrResourceNameAndStaysOpenOnTheField) {
  // Each OK is pressed from the page the faulty field is not on.
  const struct {
    EngineKind kind;
    const char* key;
    const char* endpoint;
    const char* caption;
    const char* focused;
    int pressedOn;
    int shown;
  } cases[] = {
      {EngineKind::groq, "   ", nullptr, "Missing API key", names::apiKey, 1, 0},
      {EngineKind::groq, "sk-1\tsk-2", nullptr, "Invalid API key", names::apiKey, 1, 0},
      {EngineKind::azure, "key", "  ", "Missing endpoint", names::endpoint, 0, 1},
      {EngineKind::azure, "key", "https://r.cognitiveservices.azure.com", "Invalid resource name", names::endpoint, 0,
       1},
  };
  for (const auto& c : cases) {
    EngineOptions options;
    const bool confirmed = run(c.kind, options, [&](wxDialog& dialog) {
      test::control<wxTextCtrl>(dialog, names::apiKey)->SetValue(wxString::FromUTF8(c.key));
      if (c.endpoint) test::control<wxTextCtrl>(dialog, names::endpoint)->SetValue(c.endpoint);
      // The combo's grandparent is the notebook (combo, Basic page, notebook). Both kinds in the
      // table have two pages, so the cast is not null here.
      auto* notebook = dynamic_cast<wxNotebook*>(test::control<wxComboBox>(dialog, names::language)->GetGrandParent());
      notebook->SetSelection(static_cast<std::size_t>(c.pressedOn));
      const test::MessageBoxSeen box =
          test::answerMessageBox([&] { test::press(dialog, wxID_OK); }, std::string("engine-refused-") + c.caption);
      EXPECT_TRUE(box.shown) << c.caption;
      EXPECT_EQ(box.caption, c.caption);
      // IsModal still true after the box is answered means OK refused without ending the modal
      // loop.
      EXPECT_TRUE(dialog.IsModal()) << "the dialog stays open";
      EXPECT_EQ(notebook->GetSelection(), c.shown) << c.caption << ": the page of the field is shown";
      // Letting events run for 50 ms allows the pending focus change to land before FindFocus is
      // read.
      test::spin(std::chrono::milliseconds(50));
      wxWindow* focus = wxWindow::FindFocus();
      // Controls are looked up by window name, so focus on the faulty field shows as the focused
      // window carrying that field's name.
      EXPECT_TRUE(focus && focus->GetName() == c.focused) << c.caption;
      test::press(dialog, wxID_CANCEL);
    });
    EXPECT_FALSE(confirmed) << c.caption;
    // A refusal followed by Cancel leaves the key unwritten, so it stays empty.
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
    // With the stored model "video", the list has a single row, and the stored "pt" falls back to
    // it.
    EXPECT_EQ(comboRows(language), std::vector<std::string>{"English (United States)"});
    EXPECT_EQ(language->GetSelection(), 0);
    EXPECT_EQ(text(status),
              "1 for this model, from the provider's documentation, read 2026-08-24. This provider publishes no "
              "list to ask for.");
    auto* model = test::control<wxChoice>(dialog, names::model);
    // Switching to phone_call grows the list to 12 rows. The selection follows the locale, not the
    // row index, so en-US stays selected.
    test::choose(model, 3);  // phone_call: en-US is still there
    EXPECT_EQ(language->GetCount(), 12u);
    EXPECT_EQ(language->GetStringSelection().utf8_string(), "English (United States)");
    test::choose(language, 0);  // en-AU
    test::choose(model, 4);     // video has no en-AU
    // en-AU is gone after switching back to video, so the selection falls to row 0. OK then stores
    // en-US, not the earlier pick.
    EXPECT_EQ(language->GetSelection(), 0);
    test::screenshot("engine-google-video");
    test::press(dialog, wxID_OK);
  });
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(options.model, "video");
  EXPECT_EQ(options.language, "en-US");
}

// Google's rows are locales: a stored language code selects a row of that
// language (the locale Google is sent for it when the list has it), and OK
// without a touch stores that row.
TEST_F(EngineDialogIntegration, AStoredLanguageCodeSelectsARowOfThatLanguageInGooglesLocales) {
  // shown is the row expected to be selected when the dialog opens. stored is the locale OK writes
  // back when nothing was touched.
  const struct {
    const char* model;
    const char* language;
    const char* shown;
    const char* stored;
  } cases[] = {
      {"latest_short", "pt", "Portuguese (Portugal)", "pt-PT"},  // the defaults
      {"phone_call", "pt", "Portuguese (Brazil)", "pt-BR"},      // its only Portuguese
      {"command_and_search", "nl", "Dutch (Belgium)", "nl-BE"},  // the first Dutch row
      {"command_and_search", "es-MX", "Spanish (Mexico)", "es-MX"},
      {"video", "pt", "English (United States)", "en-US"},  // no Portuguese at all
      {"latest_long", "", "Arabic (Algeria)", "ar-DZ"},
  };
  for (const auto& c : cases) {
    // Google defaults give each case a full option set; only key, model and language are varied.
    EngineOptions options = core::Settings{}.engines[EngineKind::google];
    options.apiKey = "k";
    options.model = c.model;
    options.language = c.language;
    const bool confirmed = run(EngineKind::google, options, [&](wxDialog& dialog) {
      auto* language = test::control<wxComboBox>(dialog, names::language);
      EXPECT_EQ(language->GetStringSelection().utf8_string(), c.shown) << c.model << " " << c.language;
      // Only the default case is photographed.
      if (std::string(c.model) == "latest_short") test::screenshot("engine-google-default-language");
      test::press(dialog, wxID_OK);
    });
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(options.language, c.stored) << c.model << " " << c.language;
  }
}

// While the provider is asked, the indicator spins on the status line's row,
// left of its text, on the page and clear of every other control.
TEST_F(EngineDialogIntegration, TheIndicatorSitsBesideTheStatusLineWhileTheProviderIsAsked) {
  test::FakeHttpsServer server;
  // The reply is held, so the listing stays in progress while the layout is measured.
  server.reply(test::FakeReply::hold());
  // Requests to the Deepgram host go to the local server while route lives.
  test::ConnectOverrideScope route({{"api.deepgram.com", server.port()}});
  EngineOptions options = core::Settings{}.engines[EngineKind::deepgram];
  options.apiKey = "k";
  run(EngineKind::deepgram, options, [&](wxDialog& dialog) {
    auto* indicator = wxWindow::FindWindowByName(names::indicator, &dialog);
    auto* status = test::control<wxStaticText>(dialog, names::status);
    ASSERT_NE(indicator, nullptr);
    // Before any request, the indicator exists but is hidden.
    EXPECT_FALSE(indicator->IsShown());
    test::dropDown(test::control<wxComboBox>(dialog, names::language));
    // Waiting for the request to reach the server ensures the listing has started. The spin that
    // follows gives the dialog time to show the indicator and lay out again.
    ASSERT_TRUE(server.waitForRequests(1));
    test::spin(100ms);
    ASSERT_TRUE(indicator->IsShown());
    EXPECT_EQ(text(status), "Asking the provider which languages this model transcribes\u2026");
    wxWindow* page = status->GetParent();
    ASSERT_EQ(indicator->GetParent(), page);
    const wxRect spinner = indicator->GetRect();
    const wxRect line = status->GetRect();
    // The page's client area has its origin at 0,0, so the children's GetRect values, which are in
    // page coordinates, compare with it directly.
    const wxRect pageArea(page->GetClientSize());
    EXPECT_FALSE(spinner.IsEmpty());
    EXPECT_TRUE(pageArea.Contains(spinner)) << spinner.x << "," << spinner.y;
    EXPECT_TRUE(pageArea.Contains(line));
    EXPECT_LT(spinner.GetRight(), line.GetLeft()) << "the indicator is left of the text";
    // Two rows share a line when each top is at or above the other's bottom. For example, 10..26
    // and 12..28 overlap because 10 <= 28 and 12 <= 26.
    EXPECT_TRUE(spinner.GetTop() <= line.GetBottom() && line.GetTop() <= spinner.GetBottom()) << "on its row";
    // Hidden siblings are skipped, since a hidden window's rectangle takes no room on screen.
    for (wxWindow* other : page->GetChildren()) {
      if (other == indicator || !other->IsShown()) continue;
      EXPECT_FALSE(other->GetRect().Intersects(spinner))
          << other->GetClassInfo()->GetClassName() << " " << other->GetLabel().utf8_string();
    }
    test::screenshot("engine-deepgram-asking");
    test::press(dialog, wxID_CANCEL);
  });
}

// A listing that fails says what failed in the dialog's words, the HTTP
// client's own text after it; the long line wraps and the dialog grows.
TEST_F(EngineDialogIntegration, ALongListingErrorWrapsWholeInsideTheDialogAndNamesTheFieldAsLabelled) {
  // 31 characters of prefix plus 32 letters make 63, the longest label a host name allows, so the
  // host name is too long for one line.
  const std::string resource = "velquarin-dictation-westeurope-" + std::string(32, 'r');  // 63 letters
  test::FakeHttpsServer server;
  test::ConnectOverrideScope route({{resource + ".api.cognitive.microsoft.com", server.port()}});
  // The route is set up before the server stops, so connecting to its port is refused rather than
  // sent elsewhere.
  server.stop();  // nobody listens: the connection is refused
  EngineOptions options;
  options.apiKey = "k";
  options.endpoint = resource;
  run(EngineKind::azure, options, [&](wxDialog& dialog) {
    auto* status = test::control<wxStaticText>(dialog, names::status);
    const wxSize before = dialog.GetSize();
    test::dropDown(test::control<wxComboBox>(dialog, names::language));
    // rfind with position 0 is a starts-with test. The wait allows up to 10 s for the refused
    // connection to be reported.
    ASSERT_TRUE(test::spinUntil([&] { return text(status).rfind("Could not ask the provider: ", 0) == 0; }, 10s));
    test::spin(100ms);
    const std::string shown = text(status);
    // At least 300 characters forces the line to wrap at the page's width.
    EXPECT_GE(shown.size(), 300u) << shown;
    // Whole: every character is there; the wrapping only adds line breaks,
    // in a host name too long for one line as well.
    const std::string expected = "Could not ask the provider: could not reach Azure AI Speech at " + resource +
                                 ".api.cognitive.microsoft.com \u2014 check the resource name on the Advanced page "
                                 "and the network connection, then open the list again (Failed to connect";
    // Both texts are compared without blanks, as a prefix, so breaks inserted anywhere (even
    // inside the host name) do not matter. The expected text stops at the HTTP client's opening
    // words, because the rest of the line is the client's own.
    EXPECT_EQ(withoutBlanks(shown).rfind(withoutBlanks(expected), 0), 0u) << shown;
    // The internal setting name must not reach the user; the field is named as its label reads.
    EXPECT_EQ(shown.find("azure.endpoint"), std::string::npos) << shown;
    // A line break in the label itself shows the wrapping is done by inserting breaks.
    EXPECT_NE(status->GetLabel().Find('\n'), wxNOT_FOUND) << "wrapped";

    // Screen coordinates let the status line, nested in a page inside a notebook, be compared with
    // the dialog's client area.
    const wxRect client(dialog.ClientToScreen(wxPoint(0, 0)), dialog.GetClientSize());
    const wxRect line = status->GetScreenRect();
    EXPECT_TRUE(client.Contains(line)) << "status " << line.x << "," << line.y << " " << line.width << "x"
                                       << line.height << " in " << client.width << "x" << client.height;
    EXPECT_TRUE(wxRect(status->GetParent()->GetClientSize()).Contains(status->GetRect()));
    EXPECT_EQ(dialog.GetSize().x, before.x) << "it wraps to the page's width";
    EXPECT_GT(dialog.GetSize().y, before.y) << "the dialog grows to fit it";
    // OK and Cancel must stay inside the client area and not be covered by the grown status line.
    for (int id : {wxID_OK, wxID_CANCEL}) {
      const wxRect button = dialog.FindWindow(id)->GetScreenRect();
      EXPECT_TRUE(client.Contains(button));
      EXPECT_FALSE(button.Intersects(line));
    }
    test::screenshot("engine-azure-listing-failed");
    test::press(dialog, wxID_CANCEL);
  });
}

// The spinning indicator and the status lines beside it take no room the
// dialog does not have: it keeps its size while the provider is asked and
// once it has answered.
TEST_F(EngineDialogIntegration, TheDialogKeepsItsSizeBeforeDuringAndAfterAskingTheProvider) {
  test::FakeHttpsServer server;
  std::promise<void> release;
  // The shared future is copied into the handler, so the server thread can wait on it while the
  // test keeps the promise.
  std::shared_future<void> released = release.get_future().share();
  server.handle([released](const test::ReceivedRequest&) {
    released.wait();
    // Once released, the server answers with one model, nova-3, and its two language codes.
    return test::FakeReply::answer(200, R"({"stt":[{"canonical_name":"nova-3","languages":["en","pt-BR"]}]})");
  });
  test::ConnectOverrideScope route({{"api.deepgram.com", server.port()}});
  EngineOptions options = core::Settings{}.engines[EngineKind::deepgram];
  options.apiKey = "k";
  options.model = "nova-3";
  run(EngineKind::deepgram, options, [&](wxDialog& dialog) {
    auto* indicator = wxWindow::FindWindowByName(names::indicator, &dialog);
    auto* status = test::control<wxStaticText>(dialog, names::status);
    const wxSize before = dialog.GetSize();
    const wxRect statusBefore = status->GetRect();
    test::dropDown(test::control<wxComboBox>(dialog, names::language));
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    // A shown indicator means the request is in flight and the handler is still waiting.
    ASSERT_TRUE(test::spinUntil([&] { return indicator->IsShown(); }, 10s));
    test::spin(200ms);
    EXPECT_EQ(dialog.GetSize(), before) << "while asking: " << dialog.GetSize().x << "x" << dialog.GetSize().y
                                        << ", was " << before.x << "x" << before.y;
    // An unchanged bottom edge of the status line means the rows below were not pushed down.
    EXPECT_EQ(status->GetRect().GetBottom(), statusBefore.GetBottom()) << "the rows below stay where they were";
    // Fulfilling the promise unblocks the handler, so the server answers and the listing
    // completes.
    release.set_value();
    ASSERT_TRUE(test::spinUntil([&] { return !indicator->IsShown(); }, 20s));
    test::spin(200ms);
    // No "Could not" in the status means the listing succeeded rather than failed.
    EXPECT_EQ(text(status).find("Could not"), std::string::npos) << text(status);
    EXPECT_EQ(dialog.GetSize(), before) << "after asking: " << dialog.GetSize().x << "x" << dialog.GetSize().y
                                        << ", was " << before.x << "x" << before.y;
    test::press(dialog, wxID_CANCEL);
  });
}

// A listing that fails at once (no resource name to ask) wraps its words to
// the page's edge, and the dialog keeps its width.
TEST_F(EngineDialogIntegration, AListingThatFailsAtOnceWrapsToThePageWithoutWideningTheDialog) {
  EngineOptions options;
  // With a key but no endpoint, the listing has no resource name to ask, so it fails without
  // touching the network.
  options.apiKey = "k";
  run(EngineKind::azure, options, [&](wxDialog& dialog) {
    auto* status = test::control<wxStaticText>(dialog, names::status);
    const wxSize before = dialog.GetSize();
    test::dropDown(test::control<wxComboBox>(dialog, names::language));
    ASSERT_TRUE(test::spinUntil([&] { return text(status).rfind("Could not ask the provider", 0) == 0; }, 10s));
    test::spin(200ms);
    EXPECT_EQ(dialog.GetSize().x, before.x);
    wxWindow* page = status->GetParent();
    const int room = page->GetClientSize().x - 24;
    // Passing '\0' as the escape character turns escaping off, so the label splits at every line
    // break.
    const wxArrayString lines = wxSplit(status->GetLabel(), '\n', '\0');
    ASSERT_GE(lines.size(), 2u) << text(status);
    // The last line is skipped, since no word follows it.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      // Each line must fit in room, yet adding the next line's first word must overflow it.
      // Together these show each break falls as late as the width allows.
      EXPECT_LE(status->GetTextExtent(lines[i]).x, room) << lines[i].utf8_string();
      // BeforeFirst returns the whole next line when it has no blank, so a one-word line still
      // counts as a word.
      const wxString nextWord = lines[i + 1].BeforeFirst(' ');
      EXPECT_GT(status->GetTextExtent(lines[i] + " " + nextWord).x, room)
          << "line " << i << " wraps short of the edge: " << lines[i].utf8_string();
    }
    EXPECT_LE(status->GetRect().GetRight(), page->GetClientSize().x - 12);
    test::press(dialog, wxID_CANCEL);
  });
}

TEST_F(EngineDialogIntegration, AnEmptyLanguageSelectsTheAutoDetectRowOfALocalEngine) {
  EngineOptions options;
  options.model = "ggml-small.bin";
  options.language = "";
  const bool confirmed = run(EngineKind::whisperCpp, options, [&](wxDialog& dialog) {
    auto* language = test::control<wxComboBox>(dialog, names::language);
    // 101 rows are 100 languages plus the Auto-detect row, which is last at index 100.
    EXPECT_EQ(language->GetCount(), 101u);
    EXPECT_EQ(language->GetSelection(), 100);
    EXPECT_EQ(language->GetStringSelection().utf8_string(), "Auto-detect (one language per utterance)");
    EXPECT_EQ(text(test::control<wxStaticText>(dialog, names::status)),
              "The 100 languages the bundled Whisper accepts.");
    test::press(dialog, wxID_OK);
  });
  ASSERT_TRUE(confirmed);
  // The Auto-detect row stores the empty language, and OK keeps the model as it was.
  EXPECT_EQ(options.language, "");
  EXPECT_EQ(options.model, "ggml-small.bin");
}

// A build without a GPU path offers no CUDA row for a mode it can run, and OK
// leaves the stored mode as it was.
TEST_F(EngineDialogIntegration, WithoutAGpuPathTheCudaRowIsAbsentAndTheStoredModeKept) {
  // The test compiles only in a build without a GPU path; elsewhere the build fails here instead
  // of the test passing wrongly.
  static_assert(!stt::kRuntimeHasGpuPath, "this build computes on the processor only");
  for (const EngineKind kind : {EngineKind::whisperCpp, EngineKind::ct2}) {
    // Stored modes include values with no row shown. OK must write each of them back unchanged,
    // since the dialog has no row to read.
    for (const int mode : {0, 2, 9}) {
      EngineOptions options = core::Settings{}.engines[kind];
      options.gpuMode = mode;
      const std::string id(stt::engineId(kind));
      const bool confirmed = run(kind, options, [&](wxDialog& dialog) {
        EXPECT_EQ(test::control<wxChoice>(dialog, names::gpu), nullptr) << id;
        EXPECT_EQ(test::byLabel(dialog, "CUDA:"), nullptr) << id;
        test::press(dialog, wxID_OK);
      });
      ASSERT_TRUE(confirmed) << id;
      EXPECT_EQ(options.gpuMode, mode) << id;
    }
  }
}

// An older settings file's "cuda = yes" forces the GPU, which keeps a local
// engine of this build from starting: the dialog shows the CUDA row for that
// mode, says why, and OK with Auto or No undoes it for good.
TEST_F(EngineDialogIntegration, AForcedGpuFromAnOldSettingsFileCanBeUndone) {
  static_assert(!stt::kRuntimeHasGpuPath, "this build computes on the processor only");
  test::TempDir dir;
  const auto settingsFile = dir.path() / "settings.txt";
  const auto masterKey = dir.path() / "master.key";
  { std::ofstream(settingsFile) << "engine = whisperCpp\nmodel = ggml-small.bin\ncuda = yes\n"; }
  core::Settings settings = core::loadSettings(settingsFile, masterKey);
  // Each kind is paired with the row to pick. The loop asserts that the single "cuda = yes" line
  // loaded as mode 1 for both kinds.
  for (const auto& [kind, choose] : {std::pair{EngineKind::whisperCpp, 0}, std::pair{EngineKind::ct2, 2}}) {
    const std::string id(stt::engineId(kind));
    ASSERT_EQ(settings.engines[kind].gpuMode, 1) << id;
    // The options are passed by reference, so OK writes straight into settings, which are then
    // saved.
    const bool confirmed = run(kind, settings.engines[kind], [&](wxDialog& dialog) {
      auto* gpu = test::control<wxChoice>(dialog, names::gpu);
      ASSERT_NE(gpu, nullptr) << id;
      EXPECT_EQ(gpu->GetStringSelection().utf8_string(), "Yes (force GPU)") << id;
      EXPECT_NE(test::byLabel(dialog, "CUDA:"), nullptr) << id;
      EXPECT_EQ(text(test::control<wxStaticText>(dialog, names::gpuNote)), gpuChoiceNote()) << id;
      // The row's grandparent is the notebook, and the row sits on page 1.
      auto* notebook = dynamic_cast<wxNotebook*>(gpu->GetParent()->GetParent());
      ASSERT_NE(notebook, nullptr) << id << ": the row is on the Advanced page";
      notebook->SetSelection(1);
      test::screenshot("engine-" + id + "-forced-gpu");
      test::choose(gpu, choose);
      test::press(dialog, wxID_OK);
    });
    ASSERT_TRUE(confirmed) << id;
    // The chosen row index equals the stored mode here: row 0 stores 0 and row 2 stores 2.
    EXPECT_EQ(settings.engines[kind].gpuMode, choose) << id;
  }
  // Saving and reading back shows the undone modes persist in the file, not only in memory.
  ASSERT_TRUE(core::saveSettings(settingsFile, settings, masterKey));
  const core::Settings reread = core::loadSettings(settingsFile, masterKey);
  EXPECT_EQ(reread.engines[EngineKind::whisperCpp].gpuMode, 0);
  EXPECT_EQ(reread.engines[EngineKind::ct2].gpuMode, 2);

  // Once undone, the row goes back to where this build keeps it: out of sight.
  EngineOptions options = reread.engines[EngineKind::whisperCpp];
  // With mode 0 read back, the dialog hides the CUDA row again.
  run(EngineKind::whisperCpp, options, [&](wxDialog& dialog) {
    EXPECT_EQ(test::control<wxChoice>(dialog, names::gpu), nullptr);
    test::press(dialog, wxID_CANCEL);
  });
}

TEST_F(EngineDialogIntegration, TheWheelOverAChoiceChangesNothing) {
  EngineOptions options;
  options.model = "ggml-small.bin";
  run(EngineKind::whisperCpp, options, [&](wxDialog& dialog) {
    for (const char* name : {names::model, names::language}) {
      auto* window = wxWindow::FindWindowByName(name, &dialog);
      // wxChoice and wxComboBox share this base, which gives both the same GetSelection.
      auto* items = dynamic_cast<wxItemContainerImmutable*>(window);
      const int before = items->GetSelection();
      wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
      wheel.SetEventObject(window);
      // A rotation of -120 with a delta of 120 is one notch downward.
      wheel.m_wheelRotation = -120;
      wheel.m_wheelDelta = 120;
      wheel.m_linesPerAction = 3;
      // ProcessEvent returning true means a handler took the wheel without skipping it. The
      // unchanged selection shows that handler does not move the selection.
      EXPECT_TRUE(window->GetEventHandler()->ProcessEvent(wheel)) << name << ": the wheel is handled";
      EXPECT_EQ(items->GetSelection(), before) << name;
    }
    test::press(dialog, wxID_CANCEL);
  });
}

}  // namespace
}  // namespace velquarin::app
