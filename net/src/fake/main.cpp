// morvel-net-fake: the tailnet helper with its stand-in node, for tests of the helper and of the
// server's tailnet link. Its node comes from the scenario file named by MORVEL_NET_SCENARIO.

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "fake/fake_backend.hpp"
#include "morvelnet/helper.hpp"

int main(int argc, char** argv) {
  return morvelnet::run_helper(argc, argv, [](const morvelnet::Config&) -> std::unique_ptr<morvelnet::Backend> {
    const char* scenario = std::getenv(morvelnet::fake::k_scenario_env);
    if (!scenario || !*scenario) throw std::runtime_error("MORVEL_NET_SCENARIO is not set");
    return std::make_unique<morvelnet::fake::FakeBackend>(scenario);
  });
}
