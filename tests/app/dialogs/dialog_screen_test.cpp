// The settings dialogs on the screens people have, under a window manager:
// a 1366x768 laptop with a panel along its bottom edge and a 1280x720
// screen. Each test starts the toolkit of its own on its desktop.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/dialogs/dialog_controls.h"
#include "app/dialogs/engine_dialog.h"
#include "app/dialogs/language_choices.h"
#include "app/dialogs/logs_dialog.h"
#include "app/dialogs/text_output_dialog.h"
#include "core/log_store.h"
#include "core/settings.h"
#include "dialog_driver.h"
#include "injection/open_router.h"
#include "support/connect_override.h"
#include "support/fake_https_server.h"
#include "support/proxy_fakes.h"

namespace velquarin::app {
namespace {

using namespace std::chrono_literals;
using stt::EngineKind;
using test::ScreenRect;
using test::WindowOnScreen;

struct NamedDesktop {
  const char* name;
  test::DialogDesktop desktop;
};

constexpr NamedDesktop kLaptopWithPanel{"laptop1366x768WithPanel", {1366, 768, 32}};
constexpr NamedDesktop kSmallScreen{"screen1280x720", {1280, 720, 0}};

std::string desktopName(const ::testing::TestParamInfo<NamedDesktop>& info) { return info.param.name; }
void PrintTo(const NamedDesktop& desktop, std::ostream* out) { *out << desktop.name; }

// For the fixtures' SetUp: the test goes on here, or has run in a child.
void startOwnToolkitOn(const test::DialogDesktop& desktop) {
  std::string report;
  switch (test::startFreshToolkit(desktop, report)) {
    case test::FreshToolkit::started: return;
    case test::FreshToolkit::passedAlone: GTEST_SKIP() << "passed in a process of its own";
    case test::FreshToolkit::failedAlone: FAIL() << "failed in a process of its own:\n" << report;
    case test::FreshToolkit::unavailable: FAIL() << report;
  }
}

// Waits until the window manager has framed `dialog`, the server shows it
// where and as big as the toolkit last asked, and the place has stopped
// changing.
WindowOnScreen settledPlace(wxDialog& dialog) {
  WindowOnScreen last;
  int steady = 0;
  test::spinUntil(
      [&] {
        const WindowOnScreen now = test::placeOf(dialog);
        const wxSize client = dialog.GetClientSize();
        const wxPoint asked = dialog.GetPosition();
        const bool framed = now.frame.height > now.client.height && now.client.width == client.x &&
                            now.client.height == client.y && now.frame.x == asked.x && now.frame.y == asked.y;
        steady = framed && now.frame == last.frame && now.client == last.client ? steady + 1 : 0;
        last = now;
        if (steady < 5) test::spin(20ms);
        return steady >= 5;
      },
      20s);
  return last;
}

std::vector<wxWindow*> pagesOf(wxWindow& window) {
  std::vector<wxWindow*> pages;
  for (wxWindow* child : window.GetChildren()) {
    if (dynamic_cast<wxScrolledWindow*>(child)) {
      pages.push_back(child);
    } else {
      for (wxWindow* page : pagesOf(*child)) pages.push_back(page);
    }
  }
  return pages;
}

class DialogScreenIntegration : public ::testing::TestWithParam<NamedDesktop> {
 protected:
  void SetUp() override { startOwnToolkitOn(GetParam().desktop); }

  ScreenRect workArea() const { return test::dialogDesktop()->workArea(); }

  // The dialog as it stands is inside the work area, centred on it when it
  // is smaller, and shows OK and Cancel whole inside its client area.
  void expectFitsAndShowsItsButtons(wxDialog& dialog, const std::string& what) {
    const WindowOnScreen place = settledPlace(dialog);
    const ScreenRect work = workArea();
    EXPECT_TRUE(work.contains(place.frame))
        << what << ": frame " << test::describe(place.frame) << " in the work area " << test::describe(work);
    for (int id : {wxID_OK, wxID_CANCEL}) {
      wxWindow* button = dialog.FindWindow(id);
      ASSERT_NE(button, nullptr) << what;
      const ScreenRect shown = test::screenRectOf(*button);
      EXPECT_TRUE(place.client.contains(shown) && work.contains(shown))
          << what << ": button " << id << " " << test::describe(shown) << " in the dialog "
          << test::describe(place.client);
    }
  }

  // Where the program itself put the dialog, frame included. Some window
  // managers move a window that grows past the screen's edge back inside
  // (the test's openbox does), others leave it where it is, so the place
  // the program asks for must be inside already.
  void expectAskedInside(wxDialog& dialog, const std::string& what) {
    const wxRect asked = dialog.GetRect();
    const ScreenRect work = workArea();
    EXPECT_TRUE(work.contains({asked.x, asked.y, asked.width, asked.height}))
        << what << ": asked for " << asked.width << "x" << asked.height << " at (" << asked.x << "," << asked.y
        << ") in the work area " << test::describe(work);
  }

  // Rows below a page's edge can be scrolled into view.
  void expectEveryRowReachable(wxDialog& dialog, const std::string& what) {
    for (wxWindow* page : pagesOf(dialog)) {
      auto* scrolled = dynamic_cast<wxScrolledWindow*>(page);
      if (!scrolled || !page->IsShownOnScreen()) continue;
      const wxWindowList& rows = page->GetChildren();
      if (rows.empty()) continue;
      wxWindow* last = rows.back();
      scrolled->Scroll(0, scrolled->GetVirtualSize().y);
      test::spin(50ms);
      EXPECT_LE(last->GetRect().GetBottom(), page->GetClientSize().y) << what << ": the last row, scrolled to";
      scrolled->Scroll(0, 0);
    }
  }

  void expectCentred(const WindowOnScreen& place, const std::string& what) {
    const ScreenRect work = workArea();
    const int left = place.frame.x - work.x;
    const int right = work.right() - place.frame.right();
    const int top = place.frame.y - work.y;
    const int bottom = work.bottom() - place.frame.bottom();
    EXPECT_LE(std::abs(left - right), 1) << what << ": frame " << test::describe(place.frame);
    EXPECT_LE(std::abs(top - bottom), 1) << what << ": frame " << test::describe(place.frame);
  }
};

INSTANTIATE_TEST_SUITE_P(Desktops, DialogScreenIntegration, ::testing::Values(kLaptopWithPanel, kSmallScreen),
                         desktopName);

wxNotebook* notebookOf(wxDialog& dialog) {
  for (wxWindow* child : dialog.GetChildren()) {
    if (auto* notebook = dynamic_cast<wxNotebook*>(child)) return notebook;
  }
  return nullptr;
}

TEST_P(DialogScreenIntegration, EveryEngineDialogFitsWithTheLongestListingErrorShown) {
  // No host is routed: a provider's list is refused at once, and the
  // longest error is the Azure one with the longest resource name.
  test::ConnectOverrideScope nothingRouted({});
  for (std::size_t k = 0; k < stt::kEngineCount; ++k) {
    const auto kind = static_cast<EngineKind>(k);
    stt::EngineOptions options = core::Settings{}.engines[kind];
    options.apiKey = "k";
    if (kind == EngineKind::azure) options.endpoint = std::string(63, 'r');
    const std::string id(stt::engineId(kind));
    test::whileModal([&] { return runEngineDialog(kind, options); },
                     [&](wxDialog& dialog) {
                       expectCentred(settledPlace(dialog), id);
                       expectFitsAndShowsItsButtons(dialog, id);
                       const std::string shot = "screen-" + std::string(GetParam().name) + "-engine-" + id;
                       test::screenshot(shot + "-basic");
                       auto* status = test::control<wxStaticText>(dialog, engine_dialog_names::status);
                       if (languageSource(kind) == LanguageSource::provider) {
                         test::dropDown(test::control<wxComboBox>(dialog, engine_dialog_names::language));
                         EXPECT_TRUE(test::spinUntil(
                             [&] { return status->GetLabel().utf8_string().rfind("Could not", 0) == 0; }, 20s))
                             << id << ": " << status->GetLabel().utf8_string();
                         expectAskedInside(dialog, id + " after the listing failed");
                         expectFitsAndShowsItsButtons(dialog, id + " after the listing failed");
                         test::screenshot(shot + "-listing-failed");
                       }
                       if (wxNotebook* notebook = notebookOf(dialog)) {
                         notebook->SetSelection(notebook->GetPageCount() - 1);
                         expectFitsAndShowsItsButtons(dialog, id + " on its last page");
                       }
                       test::screenshot(shot + "-last-page");
                     });
  }
}

// Rewrite on, with a key and a model: Refresh asks OpenRouter.
core::RewriteSettings rewriteToRefresh() {
  core::RewriteSettings rewrite;
  rewrite.enabled = true;
  rewrite.apiKey = "sk-or";
  rewrite.model = "vendor/kept";
  return rewrite;
}

TEST_P(DialogScreenIntegration, TheTextOutputDialogFitsOnBothPagesAfterAFailedRefresh) {
  test::FakeHttpsServer server;
  test::ConnectOverrideScope route({{std::string(injection::kOpenRouterHost), server.port()}});
  server.stop();  // unreachable
  core::TextOutputSettings text;
  core::RewriteSettings rewrite = rewriteToRefresh();
  test::whileModal([&] { return runTextOutputDialog(text, rewrite); },
                   [&](wxDialog& dialog) {
                     expectCentred(settledPlace(dialog), "text output");
                     expectFitsAndShowsItsButtons(dialog, "text output");
                     const std::string shot = "screen-" + std::string(GetParam().name) + "-text-output";
                     test::screenshot(shot + "-shaping");
                     wxNotebook* notebook = notebookOf(dialog);
                     ASSERT_NE(notebook, nullptr);
                     notebook->SetSelection(1);
                     expectFitsAndShowsItsButtons(dialog, "rewrite page");
                     test::screenshot(shot + "-rewrite");
                     test::press(dialog, DialogControlId::refreshModels);
                     expectFitsAndShowsItsButtons(dialog, "rewrite page after a failed refresh");
                     expectEveryRowReachable(dialog, "rewrite page after a failed refresh");
                     test::screenshot(shot + "-rewrite-refresh-failed");
                     notebook->SetSelection(0);
                     expectFitsAndShowsItsButtons(dialog, "text output page after a failed refresh");
                   });
}

// A dialog that grows with its status text. The window manager keeps a
// dialog where it was placed, so a dialog that grows downwards must move
// back inside the work area itself, on a screen with a panel too.
class GrowingDialogScreenIntegration : public DialogScreenIntegration {};

constexpr NamedDesktop kLaptop{"laptop1366x768", {1366, 768, 0}};
constexpr NamedDesktop kSmallScreenWithPanel{"screen1280x720WithPanel", {1280, 720, 32}};

INSTANTIATE_TEST_SUITE_P(Desktops, GrowingDialogScreenIntegration,
                         ::testing::Values(kLaptop, kLaptopWithPanel, kSmallScreenWithPanel), desktopName);

// The longest texts a Refresh can show: a proxy that refuses (the library's
// text names address and port) or one that takes the connection and is mute.
TEST_P(GrowingDialogScreenIntegration, TheTextOutputDialogStaysInsideAfterARefreshFailsBehindAProxy) {
  for (const auto kind : {test::DeadProxy::Kind::refusing, test::DeadProxy::Kind::mute}) {
    const std::string what = kind == test::DeadProxy::Kind::refusing ? "refusing proxy" : "mute proxy";
    test::DeadProxy proxy(kind);
    test::ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxy.port()), test::shortTimeouts());
    core::TextOutputSettings text;
    core::RewriteSettings rewrite = rewriteToRefresh();
    test::whileModal([&] { return runTextOutputDialog(text, rewrite); },
                     [&](wxDialog& dialog) {
                       expectCentred(settledPlace(dialog), what);
                       notebookOf(dialog)->SetSelection(1);
                       auto* status = test::control<wxStaticText>(dialog, text_output_names::modelStatus);
                       ASSERT_NE(status, nullptr);
                       const int linesBefore = status->GetLabel().Freq('\n') + 1;
                       test::press(dialog, DialogControlId::refreshModels);
                       const std::string shown = status->GetLabel().utf8_string();
                       EXPECT_EQ(shown.rfind("Could not refresh the models: the proxy 127.0.0.1:", 0), 0u) << shown;
                       expectAskedInside(dialog, what + ", after the failed refresh");
                       EXPECT_GT(status->GetLabel().Freq('\n') + 1, linesBefore + 1)
                           << what << ": the failure takes more lines than the hint: " << shown;
                       expectFitsAndShowsItsButtons(dialog, what + ", after the failed refresh");
                       expectEveryRowReachable(dialog, what + ", after the failed refresh");
                       test::screenshot("screen-" + std::string(GetParam().name) + "-text-output-" +
                                        (kind == test::DeadProxy::Kind::refusing ? "refusing" : "mute") + "-proxy");
                       // A second failure, the dialog grown already, keeps it inside too.
                       test::press(dialog, DialogControlId::refreshModels);
                       expectAskedInside(dialog, what + ", after a second failed refresh");
                       expectFitsAndShowsItsButtons(dialog, what + ", after a second failed refresh");
                       notebookOf(dialog)->SetSelection(0);
                       expectFitsAndShowsItsButtons(dialog, what + ", back on the first page");
                     });
  }
}

TEST_P(DialogScreenIntegration, TheLogsDialogFits) {
  core::LogSettings logs;
  test::whileModal([&] { return runLogsDialog(logs, core::logRoot({}), "2026-01-31_07-05-09"); },
                   [&](wxDialog& dialog) {
                     expectCentred(settledPlace(dialog), "logs");
                     expectFitsAndShowsItsButtons(dialog, "logs");
                     test::screenshot("screen-" + std::string(GetParam().name) + "-logs");
                   });
}

}  // namespace
}  // namespace velquarin::app

namespace velquarin::app {
namespace {

struct FirstDialog {
  const char* name;
  EngineKind kind;
};

void PrintTo(const FirstDialog& dialog, std::ostream* out) { *out << dialog.name; }

class FirstEngineDialogIntegration : public ::testing::TestWithParam<FirstDialog> {
 protected:
  void SetUp() override { startOwnToolkitOn(kLaptopWithPanel.desktop); }
};

INSTANTIATE_TEST_SUITE_P(Engines, FirstEngineDialogIntegration,
                         ::testing::Values(FirstDialog{"google", EngineKind::google},
                                           FirstDialog{"assemblyAi", EngineKind::assemblyAi},
                                           FirstDialog{"deepgram", EngineKind::deepgram}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first dialog of the program is framed by the window manager only once
// it is shown; it still opens centred, and at the size its rows need, with
// the vocabulary box whole, and the same every later time.
TEST_P(FirstEngineDialogIntegration, OpensCentredAtItsNaturalSizeTheFirstTimeAndEveryLaterTime) {
  const ScreenRect work = test::dialogDesktop()->workArea();
  std::vector<WindowOnScreen> places;
  for (int time = 0; time < 2; ++time) {
    stt::EngineOptions options = core::Settings{}.engines[GetParam().kind];
    const std::string what = std::string(GetParam().name) + (time == 0 ? ", first" : ", second");
    test::whileModal([&] { return runEngineDialog(GetParam().kind, options); },
                     [&](wxDialog& dialog) {
                       const WindowOnScreen place = settledPlace(dialog);
                       places.push_back(place);
                       EXPECT_TRUE(work.contains(place.frame)) << what << ": " << test::describe(place.frame);
                       EXPECT_LE(std::abs((place.frame.x - work.x) - (work.right() - place.frame.right())), 1)
                           << what << ": " << test::describe(place.frame);
                       EXPECT_LE(std::abs((place.frame.y - work.y) - (work.bottom() - place.frame.bottom())), 1)
                           << what << ": " << test::describe(place.frame);
                       const wxSize natural = dialog.GetSizer()->GetMinSize();
                       EXPECT_EQ(place.client.width, natural.x) << what;
                       EXPECT_EQ(place.client.height, natural.y) << what;
                       auto* prompt = test::control<wxTextCtrl>(dialog, engine_dialog_names::prompt);
                       ASSERT_NE(prompt, nullptr);
                       EXPECT_EQ(prompt->GetSize().y, prompt->GetEffectiveMinSize().y) << what << ": the box whole";
                       if (time == 0) test::screenshot("first-" + std::string(GetParam().name));
                     });
  }
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].frame, places[1].frame)
      << test::describe(places[0].frame) << " then " << test::describe(places[1].frame);
}

}  // namespace
}  // namespace velquarin::app
