#pragma once
// A relay in this process over the stand-in node, in front of a recording upstream.

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "fake/fake_backend.hpp"
#include "morvelnet/node.hpp"
#include "morvelnet/relay.hpp"
#include "support/temp_dir.hpp"
#include "support/upstream.hpp"

namespace morvelnet::test {

inline nlohmann::json running_scenario() {
  return {{"status",
           {{"BackendState", "Running"},
            {"Self", {{"DNSName", "tavernel.tail-x.ts.net."}, {"TailscaleIPs", {"100.64.0.1"}}, {"UserID", 7}}},
            {"User", {{"7", {{"LoginName", "dj@example.com"}}}}}}}};
}

// Makes a self-signed certificate pair for the node's name with openssl; adds it to the scenario.
inline void add_certificate(nlohmann::json& scenario, const morvel_test::TempDir& dir) {
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=tavernel.tail-x.ts.net"
      " -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  scenario["status"]["CertDomains"] = {"tavernel.tail-x.ts.net"};
  scenario["tls"] = {{"cert", cert}, {"key", key}};
}

class RelayFixture : public ::testing::Test {
 protected:
  void start_relay(nlohmann::json scenario = running_scenario(), const std::string& secret = "s3cret",
                   const RelayLimits& limits = {}) {
    dir.write("scenario.json", scenario.dump());
    node = std::make_unique<Node>(Config{dir.path().string(), "tavernel", "", false, {}},
                                  std::make_unique<fake::FakeBackend>(dir / "scenario.json"));
    ASSERT_NO_THROW(node->start());
    try {
      node->status();  // as the helper reads it before it opens the relay
    } catch (const std::exception&) {
    }
    const Upstream target = parse_upstream("http://127.0.0.1:" + std::to_string(upstream->port()));
    relay = std::make_unique<RelayServer>(*node, target, secret, limits);
    ASSERT_NO_THROW(relay->open());
    port = relay->ports().front();
    // Port 443 opens once its certificate came, at a later read (as the helper's next).
    if (scenario.contains("tls")) {
      ASSERT_TRUE(eventually([&] {
        relay->follow_node();
        return relay->https();
      }, std::chrono::seconds(20)));
    }
  }
  void TearDown() override {
    if (relay) relay->stop();
  }

  morvel_test::TempDir dir;
  std::unique_ptr<RecordingUpstream> upstream = std::make_unique<RecordingUpstream>();
  std::unique_ptr<Node> node;
  std::unique_ptr<RelayServer> relay;
  std::uint16_t port = 0;
};

}  // namespace morvelnet::test
