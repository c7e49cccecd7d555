// The proxy the environment names, as libcurl picks it, and a request that
// fails at that proxy telling so.
#include "core/proxy_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/http_client.h"
#include "support/connect_override.h"
#include "support/proxy_fakes.h"

namespace velquarin::core {
namespace {

using namespace std::chrono_literals;

TEST(EnvironmentProxy, FollowsLibcurlsVariablesAndNoProxyRules) {
  using Env = std::map<std::string, std::string>;
  // clang-format off
  const struct {
    const char* name;
    const char* url;
    Env env;
    const char* address;  // null: no proxy
    const char* variable;
  } cases[] = {
      {"nothing set", "https://api.deepgram.com/v1", {}, nullptr, nullptr},
      {"https_proxy", "https://api.deepgram.com/v1", {{"https_proxy", "http://proxy.lan:3128"}}, "proxy.lan:3128",
       "https_proxy"},
      {"lower case first", "https://api.deepgram.com/v1",
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "a:1", "https_proxy"},
      {"an empty one counts as unset", "https://api.deepgram.com/v1",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://b:2"}}, "b:2", "HTTPS_PROXY"},
      {"all_proxy when no scheme's own", "https://api.deepgram.com/v1",
       {{"all_proxy", "socks5h://10.0.0.1"}, {"ALL_PROXY", "http://c:3"}}, "10.0.0.1:1080", "all_proxy"},
      {"ALL_PROXY last", "https://api.deepgram.com/v1", {{"ALL_PROXY", "http://c:3"}}, "c:3", "ALL_PROXY"},
      {"http never takes HTTP_PROXY", "http://localhost:8080/", {{"HTTP_PROXY", "http://d:4"}}, nullptr, nullptr},
      {"http_proxy for http", "http://localhost:8080/", {{"http_proxy", "http://d:4"}}, "d:4", "http_proxy"},
      {"https ignores http_proxy", "https://api.deepgram.com/", {{"http_proxy", "http://d:4"}}, nullptr, nullptr},
      {"no_proxy domain", "https://api.deepgram.com/",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "example.org,deepgram.com"}}, nullptr, nullptr},
      {"no_proxy leading dot and blanks", "https://api.deepgram.com/",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "localhost .DeepGram.com."}}, nullptr, nullptr},
      {"no_proxy is no substring match", "https://api.deepgram.com/",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "gram.com"}}, "p:1", "https_proxy"},
      {"no_proxy names another host under the domain", "https://deepgram.com/",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "api.deepgram.com"}}, "p:1", "https_proxy"},
      {"no_proxy star", "https://api.deepgram.com/", {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, nullptr,
       nullptr},
      {"NO_PROXY when no_proxy is unset", "https://api.deepgram.com/",
       {{"https_proxy", "http://p:1"}, {"NO_PROXY", "api.deepgram.com"}}, nullptr, nullptr},
      {"no_proxy wins over NO_PROXY", "https://api.deepgram.com/",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "example.org"}, {"NO_PROXY", "api.deepgram.com"}}, "p:1",
       "https_proxy"},
      {"no_proxy address range", "https://10.1.2.3/",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "192.168.0.1,10.0.0.0/8"}}, nullptr, nullptr},
      {"no_proxy address outside the range", "https://11.1.2.3/",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "p:1", "https_proxy"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Env& env = c.env;
    const auto proxy = environmentProxy(parseUrl(c.url), [&](const char* name) -> const char* {
      const auto found = env.find(name);
      return found == env.end() ? nullptr : found->second.c_str();
    });
    ASSERT_EQ(proxy.has_value(), c.address != nullptr);
    if (!proxy) continue;
    EXPECT_EQ(proxy->address(), c.address);
    EXPECT_EQ(proxy->source, c.variable);
  }
}

TEST(EnvironmentProxy, TheShownAddressIsHostAndPortWithoutCredentials) {
  const struct {
    const char* url;
    const char* address;
  } cases[] = {
      {"http://user:s3cret@proxy.lan:3128/", "proxy.lan:3128"},
      {"user:pa@ss@proxy.lan:8080", "proxy.lan:8080"},
      {"proxy.lan", "proxy.lan:1080"},
      {"https://proxy.lan", "proxy.lan:443"},
      {"http://[::1]:8888", "[::1]:8888"},
      {"socks5://u:p@[fe80::1]", "[fe80::1]:1080"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyAddress(c.url), c.address) << c.url;
}

// The proxy in https_proxy is down, or takes the connection and never
// answers: the failure says it was the proxy, and which one.
TEST(ProxyFailure, ARefusingOrSilentProxyIsToldApartAndNamedWithoutItsPassword) {
  test::DeadProxy down(test::DeadProxy::Kind::refusing);
  test::DeadProxy mute(test::DeadProxy::Kind::mute);
  const struct {
    const char* name;
    std::uint16_t port;
    ProxyTrouble::Kind kind;
  } cases[] = {
      {"refused", down.port(), ProxyTrouble::Kind::unreachable},
      {"never answers", mute.port(), ProxyTrouble::Kind::silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "127.0.0.1:" + std::to_string(c.port);
    test::ProxyEnvironment proxy("http://velquarin:s3cret@" + address, test::shortTimeouts());
    const HttpResponse response = httpGet("https://api.deepgram.com/v1/models", {"Authorization: Token k"});
    EXPECT_EQ(response.status, 0);
    ASSERT_TRUE(response.proxyTrouble) << response.error;
    EXPECT_EQ(response.proxyTrouble->kind, c.kind) << response.error;
    EXPECT_EQ(response.proxyTrouble->address, address);
    EXPECT_EQ(response.proxyTrouble->source, "https_proxy");
    EXPECT_EQ(response.error.find("s3cret"), std::string::npos) << response.error;
  }
}

// Without a proxy, or with the host excluded, a refused connection is the
// server's, not the proxy's.
TEST(ProxyFailure, ADirectFailureIsNotBlamedOnAProxy) {
  test::DeadProxy down(test::DeadProxy::Kind::refusing);
  test::DeadProxy server(test::DeadProxy::Kind::refusing);  // a server that is down as well
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  {
    test::ProxyEnvironment proxy("http://127.0.0.1:" + std::to_string(down.port()), test::shortTimeouts());
    proxy.env().set("no_proxy", "localhost");
    const HttpResponse response = httpGet(url, {});
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.error.empty());
    EXPECT_FALSE(response.proxyTrouble) << response.proxyTrouble->address;
  }
  {
    test::ProxyEnvironment proxy("http://127.0.0.1:" + std::to_string(down.port()), test::shortTimeouts());
    proxy.env().unset("https_proxy");
    const HttpResponse response = httpGet(url, {});
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.proxyTrouble);
  }
}

}  // namespace
}  // namespace velquarin::core
