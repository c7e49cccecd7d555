// The logs dialog on a private display, driven through the toolkit.
#include "app/dialogs/logs_dialog.h"

#include <gtest/gtest.h>

#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/dialogs/dialog_controls.h"
#include "core/log_store.h"
#include "dialog_driver.h"
#include "support/scoped_env.h"
#include "support/test_data.h"

namespace velquarin::app {
namespace {

namespace names = logs_dialog_names;

// Runs the real dialog on the test display. HOME and XDG_CONFIG_HOME point into a fresh temporary
// folder, so core::logRoot({}) resolves inside it and no folder outside it is read or made.
class LogsDialogIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Failing here stops the test before any dialog is made when the toolkit cannot start.
    ASSERT_TRUE(test::startDialogToolkit()) << "no Xvfb display";
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home.path() / "config").string());
  }
  // whileModal shows the dialog, calls drive while it is modal, and returns runLogsDialog's
  // result: true after OK and false after Cancel in the tests below. The fixed run name only feeds
  // the row naming this run's files.
  bool run(const std::filesystem::path& root, const std::function<void(wxDialog&)>& drive) {
    return test::whileModal([&] { return runLogsDialog(logs, root, "2026-01-31_07-05-09"); }, drive);
  }
  // Each kind's keep-for choice is found by its control name, the shared prefix followed by the
  // kind in lower case.
  wxChoice* keep(wxDialog& dialog, const char* kind) {
    return test::control<wxChoice>(dialog, std::string(names::keepForPrefix) + kind);
  }

  test::TempDir home;
  test::ScopedEnv env;
  // The settings the dialog edits in place; each test reads them back after run returns.
  core::LogSettings logs;
};

TEST_F(LogsDialogIntegration, TheDefaultRootShowsAndComesBackEmptyAndEachKindKeepsItsChoice) {
  logs.keepFor[core::LogKind::Words] = "2w";  // unknown: shows Off
  ASSERT_TRUE(run(core::logRoot({}), [&](wxDialog& dialog) {
    EXPECT_EQ(dialog.GetTitle(), "Logs");
    EXPECT_EQ(test::control<wxTextCtrl>(dialog, names::folder)->GetValue().utf8_string(), core::logRoot({}).string());
    // Row 0 is Off, which is what the unknown "2w" shows as.
    EXPECT_EQ(keep(dialog, "words")->GetSelection(), 0);
    EXPECT_EQ(keep(dialog, "words")->GetString(2), "Keep 7 days");
    EXPECT_EQ(test::control<wxStaticText>(dialog, names::runFiles)->GetLabel(),
              "This run's files: 2026-01-31_07-05-09.*");
    EXPECT_NE(dialog.FindWindow(DialogControlId::openFolder), nullptr);
    // OK replaces this run's store at once; only the diagnostics log keeps
    // the file it opened at start-up.
    auto* note = wxWindow::FindWindowByName(names::changeNote, &dialog);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->GetLabel().utf8_string(),
              "A change applies at once to utterance metrics, transcripts, words and phrases;\n"
              "the diagnostics log keeps this run's file until Velquarin starts again.");
    // Row 2 is "Keep 7 days", stored as "7d", and row 3 is stored as "1m", matching
    // keepForSelection("1m") being 3 in the form test.
    test::choose(keep(dialog, "metrics"), 2);
    test::choose(keep(dialog, "transcripts"), 3);
    test::screenshot("logs");
    test::press(dialog, wxID_OK);
  }));
  // The default root shown in the field comes back as the empty folder. Words is stored as "off"
  // because OK writes the row shown, not the unknown text stored before.
  EXPECT_EQ(logs.folder, "");
  EXPECT_EQ(logs.keepFor[core::LogKind::Diagnostics], "off");
  EXPECT_EQ(logs.keepFor[core::LogKind::Metrics], "7d");
  EXPECT_EQ(logs.keepFor[core::LogKind::Transcripts], "1m");
  EXPECT_EQ(logs.keepFor[core::LogKind::Words], "off");
}

TEST_F(LogsDialogIntegration, AFolderTypedWithBlanksIsStoredTrimmedAndWithoutARootThereIsNoRunRow) {
  ASSERT_TRUE(run({}, [&](wxDialog& dialog) {
    // With an empty root there is no run row, no Open folder button and no change note.
    EXPECT_EQ(wxWindow::FindWindowByName(names::runFiles, &dialog), nullptr);
    EXPECT_EQ(dialog.FindWindow(DialogControlId::openFolder), nullptr);
    EXPECT_EQ(wxWindow::FindWindowByName(names::changeNote, &dialog), nullptr);
    // The text is set through FromUTF8 so its non-ASCII letter reaches the stored UTF-8 setting
    // unchanged, with the quotes and hash kept and only the outer blanks dropped.
    test::control<wxTextCtrl>(dialog, names::folder)->SetValue(wxString::FromUTF8("  /data/Di\u00e1rio \"#1\" "));
    test::press(dialog, wxID_OK);
  }));
  EXPECT_EQ(logs.folder, "/data/Di\u00e1rio \"#1\"");
}

TEST_F(LogsDialogIntegration, CancelChangesNothing) {
  logs.folder = "/kept";
  logs.keepFor[core::LogKind::Metrics] = "1d";
  // Cancel returns false and leaves the settings as they were, although both the folder and a
  // choice were changed in the dialog.
  EXPECT_FALSE(run(core::logRoot({}), [&](wxDialog& dialog) {
    test::control<wxTextCtrl>(dialog, names::folder)->SetValue("/other");
    test::choose(keep(dialog, "metrics"), 0);
    test::press(dialog, wxID_CANCEL);
  }));
  EXPECT_EQ(logs.folder, "/kept");
  EXPECT_EQ(logs.keepFor[core::LogKind::Metrics], "1d");
}

// The default root is not made before a file is written there: Browse opens
// on the Documents folder that holds it, not on an empty "Recent" view.
TEST_F(LogsDialogIntegration, BrowseOpensOnTheNearestFolderThatExists) {
  std::filesystem::create_directories(home.path() / "Documents");
  // This holds the premise of the test: Documents exists but the default root below it does not.
  ASSERT_FALSE(std::filesystem::exists(core::logRoot({})));
  test::FolderPickerSeen seen;
  run(core::logRoot({}), [&](wxDialog& dialog) {
    // Presses Browse, records the folder the picker opened on and cancels the picker, all while
    // the logs dialog stays modal.
    seen = test::cancelFolderPicker([&] { test::press(dialog, DialogControlId::browse); }, "logs-browse");
    EXPECT_EQ(test::control<wxTextCtrl>(dialog, names::folder)->GetValue().utf8_string(), core::logRoot({}).string())
        << "cancelling the picker changes nothing";
    test::press(dialog, wxID_CANCEL);
  });
  // The picker must have been seen before its recorded folder means anything.
  ASSERT_TRUE(seen.shown);
  EXPECT_EQ(seen.folder, (home.path() / "Documents").string());
}

}  // namespace
}  // namespace velquarin::app
