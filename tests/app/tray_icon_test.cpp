/*
 * These tests drive TrayIcon on a private Xvfb display. The icon reads the shared test
 * application's fields: mute, microphone, off reason, engine, devices and autostart. The tests
 * check the tooltip, the alpha or colour of single pixels in the icon bitmap, the labels and ticks
 * of the popup menu, and the command strings the application records. A second group subclasses
 * VelquarinApp so that tray-host detection or icon installation fails. It checks that OnInit
 * returns false, logs why and starts nothing after the icon, and that tray calls and destruction
 * still work afterwards.
 */
#include "app/tray_icon.h"
#include "app/velquarin_app.h"
#include "app/tray_host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <wx/image.h>
#include <wx/menu.h>

#include "stt/engine_catalog.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_data.h"
#include "x_display.h"

namespace velquarin::app {
namespace {

// The icon under test, with its protected menu builder reachable.
class TestableTrayIcon : public TrayIcon {
 public:
  // CreatePopupMenu hands back a newly built menu; the unique_ptr makes the test its owner, so it
  // is deleted at the end of each test.
  std::unique_ptr<wxMenu> menu() { return std::unique_ptr<wxMenu>(CreatePopupMenu()); }
};

class TrayIconIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp ends the test before any icon is created.
    ASSERT_TRUE(test::startToolkitOnPrivateDisplay()) << "no Xvfb display";
    app = &test::testTrayApp();
    // The application is shared across tests, so its fields are reset here; otherwise one test's
    // mute or device list would leak into the next.
    app->resetState();
    icon = std::make_unique<TestableTrayIcon>();
  }
  // Destroying the icon after each test lets the next SetUp start with a newly installed one.
  void TearDown() override { icon.reset(); }

  // Labels come back with their '&' mnemonic markers, which is why the expected strings keep them.
  std::string label(wxMenu& menu, int id) { return menu.GetLabel(id).utf8_string(); }
  wxMenu* submenu(wxMenu& menu, const char* title) {
    // Matching is on the exact label, mnemonic included; a missing title yields nullptr, which
    // callers check with ASSERT_NE.
    for (wxMenuItem* item : menu.GetMenuItems()) {
      if (item->GetItemLabel().utf8_string() == title) return item->GetSubMenu();
    }
    return nullptr;
  }

  test::TestTrayApp* app = nullptr;
  std::unique_ptr<TestableTrayIcon> icon;
};

TEST_F(TrayIconIntegration, InstallsWithTheListeningTooltip) {
  EXPECT_TRUE(icon->install());
  EXPECT_TRUE(icon->IsIconInstalled());
  EXPECT_EQ(icon->tooltip(), "Velquarin 2026.1.0.53 \u2014 Listening");
}

TEST_F(TrayIconIntegration, TooltipAndStrikeFollowMuteAndMicrophone) {
  icon->install();
  icon->setState(TrayState::hearing, -1);
  // The pixel at (2, 2) shows the strike: alpha 0 means no strike, and 255 means the strike covers
  // it.
  EXPECT_EQ(icon->bitmap().ConvertToImage().GetAlpha(2, 2), 0);  // no strike while listening
  app->muted = true;
  icon->refresh();
  EXPECT_EQ(icon->tooltip(), "Velquarin 2026.1.0.53 \u2014 Muted");
  EXPECT_EQ(icon->bitmap().ConvertToImage().GetAlpha(2, 2), 255);
  app->mic = false;
  icon->refresh();
  // A missing microphone outranks mute: the tooltip warns about the microphone whether muted or
  // not, and the strike stays.
  EXPECT_EQ(icon->tooltip(), "Velquarin 2026.1.0.53 \u2014 \u26a0 No microphone (reconnecting\u2026)");
  app->muted = false;
  icon->refresh();
  EXPECT_EQ(icon->tooltip(), "Velquarin 2026.1.0.53 \u2014 \u26a0 No microphone (reconnecting\u2026)");
  EXPECT_EQ(icon->bitmap().ConvertToImage().GetAlpha(2, 2), 255);
}

// Dictation that could not start must not look like dictation that listens.
TEST_F(TrayIconIntegration, DictationThatIsOffSaysWhyAndIsStruckThrough) {
  icon->install();
  app->offReason = "model file missing";
  icon->setState(TrayState::hearing, -1);
  EXPECT_EQ(icon->tooltip(), "Velquarin 2026.1.0.53 \u2014 \u26a0 Dictation is off: model file missing");
  // An off reason alone is enough to strike the icon, even in the hearing state.
  EXPECT_EQ(icon->bitmap().ConvertToImage().GetAlpha(2, 2), 255);
  app->muted = true;  // the user's own choice says more than the fault
  icon->refresh();
  EXPECT_EQ(icon->tooltip(), "Velquarin 2026.1.0.53 \u2014 Muted");
  app->muted = false;
  app->offReason.clear();
  icon->refresh();
  EXPECT_EQ(icon->tooltip(), "Velquarin 2026.1.0.53 \u2014 Listening");
  EXPECT_EQ(icon->bitmap().ConvertToImage().GetAlpha(2, 2), 0);
}

TEST_F(TrayIconIntegration, StatesColourTheGlyphAndAResultWithoutConfidenceIsIdle) {
  icon->install();
  icon->setState(TrayState::hearing, -1);
  // The pixel at (8, 5) lies on the glyph, and its colour tells the states apart: blue 246 while
  // hearing, red 235 while processing.
  EXPECT_EQ(icon->bitmap().ConvertToImage().GetBlue(8, 5), 246);
  icon->setState(TrayState::processing, -1);
  EXPECT_EQ(icon->bitmap().ConvertToImage().GetRed(8, 5), 235);

  // A confidence of -1 means none, so a result falls back to idle with no result timer running.
  icon->setState(TrayState::result, -1);
  EXPECT_EQ(icon->state(), TrayState::idle);
  EXPECT_FALSE(icon->resultTimerRunning());
  EXPECT_EQ(icon->bitmap().ConvertToImage().GetRed(8, 5), 0);

  // With a confidence, the result state starts its timer and draws a glyph colour of its own.
  icon->setState(TrayState::result, 0.5);
  EXPECT_TRUE(icon->resultTimerRunning());
  const wxImage result = icon->bitmap().ConvertToImage();
  EXPECT_EQ(result.GetRed(8, 5), 140);
  EXPECT_EQ(result.GetGreen(8, 5), 125);

  // A repeated state with the same confidence does not redraw; a new confidence redraws exactly
  // once and keeps the timer running.
  const int refreshes = icon->refreshCount();
  icon->setState(TrayState::result, 0.5);
  EXPECT_EQ(icon->refreshCount(), refreshes);  // same state and confidence: nothing
  icon->setState(TrayState::result, 0.9);
  EXPECT_EQ(icon->refreshCount(), refreshes + 1);
  EXPECT_TRUE(icon->resultTimerRunning());
}

TEST_F(TrayIconIntegration, TheMenuHasEveryCommandWithItsTicks) {
  app->muted = true;
  app->engine = stt::EngineKind::groq;
  app->autostart = true;
  app->chosenMicrophone = "mic-b";
  // The chosen microphone "mic-b" is the second device, so microphoneFirst + 1 is ticked and
  // Default is not.
  app->devices = {{"mic-a", "Front Mic", true}, {"mic-b", "USB Headset", false}};
  auto menu = icon->menu();
  EXPECT_EQ(label(*menu, TrayMenuId::mute), "&Mute");
  EXPECT_TRUE(menu->IsChecked(TrayMenuId::mute));
  EXPECT_EQ(label(*menu, TrayMenuId::textOutput), "Te&xt output...");
  EXPECT_EQ(label(*menu, TrayMenuId::logs), "&Logs...");
  EXPECT_EQ(label(*menu, TrayMenuId::autostart), "Start at &login");
  EXPECT_TRUE(menu->IsChecked(TrayMenuId::autostart));
  EXPECT_EQ(label(*menu, TrayMenuId::taskbarHint), "Show &icon in the notification area...");
  EXPECT_EQ(label(*menu, TrayMenuId::about), "&About");
  EXPECT_EQ(label(*menu, TrayMenuId::quit), "&Quit");

  wxMenu* engines = submenu(*menu, "&Engine");
  ASSERT_NE(engines, nullptr);
  // There are nine engine items, ordered as the catalog lists them: whisperCpp comes first, and
  // groq, the chosen engine, sits at offset 3.
  ASSERT_EQ(engines->GetMenuItemCount(), 9u);
  EXPECT_EQ(label(*engines, TrayMenuId::engineFirst),
            stt::describeEngine(stt::EngineKind::whisperCpp).menuLabel + "...");
  EXPECT_TRUE(engines->IsChecked(TrayMenuId::engineFirst + 3));
  EXPECT_FALSE(engines->IsChecked(TrayMenuId::engineFirst));

  wxMenu* microphones = submenu(*menu, "Microp&hone");
  ASSERT_NE(microphones, nullptr);
  ASSERT_EQ(microphones->GetMenuItemCount(), 3u);
  EXPECT_EQ(label(*microphones, TrayMenuId::microphoneDefault), "&Default (system)");
  EXPECT_FALSE(microphones->IsChecked(TrayMenuId::microphoneDefault));
  EXPECT_EQ(label(*microphones, TrayMenuId::microphoneFirst + 1), "USB Headset");
  EXPECT_TRUE(microphones->IsChecked(TrayMenuId::microphoneFirst + 1));
}

TEST_F(TrayIconIntegration, TheMicrophoneSubmenuListsAtMost99Devices) {
  // With no microphone chosen the Default item stays ticked, and only the first 99 of the 120
  // devices get items.
  for (int i = 0; i < 120; ++i) app->devices.push_back({"id" + std::to_string(i), "Mic " + std::to_string(i), false});
  auto menu = icon->menu();
  wxMenu* microphones = submenu(*menu, "Microp&hone");
  ASSERT_NE(microphones, nullptr);
  EXPECT_EQ(microphones->GetMenuItemCount(), 100u);  // the default and 99 devices
  EXPECT_TRUE(microphones->IsChecked(TrayMenuId::microphoneDefault));
}

TEST_F(TrayIconIntegration, MenuCommandsReachTheApplication) {
  app->devices = {{"mic-a", "A", false}, {"mic-b", "B", false}};
  auto menu = icon->menu();
  // Commands resolve against the device list as it was when the menu was built: microphoneFirst +
  // 1 still means "mic-b", and an id past that list is ignored.
  app->devices = {{"other", "Other", false}};  // the list changed after the menu was built
  icon->handleMenuCommand(TrayMenuId::microphoneFirst + 1, true);
  icon->handleMenuCommand(TrayMenuId::microphoneFirst + 5, true);  // not in that menu
  icon->handleMenuCommand(TrayMenuId::microphoneDefault, true);
  // Engine offset 8 is the last of the nine and is recorded as "engine:8"; offset 9 has no item
  // and records nothing.
  icon->handleMenuCommand(TrayMenuId::engineFirst + 8, true);
  icon->handleMenuCommand(TrayMenuId::engineFirst + 9, true);  // no tenth engine
  icon->handleMenuCommand(TrayMenuId::mute, true);
  icon->handleMenuCommand(TrayMenuId::autostart, false);
  icon->handleMenuCommand(TrayMenuId::taskbarHint, false);
  icon->handleMenuCommand(TrayMenuId::textOutput, false);
  icon->handleMenuCommand(TrayMenuId::logs, false);
  // The left click is recorded as "mute:yes", the same command the checked Mute item gives.
  icon->handleLeftClick();
  EXPECT_EQ(app->commands, (std::vector<std::string>{"microphone:mic-b", "microphone:", "engine:8", "mute:yes",
                                                     "autostart:no", "hint", "textOutput", "logs", "mute:yes"}));
}

TEST(TrayTexts, AboutTextNamesTheLinuxMechanisms) {
  const std::string about = aboutText();
  // rfind with position 0 can only match at the start, so comparing its result to 0 checks that
  // the text begins with this prefix.
  EXPECT_EQ(about.rfind("Velquarin 2026.1.0.53\n\nA virtual keyboard powered by speech recognition.\n", 0), 0u);
  EXPECT_NE(about.find("Speech is captured by PulseAudio, gated by Silero VAD,\n"), std::string::npos);
  EXPECT_NE(about.find("via XTest.\n"), std::string::npos);
  EXPECT_EQ(about.back(), '\n');
  EXPECT_EQ(about.find("Windows"), std::string::npos);
  // Only what this build contains is credited.
  EXPECT_NE(about.find("Acknowledgements:\n"), std::string::npos);
  EXPECT_NE(about.find("  \u2022 Silero VAD\n"), std::string::npos);
  EXPECT_NE(about.find("  \u2022 wxWidgets\n"), std::string::npos);
  for (const char* absent : {"CTranslate2", "CUDA", "cuBLAS"})
    EXPECT_EQ(about.find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace velquarin::app

namespace velquarin::app {
namespace {

// Start-up can end before the tray icon exists (it could not be installed):
// the start-up must stop there, and the posted tray calls and the destructor
// must then do nothing harmful.
class NoTrayApp : public VelquarinApp {
 protected:
  // A host reported present means the wait is skipped, so the failure comes from installation
  // alone.
  bool trayHostPresent() const override { return true; }
  bool installTrayIcon() override { return false; }
};

// No host on the display: the wait ends, the window says why, and nothing
// after the icon is made.
class NoHostApp : public VelquarinApp {
 public:
  // Each entry is a caption and its text joined by a newline, so a test can compare it with the
  // expected caption and text.
  std::vector<std::string> windows;
  // The look counter is mutable because trayHostPresent is const.
  mutable int looks = 0;

 protected:
  bool trayHostPresent() const override {
    ++looks;
    return false;
  }
  void showTrayMissing(const std::string& caption, const std::string& text) override {
    windows.push_back(caption + "\n" + text);
  }
};

// A home of its own for an application object of the test process.
class AppHome {
 public:
  // Home and the XDG data, config and runtime directories are redirected into a temporary
  // directory for as long as this object lives; of these, only the runtime directory is created
  // here.
  AppHome() {
    env.set("HOME", home.path().string());
    env.set("XDG_DATA_HOME", (home.path() / "data").string());
    env.set("XDG_CONFIG_HOME", (home.path() / "config").string());
    env.set("XDG_RUNTIME_DIR", (home.path() / "run").string());
    std::filesystem::create_directories(home.path() / "run");
  }
  // Members are destroyed in reverse order, so the environment is restored before the temporary
  // home is removed.
  test::TempDir home;
  test::ScopedEnv env;
};

TEST(VelquarinAppIntegration, WorksWithoutATrayIcon) {
  ASSERT_TRUE(test::startToolkitOnPrivateDisplay()) << "no Xvfb display";
  AppHome home;
  test::LogCapture log;
  auto app = std::make_unique<NoTrayApp>();
  // OnInit returns false because the icon could not be installed; the log must show the failure
  // once and no engine lines.
  EXPECT_FALSE(app->OnInit());
  EXPECT_EQ(log.count({"ERR ", "velquarinApp: tray install failed"}), 1u);
  EXPECT_EQ(log.count({"engine"}), 0u) << "start-up went on past the tray icon";
  // Every tray call after the failed start must return without an icon, and the destructor must
  // too; the defaults read back here are unmuted and microphone ok.
  app->showTrayState(TrayState::hearing, -1);
  app->refreshTray();
  EXPECT_FALSE(app->isMuted());
  EXPECT_TRUE(app->micOk());
  app->setMuted(true);
  app->chooseMicrophone("x");
  app->chooseEngine(stt::EngineKind::groq);
  app.reset();
}

TEST(VelquarinAppIntegration, WithoutAHostItWaitsThenSaysWhyInAWindowAndStartsNothing) {
  ASSERT_TRUE(test::startToolkitOnPrivateDisplay()) << "no Xvfb display";
  AppHome home;
  // The limit is cut to 600 ms, and the real steady clock checks that the whole limit was waited
  // out.
  home.env.set("VELQUARIN_TRAY_WAIT_MS", "600");
  test::LogCapture log;
  auto app = std::make_unique<NoHostApp>();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(app->OnInit());
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(600));
  EXPECT_GE(app->looks, 3) << "the host is looked for through the wait";
  EXPECT_EQ(log.count({"WARN", "no notification-area host yet \u2014 waiting for one limitMs=600"}), 1u);
  EXPECT_EQ(log.count({"ERR ",
                       "velquarinApp: tray install failed msg=no notification-area (system tray) host "
                       "appeared within 600 ms;"}),
            1u);
  ASSERT_EQ(app->windows.size(), 1u);
  // The single window begins with the caption, a newline and the 600 ms text.
  EXPECT_EQ(app->windows[0].rfind(trayMissingCaption() + "\n" + trayMissingText(std::chrono::milliseconds(600)), 0),
            0u);
  EXPECT_EQ(log.count({"engine"}), 0u) << "start-up went on past the tray icon";
  EXPECT_EQ(log.count({"capture"}), 0u);
  app.reset();
}

}  // namespace
}  // namespace velquarin::app
