// Asking Windows for the proxy of an address, against the Internet Options as Windows keeps them.
// A suite of its own: an automatic configuration that failed is not asked again for minutes by
// the process that saw it fail.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>

#include "platform/proxy.h"
#include "support/pac_server.h"
#include "support/provision_env.h"

using namespace zarn;
using namespace zarn::wintest;
using namespace std::chrono_literals;

TEST(SystemProxy, TheInternetOptionsAsWindowsKeepsThem) {
  {
    ScopedInternetOptions options(ScopedInternetOptions::use_proxy, "proxy.corp:8080",
                                  "<local>;*.corp.example");
    const auto answer = platform::system_proxy_for("https://github.com/a", 10s);
    EXPECT_TRUE(answer.consulted);
    EXPECT_EQ(answer.proxy, "proxy.corp:8080");
    EXPECT_EQ(answer.bypass, "<local>;*.corp.example");
    EXPECT_FALSE(answer.auto_config);
    EXPECT_EQ(answer.note, "");
  }
  ScopedInternetOptions direct(ScopedInternetOptions::direct);
  const auto answer = platform::system_proxy_for("https://github.com/a", 10s);
  EXPECT_TRUE(answer.consulted);
  EXPECT_EQ(answer.proxy, "");
}

// A script server that does not answer in time costs the start the time limit, once: the manual
// proxy stands, and the next address does not wait for it again.
TEST(SystemProxy, AnAutomaticConfigurationThatDoesNotAnswerInTimeLeavesTheManualProxy) {
  PacServer slow("function FindProxyForURL(url, host) { return \"PROXY pac.proxy:3128\"; }\n", 60s);
  ScopedInternetOptions options(ScopedInternetOptions::use_proxy | ScopedInternetOptions::use_script,
                                "manual.proxy:8080", "", slow.url());
  const auto started = std::chrono::steady_clock::now();
  const auto answer = platform::system_proxy_for("https://github.com/a", 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the limit was not kept";
  EXPECT_TRUE(answer.consulted);
  EXPECT_FALSE(answer.auto_config);
  EXPECT_EQ(answer.proxy, "manual.proxy:8080");
  EXPECT_EQ(answer.note,
            "the automatic configuration script " + slow.url() + " gave no answer (no answer within 1 s)");

  const auto again = platform::system_proxy_for("https://pypi.org/simple/", 500ms);
  EXPECT_EQ(again.proxy, "manual.proxy:8080");
  EXPECT_EQ(again.note, "the automatic configuration script " + slow.url() +
                            " gave no answer (not asked again so soon after it failed)");
}
