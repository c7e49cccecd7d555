// The text output dialog on a private display, driven through the toolkit,
// with its model list asked from a loopback OpenRouter.
#include "app/dialogs/text_output_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

#include "app/dialogs/dialog_controls.h"
#include "dialog_driver.h"
#include "injection/open_router.h"
#include "support/connect_override.h"
#include "support/fake_https_server.h"
#include "support/log_capture.h"

namespace velquarin::app {
namespace {

namespace names = text_output_names;

// Each test fills `text` and `rewrite`, runs the dialog on them, then reads back what the dialog
// wrote into the same two records. Both records live as long as one test, so a loop that runs the
// dialog several times sees what the previous run stored unless it resets them.
class TextOutputDialogIntegration : public ::testing::Test {
 protected:
  // The toolkit has to be up before any dialog is built; without an Xvfb display every test stops
  // here rather than failing inside a constructor.
  void SetUp() override { ASSERT_TRUE(test::startDialogToolkit()) << "no Xvfb display"; }

  // test::whileModal calls runTextOutputDialog on the fixture's records and hands `drive` the
  // dialog while it is shown; the tests treat the result as true after OK and false after Cancel.
  bool run(const std::function<void(wxDialog&)>& drive) {
    return test::whileModal([&] { return runTextOutputDialog(text, rewrite); }, drive);
  }
  wxTextCtrl* field(wxDialog& dialog, const char* name) { return test::control<wxTextCtrl>(dialog, name); }

  core::TextOutputSettings text;
  core::RewriteSettings rewrite;
};

// A label as the user reads it: the line breaks of its wrapping are blanks.
std::string shownText(wxWindow* window) {
  // A missing window yields an empty string, so the EXPECT that follows reports a mismatch instead
  // of crashing.
  std::string label = window ? window->GetLabel().utf8_string() : std::string();
  // A wrapped label such as "Press Refresh to list the\nmodels ..." becomes "Press Refresh to list
  // the models ...", so it compares equal to the one-line sentence.
  std::replace(label.begin(), label.end(), '\n', ' ');
  return label;
}

// Builds a models reply with `count` entries whose ids count up from vendor/model-1000; for
// example, count 300 gives ids vendor/model-1000 to vendor/model-1299.
std::string modelsBody(int count) {
  std::string body = R"({"data":[)";
  for (int i = 0; i < count; ++i) {
    // A comma goes before every entry except the first, so the JSON stays valid; count 0 gives
    // {"data":[]}.
    if (i) body += ',';
    body += R"({"id":"vendor/model-)" + std::to_string(1000 + i) + R"(","name":"Model )" + std::to_string(1000 + i) +
            R"("})";
  }
  return body + "]}";
}

TEST_F(TextOutputDialogIntegration, OkStoresWhatWasTypedOnOneLineAndTheBuiltInInstructionAsEmpty) {
  text.typedCase = "UPPER";  // not an id: shows "As spoken"
  rewrite.enabled = true;
  rewrite.model = "vendor/kept";
  const bool confirmed = run([&](wxDialog& dialog) {
    EXPECT_EQ(dialog.GetTitle(), "Text output");
    EXPECT_EQ(test::control<wxChoice>(dialog, names::typedCase)->GetSelection(), 0);
    EXPECT_EQ(field(dialog, names::instruction)->GetValue().utf8_string(), injection::defaultRewriteInstruction);
    EXPECT_TRUE(field(dialog, names::apiKey)->HasFlag(wxTE_PASSWORD));
    field(dialog, names::prefix)->SetValue("   ");
    field(dialog, names::suffix)->SetValue(wxString::FromUTF8(" \u00bb #\"fim\""));
    field(dialog, names::remove)->SetValue(wxString::FromUTF8("#\u2026"));
    field(dialog, names::apiKey)->SetValue(" sk-or-v1-abc ");
    test::screenshot("text-output-shaping");
    test::press(dialog, wxID_OK);
  });
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(text.typedPrefix, "   ");
  EXPECT_EQ(text.typedSuffix, " \u00bb #\"fim\"");
  EXPECT_EQ(text.typedRemove, "#\u2026");
  EXPECT_EQ(text.typedCase, "none");
  EXPECT_EQ(rewrite.apiKey, "sk-or-v1-abc");
  EXPECT_EQ(rewrite.instruction, "");
  // No refresh was pressed, so the stored model comes back unchanged.
  EXPECT_EQ(rewrite.model, "vendor/kept");
}

TEST_F(TextOutputDialogIntegration, AMultiLineInstructionComesBackOnOneLine) {
  rewrite.instruction = "Fix typos.";
  ASSERT_TRUE(run([&](wxDialog& dialog) {
    EXPECT_EQ(field(dialog, names::instruction)->GetValue(), "Fix typos.");
    field(dialog, names::instruction)->SetValue("Fix typos.\nKeep names.");
    test::choose(test::control<wxChoice>(dialog, names::typedCase), 2);
    test::press(dialog, wxID_OK);
  }));
  EXPECT_EQ(rewrite.instruction, "Fix typos. Keep names.");
  EXPECT_EQ(text.typedCase, "lower");
}

// The rewrite box starts unticked here, so every rewrite control starts disabled; OK still reads
// them, which is why the key typed while disabled is stored and the model and app-name flag
// survive.
TEST_F(TextOutputDialogIntegration, TheRewriteControlsFollowTheRewriteBoxAndAreStillCollected) {
  rewrite.model = "a/b";
  rewrite.sendAppName = true;
  ASSERT_TRUE(run([&](wxDialog& dialog) {
    auto* box = dynamic_cast<wxCheckBox*>(dialog.FindWindow(DialogControlId::rewriteEnabled));
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->GetValue());
    // Each pass ticks the box on and then off again, so the next control is also checked starting
    // from the disabled state.
    for (wxWindow* control :
         {static_cast<wxWindow*>(field(dialog, names::apiKey)), wxWindow::FindWindowByName(names::model, &dialog),
          dialog.FindWindow(DialogControlId::refreshModels), static_cast<wxWindow*>(field(dialog, names::instruction)),
          wxWindow::FindWindowByName(names::appName, &dialog)}) {
      ASSERT_NE(control, nullptr);
      EXPECT_FALSE(control->IsEnabled()) << control->GetName();
      test::tick(box, true);
      EXPECT_TRUE(control->IsEnabled()) << control->GetName();
      test::tick(box, false);
    }
    // SetValue works on a disabled field, so this shows that OK collects the key even while
    // rewrite is off.
    field(dialog, names::apiKey)->SetValue("kept");
    test::press(dialog, wxID_OK);
  }));
  EXPECT_FALSE(rewrite.enabled);
  EXPECT_EQ(rewrite.apiKey, "kept");
  EXPECT_EQ(rewrite.model, "a/b");
  EXPECT_TRUE(rewrite.sendAppName);
}

TEST_F(TextOutputDialogIntegration, RefreshListsTheModelsWithTheStoredOneFirstOrLeavesTheListOnARefusal) {
  test::FakeHttpsServer server;
  // While `route` lives, connections to the OpenRouter host go to the local server's port.
  test::ConnectOverrideScope route({{std::string(injection::kOpenRouterHost), server.port()}});
  test::LogCapture log;
  rewrite.enabled = true;
  rewrite.apiKey = "sk-or";
  rewrite.model = "mine/stored";
  // Queued replies are served in order: the first Refresh gets 401 and the second gets 300 models.
  server.queue(test::FakeReply::answer(401, R"({"error":"no"})"));
  server.queue(test::FakeReply::answer(200, modelsBody(300)));
  ASSERT_TRUE(run([&](wxDialog& dialog) {
    auto* models = test::control<wxChoice>(dialog, names::model);
    auto* status = wxWindow::FindWindowByName(names::modelStatus, &dialog);
    // Before any refresh, the list holds only the stored model.
    EXPECT_EQ(models->GetCount(), 1u);
    EXPECT_EQ(shownText(status), "Press Refresh to list the models OpenRouter offers.");
    test::press(dialog, DialogControlId::refreshModels);
    EXPECT_EQ(log.count({"textOutputDialog: model list refused status=401"}), 1u);
    EXPECT_EQ(models->GetCount(), 1u);

    test::press(dialog, DialogControlId::refreshModels);
    // 300 fetched models plus the stored one, which is not among them, gives 301; the stored model
    // is placed first and selected.
    EXPECT_EQ(shownText(status), "301 models, as OpenRouter just listed them.");
    EXPECT_EQ(models->GetCount(), 301u);
    EXPECT_EQ(models->GetSelection(), 0);
    EXPECT_EQ(models->GetStringSelection(), "mine/stored");
    EXPECT_EQ(log.count({"textOutputDialog: model list refreshed count=301"}), 1u);
    // The list's grandparent is the notebook, and page 1 is the Rewrite page; it is shown only for
    // the screenshot.
    dynamic_cast<wxNotebook*>(models->GetGrandParent())->SetSelection(1);
    test::screenshot("text-output-rewrite");
    test::choose(models, 5);
    test::press(dialog, wxID_OK);
  }));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/api/v1/models");
  // The key is set, but the list request must carry no Authorization header.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "") << "the model list is asked without the key";
  EXPECT_EQ(rewrite.model, "vendor/model-1004");
}

// A refresh that brings no list says why under it, in the dialog's words,
// and the list keeps what it had.
TEST_F(TextOutputDialogIntegration, ARefreshThatFailsSaysWhyUnderTheModelList) {
  // One server serves every case; each case reopens the dialog and presses Refresh once.
  test::FakeHttpsServer server;
  test::ConnectOverrideScope route({{std::string(injection::kOpenRouterHost), server.port()}});
  rewrite.enabled = true;
  rewrite.apiKey = "sk-or";
  rewrite.model = "mine/stored";
  const std::string kept = ". The list keeps the models it had.";
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string shownStart;
  } cases[] = {
      {"refused", [&] { server.queue(test::FakeReply::answer(503)); },
       "Could not refresh the models: OpenRouter answered 503 \u2014 press Refresh again later" + kept},
      {"empty", [&] { server.queue(test::FakeReply::answer(200, R"({"data":[]})")); },
       "Could not refresh the models: OpenRouter listed no model \u2014 press Refresh again later" + kept},
      {"unreachable", [&] { server.stop(); },
       "Could not refresh the models: OpenRouter could not be reached \u2014 check the network connection, then "
       "press Refresh again ("},
  };
  // "unreachable" stops the server, so it must stay last: any case after it would find no server
  // to answer.
  for (const auto& c : cases) {
    c.arrange();
    ASSERT_TRUE(run([&](wxDialog& dialog) {
      auto* models = test::control<wxChoice>(dialog, names::model);
      auto* status = wxWindow::FindWindowByName(names::modelStatus, &dialog);
      ASSERT_NE(status, nullptr);
      dynamic_cast<wxNotebook*>(models->GetGrandParent())->SetSelection(1);
      test::press(dialog, DialogControlId::refreshModels);
      // Lets the status label's layout settle before its text and rectangle are read.
      test::spin(std::chrono::milliseconds(50));
      const std::string shown = shownText(status);
      EXPECT_EQ(shown.substr(0, c.shownStart.size()), c.shownStart) << c.name;
      EXPECT_EQ(shown.substr(shown.size() - kept.size()), kept) << c.name;
      EXPECT_EQ(models->GetCount(), 1u) << c.name;
      EXPECT_EQ(models->GetStringSelection(), "mine/stored") << c.name;
      // The status line has to fit wholly inside the dialog's client area on screen and inside its
      // parent, so the long failure text is not clipped.
      const wxRect client(dialog.ClientToScreen(wxPoint(0, 0)), dialog.GetClientSize());
      EXPECT_TRUE(client.Contains(status->GetScreenRect())) << c.name << ": shown whole";
      EXPECT_TRUE(wxRect(status->GetParent()->GetClientSize()).Contains(status->GetRect())) << c.name;
      test::screenshot(std::string("text-output-refresh-") + c.name);
      test::press(dialog, wxID_OK);
    })) << c.name;
    // The list kept only the stored model, so OK stores it again.
    EXPECT_EQ(rewrite.model, "mine/stored");
  }
}

// With rewrite on, OK needs a key and a model; each refusal shows the
// Rewrite page with the control to mend, from whichever page OK was pressed.
TEST_F(TextOutputDialogIntegration, OkWithRewriteOnRefusesAMissingKeyOrModelOnTheRewritePage) {
  // `focused` is a control id looked up on the dialog; 0 means the key field, which is found by
  // name instead.
  const struct {
    bool enabled;
    const char* key;
    const char* model;
    const char* caption;  // null: accepted
    int focused;          // the control id to mend, or 0 for the key field
  } cases[] = {
      {true, "sk-or", "", "No model chosen", DialogControlId::refreshModels},
      {true, "  ", "a/b", "Missing OpenRouter key", 0},
      {true, "sk\tor", "a/b", "Invalid OpenRouter key", 0},
      {false, "", "", nullptr, 0},
      {true, "sk-or", "a/b", nullptr, 0},
  };
  for (const auto& c : cases) {
    // Resets the record so one case's values never reach the next.
    rewrite = {};
    rewrite.enabled = c.enabled;
    rewrite.apiKey = c.key;
    rewrite.model = c.model;
    // A copy taken to check that a refused OK followed by Cancel stores nothing.
    const core::RewriteSettings before = rewrite;
    const std::string name = c.caption ? c.caption : "accepted";
    const bool confirmed = run([&](wxDialog& dialog) {
      auto* notebook = dynamic_cast<wxNotebook*>(field(dialog, names::apiKey)->GetGrandParent());
      // The dialog always opens on the first page, so a refusal has to switch to the Rewrite page
      // itself.
      ASSERT_EQ(notebook->GetSelection(), 0);
      // Presses OK and answers any message box that appears, returning whether one was shown and
      // its caption; a name is passed only for cases that expect a refusal.
      const auto box = test::answerMessageBox([&] { test::press(dialog, wxID_OK); },
                                              c.caption ? "text-output-refused-" + name : std::string());
      // An accepted OK closes the dialog, so nothing else is left to drive.
      if (!c.caption) {
        EXPECT_FALSE(box.shown) << box.caption;
        return;
      }
      EXPECT_EQ(box.caption, c.caption);
      EXPECT_TRUE(dialog.IsModal()) << name;
      EXPECT_EQ(notebook->GetSelection(), 1) << name << ": the Rewrite page is shown";
      // Gives the focus move, made after the message box, time to land before FindFocus is called.
      test::spin(std::chrono::milliseconds(50));
      wxWindow* focus = wxWindow::FindFocus();
      wxWindow* expected = c.focused ? dialog.FindWindow(c.focused) : field(dialog, names::apiKey);
      EXPECT_EQ(focus, expected) << name;
      test::press(dialog, wxID_CANCEL);
    });
    // Only the two accepted cases (rewrite off with nothing filled in, or rewrite on with a key
    // and a model) confirm; a blank key counts as missing, and a tab makes the key invalid.
    EXPECT_EQ(confirmed, c.caption == nullptr) << name;
    if (c.caption) {
      EXPECT_EQ(rewrite.apiKey, before.apiKey) << "nothing stored";
      EXPECT_EQ(rewrite.model, before.model);
    }
  }
}

// The Model row lines up with the key field above it: the choice starts
// where the field starts and the Refresh button ends where it ends.
TEST_F(TextOutputDialogIntegration, TheModelRowLinesUpWithTheKeyField) {
  // Rewrite is on so the Model row is enabled; the page is switched and layout given time before
  // the rectangles are compared.
  rewrite.enabled = true;
  run([&](wxDialog& dialog) {
    auto* key = field(dialog, names::apiKey);
    dynamic_cast<wxNotebook*>(key->GetGrandParent())->SetSelection(1);
    test::spin(std::chrono::milliseconds(100));
    const wxRect keyRect = key->GetRect();
    const wxRect model = wxWindow::FindWindowByName(names::model, &dialog)->GetRect();
    const wxRect refresh = dialog.FindWindow(DialogControlId::refreshModels)->GetRect();
    // The choice's left edge equals the key field's left edge, and Refresh's right edge equals the
    // key field's right edge.
    EXPECT_EQ(model.GetLeft(), keyRect.GetLeft());
    EXPECT_EQ(refresh.GetRight(), keyRect.GetRight());
    test::press(dialog, wxID_CANCEL);
  });
}

// Cancel leaves both records as they were, even after edits in both of them.
TEST_F(TextOutputDialogIntegration, CancelChangesNeitherRecord) {
  text.typedPrefix = "p";
  rewrite.apiKey = "k";
  EXPECT_FALSE(run([&](wxDialog& dialog) {
    field(dialog, names::prefix)->SetValue("other");
    field(dialog, names::apiKey)->SetValue("other");
    test::press(dialog, wxID_CANCEL);
  }));
  EXPECT_EQ(text.typedPrefix, "p");
  EXPECT_EQ(rewrite.apiKey, "k");
}

// The rewrite box starts unticked here, yet a key holding a tab is still refused, and Cancel then
// leaves the stored key empty.
TEST_F(TextOutputDialogIntegration, AKeyHoldingATabIsRefusedWithAMessage) {
  EXPECT_FALSE(run([&](wxDialog& dialog) {
    field(dialog, names::apiKey)->SetValue("sk\tor");
    const auto box = test::answerMessageBox([&] { test::press(dialog, wxID_OK); });
    EXPECT_EQ(box.caption, "Invalid OpenRouter key");
    EXPECT_TRUE(dialog.IsModal());
    test::press(dialog, wxID_CANCEL);
  }));
  EXPECT_EQ(rewrite.apiKey, "");
}

}  // namespace
}  // namespace velquarin::app
