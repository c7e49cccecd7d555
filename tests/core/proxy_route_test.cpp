// One route for both clients: the HTTPS client and the WebSocket client go
// the same way to the same URL, through a real proxy (tinyproxy) or direct,
// whether the environment, GNOME's settings or a PAC file named it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/desktop_proxy.h"
#include "core/http_client.h"
#include "core/proxy_environment.h"
#include "core/web_socket.h"
#include "support/child_process.h"
#include "support/connect_override.h"
#include "support/fake_https_server.h"
#include "support/fake_wss_server.h"
#include "support/proxy_fakes.h"
#include "support/scoped_env.h"
#include "support/tinyproxy.h"

namespace velquarin::core {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "api.deepgram.com";
constexpr const char* kOtherHost = "streaming.assemblyai.com";
constexpr const char* kDirectRefusal = "but through a proxy";

const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Where one client went: the name of the proxy that opened its tunnel, or
// "direct" when it went (and, in these tests, was refused) without one.
struct Proxies {
  test::Tinyproxy a;
  test::Tinyproxy b;

  std::string tookTunnel(std::size_t aBefore, std::size_t bBefore) const {
    const bool viaA = a.tunnels() > aBefore;
    const bool viaB = b.tunnels() > bBefore;
    if (viaA && viaB) return "both";
    return viaA ? "A" : viaB ? "B" : "none";
  }
};

std::string httpRoute(const Proxies& proxies, const std::string& host) {
  const std::size_t a = proxies.a.tunnels();
  const std::size_t b = proxies.b.tunnels();
  const HttpResponse response = httpGet("https://" + host + "/v1/models", {});
  if (response.error.find(kDirectRefusal) != std::string::npos) return "direct";
  // The server answered, whatever it said (a WebSocket fake answers 400).
  EXPECT_NE(response.status, 0) << response.error;
  return proxies.tookTunnel(a, b);
}

std::string webSocketRoute(const Proxies& proxies, const std::string& host) {
  const std::size_t a = proxies.a.tunnels();
  const std::size_t b = proxies.b.tunnels();
  WebSocket socket;
  const bool connected = socket.connect("wss://" + host + "/v1/listen", {});
  if (!connected && socket.error().find(kDirectRefusal) != std::string::npos) return "direct";
  // The server answered, whatever it said (an HTTPS fake declines the upgrade).
  EXPECT_TRUE(connected || socket.error().find("(HTTP ") != std::string::npos) << socket.error();
  return proxies.tookTunnel(a, b);
}

// GSettings picks its backend, and libproxy its readers, once per process:
// each desktop case runs in a fresh copy of this test program.
constexpr const char* kChildMark = "VELQUARIN_PROXY_DESKTOP_CHILD";

bool inChild() { return std::getenv(kChildMark) != nullptr; }

void runInChild(const std::string& test, std::map<std::string, std::string> environment) {
  environment[kChildMark] = "1";
  // Under the leak checker: libproxy's own losses are not this program's.
  environment["LSAN_OPTIONS"] = "suppressions=" VELQUARIN_SOURCE_DIR "/tests/core/data/libproxy_leaks.supp";
  test::ChildProcess child({"/proc/self/exe", "--gtest_filter=" + test}, std::move(environment));
  std::string output;
  while (auto line = child.readLine(120s)) output += *line + "\n";
  const auto status = child.waitForExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

class ProxyRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test::Tinyproxy::unavailableReason()) GTEST_SKIP() << *reason;
    for (const char* name : kProxyVariables) env.unset(name);
    // A desktop test's copy gets its desktop from its environment, as the program does.
    if (!inChild()) {
      for (const char* name :
           {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION"}) {
        env.unset(name);
      }
    }
    proxies.emplace();
    route.emplace(std::map<std::string, std::uint16_t>{{kHost, https.port()}, {kOtherHost, wss.port()}},
                  test::patientTimeouts());
  }

  test::ScopedEnv env;
  test::FakeHttpsServer https;
  test::FakeWssServer wss;
  std::optional<Proxies> proxies;
  std::optional<test::ProxiedRouteScope> route;
};

// Both clients ask for both hosts (the HTTPS fake serves kHost, the
// WebSocket fake kOtherHost): each route below holds for both clients.
TEST_F(ProxyRouteTest, BothClientsTakeTheRouteTheEnvironmentNames) {
  const std::string a = proxies->a.url();
  const std::string b = proxies->b.url();
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* name;
    Env env;
    const char* route;  // for both hosts, unless `otherRoute` says otherwise
    const char* otherRoute = nullptr;
  } cases[] = {
      {"nothing set", {}, "direct"},
      {"https_proxy", {{"https_proxy", a}}, "A"},
      {"lower case first", {{"https_proxy", a}, {"HTTPS_PROXY", b}}, "A"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", b}}, "B"},
      {"an empty one counts as unset", {{"https_proxy", ""}, {"HTTPS_PROXY", b}}, "B"},
      {"all_proxy when no scheme's own", {{"all_proxy", b}}, "B"},
      {"https_proxy before all_proxy", {{"all_proxy", b}, {"https_proxy", a}}, "A"},
      {"http_proxy is not for https", {{"http_proxy", a}}, "direct"},
      {"no_proxy domain", {{"https_proxy", a}, {"no_proxy", "example.org,deepgram.com"}}, "direct", "A"},
      {"no_proxy leading dot and blanks",
       {{"https_proxy", a}, {"no_proxy", "localhost .DeepGram.com."}},
       "direct",
       "A"},
      {"no_proxy is no substring match", {{"https_proxy", a}, {"no_proxy", "gram.com"}}, "A"},
      {"no_proxy star", {{"https_proxy", a}, {"no_proxy", "*"}}, "direct"},
      {"NO_PROXY when no_proxy is unset", {{"https_proxy", a}, {"NO_PROXY", kOtherHost}}, "A", "direct"},
      {"no_proxy wins over NO_PROXY", {{"https_proxy", a}, {"no_proxy", "example.org"}, {"NO_PROXY", kHost}}, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv scoped;
    for (const auto& [name, value] : c.env) scoped.set(name, value);
    const std::string other = c.otherRoute ? c.otherRoute : c.route;
    EXPECT_EQ(httpRoute(*proxies, kHost), c.route);
    EXPECT_EQ(webSocketRoute(*proxies, kHost), c.route);
    EXPECT_EQ(httpRoute(*proxies, kOtherHost), other);
    EXPECT_EQ(webSocketRoute(*proxies, kOtherHost), other);
  }
}

// A proxy that refuses the tunnel or wants credentials is named by both
// clients in the same words, and its password appears in neither.
TEST_F(ProxyRouteTest, BothClientsNameAProxyThatRefusesTheTunnelOrWantsCredentials) {
  test::Tinyproxy refusing({.user = {}, .password = {}, .onlyPort = 1});
  test::Tinyproxy guarded({.user = "velquarin", .password = "pr0xy-S3CRET"});
  const struct {
    const char* name;
    std::string proxy;
    std::string words;
  } cases[] = {
      {"refused", refusing.url(),
       "the proxy " + refusing.address() + " (from https_proxy) refused the tunnel (HTTP 403)"},
      {"no credentials", guarded.url(),
       "the proxy " + guarded.address() + " (from https_proxy) asks for a user name and password (HTTP 407)"},
      {"wrong password", "http://velquarin:wrong-S3CRET@" + guarded.address(),
       "the proxy " + guarded.address() + " (from https_proxy) asks for a user name and password (HTTP 401)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv scoped;
    scoped.set("https_proxy", c.proxy);
    const HttpResponse response = httpGet(std::string("https://") + kHost + "/v1/models", {});
    EXPECT_EQ(response.status, 0);
    ASSERT_TRUE(response.proxyTrouble) << response.error;
    EXPECT_EQ(describeProxyTrouble(*response.proxyTrouble), c.words);
    WebSocket socket;
    EXPECT_FALSE(socket.connect(std::string("wss://") + kOtherHost + "/v1/listen", {}));
    EXPECT_EQ(socket.error(), c.words);
    for (const std::string& text : {response.error, socket.error()}) {
      EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
    }
  }
  // With the right credentials both get through.
  const std::size_t tunnels = guarded.tunnels();
  test::ScopedEnv scoped;
  scoped.set("https_proxy", guarded.url(true));
  EXPECT_EQ(httpGet(std::string("https://") + kHost + "/v1/models", {}).status, 200);
  WebSocket socket;
  EXPECT_TRUE(socket.connect(std::string("wss://") + kOtherHost + "/v1/listen", {})) << socket.error();
  EXPECT_EQ(guarded.tunnels(), tunnels + 2);
}

// A proxy that never answers the tunnel request, or is not there, fails the
// WebSocket connect within its bounds, named.
TEST_F(ProxyRouteTest, AProxyThatIsDownOrSilentFailsTheWebSocketWithinItsBoundsNamed) {
  test::DeadProxy down(test::DeadProxy::Kind::refusing);
  test::DeadProxy mute(test::DeadProxy::Kind::mute);
  route.reset();
  route.emplace(std::map<std::string, std::uint16_t>{{kOtherHost, wss.port()}}, test::shortTimeouts());
  const struct {
    const char* name;
    std::uint16_t port;
    const char* words;
  } cases[] = {
      {"down", down.port(), "could not be reached"},
      {"silent", mute.port(), "did not answer: no answer to the tunnel request within 400 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv scoped;
    const std::string address = "127.0.0.1:" + std::to_string(c.port);
    scoped.set("https_proxy", "http://velquarin:s3cret@" + address);
    WebSocket socket;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.connect(std::string("wss://") + kOtherHost + "/v1/listen", {}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(socket.error().rfind("the proxy " + address + " (from https_proxy) " + c.words, 0), 0u) << socket.error();
    EXPECT_EQ(socket.error().find("s3cret"), std::string::npos);
  }
}

TEST(ProxyDesktopRule, TheProgramDecidesWhichDesktopsSettingsApply) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    ProxyDesktop desktop;
  } cases[] = {
      {{}, ProxyDesktop::none},
      {{{"XDG_CURRENT_DESKTOP", "GNOME"}, {"DESKTOP_SESSION", "gnome-xorg"}}, ProxyDesktop::gnome},
      {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, ProxyDesktop::gnome},
      {{{"XDG_CURRENT_DESKTOP", "KDE"}}, ProxyDesktop::kde},
      {{{"XDG_CURRENT_DESKTOP", "XFCE"}, {"DESKTOP_SESSION", "gnome"}}, ProxyDesktop::none},
      {{{"DESKTOP_SESSION", "gnome"}}, ProxyDesktop::gnome},
      {{{"KDE_FULL_SESSION", "true"}}, ProxyDesktop::kde},
  };
  for (const auto& c : cases) {
    const Env& env = c.env;
    EXPECT_EQ(proxyDesktop([&](const char* name) -> const char* {
                const auto found = env.find(name);
                return found == env.end() ? nullptr : found->second.c_str();
              }),
              c.desktop);
  }
}

// --- the desktop's settings

// A private GSettings store: the keyfile backend in a temporary home.
void writeGnomeSettings(const std::filesystem::path& configHome, const std::string& text) {
  std::filesystem::create_directories(configHome / "glib-2.0" / "settings");
  std::ofstream(configHome / "glib-2.0" / "settings" / "keyfile") << text;
}

// In the test itself: runs the copy of it with a temporary home and the given
// desktop environment, and answers false; in that copy, true.
bool inDesktopCopy(std::map<std::string, std::string> desktop) {
  if (inChild()) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  test::TempDir home;
  desktop["HOME"] = home.path().string();
  desktop["XDG_CONFIG_HOME"] = (home.path() / "config").string();
  runInChild(std::string(info->test_suite_name()) + "." + info->name(), std::move(desktop));
  return false;
}

std::string gnomeAutomatic(std::uint16_t pacPort) {
  return "[system/proxy]\nmode='auto'\nautoconfig-url='http://127.0.0.1:" + std::to_string(pacPort) + "/proxy.pac'\n";
}

class DesktopProxyTest : public ProxyRouteTest {
 protected:
  void SetUp() override {
    if (!inChild()) return;
    ProxyRouteTest::SetUp();
  }
};

TEST_F(DesktopProxyTest, GnomeSettingsGiveBothClientsTheSameRouteAndTheVariablesComeFirst) {
  // Debian's "GNOME on Xorg": libproxy alone would not see GNOME here.
  if (!inDesktopCopy(
          {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CURRENT_DESKTOP", "GNOME"}, {"DESKTOP_SESSION", "gnome-xorg"}})) {
    return;
  }
  writeGnomeSettings(std::getenv("XDG_CONFIG_HOME"),
                     "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '" + std::string(kOtherHost) +
                         "']\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=" + std::to_string(proxies->a.port()) +
                         "\n");
  initHttpClient();
  EXPECT_EQ(httpRoute(*proxies, kHost), "A");
  EXPECT_EQ(webSocketRoute(*proxies, kHost), "A");
  EXPECT_EQ(httpRoute(*proxies, kOtherHost), "direct");
  EXPECT_EQ(webSocketRoute(*proxies, kOtherHost), "direct");

  const auto gnome = resolveProxyRoute(parseUrl(std::string("wss://") + kHost + "/"), 5s);
  EXPECT_EQ(gnome.route.source, "GNOME");
  EXPECT_EQ(gnome.route.address(), proxies->a.address());

  // The variables come first, even where GNOME names another proxy.
  env.set("https_proxy", proxies->b.url());
  EXPECT_EQ(httpRoute(*proxies, kHost), "B");
  EXPECT_EQ(webSocketRoute(*proxies, kHost), "B");
  EXPECT_EQ(httpRoute(*proxies, kOtherHost), "B");
  EXPECT_EQ(webSocketRoute(*proxies, kOtherHost), "B");
}

TEST_F(DesktopProxyTest, APacFileServedOnLoopbackGivesBothClientsTheSameRoute) {
  if (!inDesktopCopy({{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CURRENT_DESKTOP", "GNOME"}})) return;
  test::FakeHttpsServer pac({.tls = false});
  pac.reply(test::FakeReply::answer(200,
                                    "function FindProxyForURL(url, host) {\n  if (host == \"" + std::string(kHost) +
                                        "\") return \"PROXY " + proxies->b.address() + "\";\n  return \"DIRECT\";\n}\n",
                                    {{"Content-Type", "application/x-ns-proxy-autoconfig"}}));
  writeGnomeSettings(std::getenv("XDG_CONFIG_HOME"), gnomeAutomatic(pac.port()));
  initHttpClient();
  EXPECT_EQ(httpRoute(*proxies, kHost), "B");
  EXPECT_EQ(webSocketRoute(*proxies, kHost), "B");
  EXPECT_EQ(httpRoute(*proxies, kOtherHost), "direct");
  EXPECT_EQ(webSocketRoute(*proxies, kOtherHost), "direct");
  EXPECT_EQ(resolveProxyRoute(parseUrl(std::string("https://") + kHost + "/"), 5s).route.source, "PAC");
}

TEST_F(DesktopProxyTest, KdeSettingsGiveBothClientsTheSameRoute) {
  // Only the desktop list says KDE: libproxy alone would not look.
  if (!inDesktopCopy({{"XDG_CURRENT_DESKTOP", "KDE"}})) return;
  const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::create_directories(config);
  std::ofstream(config / "kioslaverc") << "[Proxy Settings]\nProxyType=1\nhttpsProxy=http://127.0.0.1 "
                                       << proxies->a.port() << "\nNoProxyFor=" << kOtherHost << "\n";
  initHttpClient();
  EXPECT_EQ(httpRoute(*proxies, kHost), "A");
  EXPECT_EQ(webSocketRoute(*proxies, kHost), "A");
  EXPECT_EQ(httpRoute(*proxies, kOtherHost), "direct");
  EXPECT_EQ(webSocketRoute(*proxies, kOtherHost), "direct");
  EXPECT_EQ(resolveProxyRoute(parseUrl(std::string("https://") + kHost + "/"), 5s).route.source, "KDE");
}

// A PAC address that takes the request and never answers holds the lookup,
// not the clients: each fails at its connect bound and says why.
TEST_F(DesktopProxyTest, APacFileThatNeverArrivesFailsBothClientsAtTheirBound) {
  if (!inDesktopCopy({{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CURRENT_DESKTOP", "GNOME"}})) return;
  test::FakeHttpsServer pac({.tls = false});
  pac.reply(test::FakeReply::hold());
  writeGnomeSettings(std::getenv("XDG_CONFIG_HOME"), gnomeAutomatic(pac.port()));
  initHttpClient();
  route.reset();
  route.emplace(std::map<std::string, std::uint16_t>{{kHost, https.port()}, {kOtherHost, wss.port()}},
                test::shortTimeouts());
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse response = httpGet(std::string("https://") + kHost + "/v1/models", {});
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error, "the proxy settings of PAC gave no answer within 1000 ms");
  WebSocket socket;
  EXPECT_FALSE(socket.connect(std::string("wss://") + kOtherHost + "/v1/listen", {}));
  EXPECT_NE(socket.error().find("proxy"), std::string::npos) << socket.error();
  EXPECT_NE(socket.error().find("1000 ms"), std::string::npos) << socket.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  // The PAC address goes away: the lookups left behind end, and a new one,
  // which waits for them, answers.
  pac.stop();
  EXPECT_TRUE(resolveProxyRoute(parseUrl(std::string("https://") + kHost + "/"), 60s).error.empty());
}

}  // namespace
}  // namespace velquarin::core
