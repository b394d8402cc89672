// morvel-net: the tailnet helper. Puts this computer's tailnet node to work for Tavernel: reports its
// status as JSON lines, signs it out on "logout", and relays tailnet HTTP to the server.

#include <memory>

#include "morvelnet/helper.hpp"
#include "morvelnet/local_api.hpp"

int main(int argc, char** argv) {
  return morvelnet::run_helper(argc, argv, [](const morvelnet::Config& config) -> std::unique_ptr<morvelnet::Backend> {
    return std::make_unique<morvelnet::LocalApiBackend>(morvelnet::find_daemon_socket(config.dir), config.log);
  });
}
