#pragma once
// The long-lived server: start-up in a fixed order, HTTP until a shutdown signal, and a shutdown
// bounded in time.

#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/signals.hpp"
#include "morvel_core/config.hpp"

namespace morvel {

// Runs the server until a shutdown signal (SIGTERM, SIGINT, or the end of standard input when
// MORVEL_PARENT_PIPE is "1") and the graceful shutdown; throws when a start-up step fails, with
// the step's context ("opening {db}", "can't listen on {addr}") over its cause. `signals` is
// created before any start-up work, so a signal during start-up still ends in a clean shutdown
// once the server is up. `on_listening` (tests) is told the bound address.
boost::asio::awaitable<void> serve(std::shared_ptr<const morvel_core::config::Config> config,
                                   std::filesystem::path data_dir,
                                   std::shared_ptr<async::TerminationSignals> signals,
                                   std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening = {});

// Completes on the first of SIGTERM, SIGINT (from `signals`) and, when MORVEL_PARENT_PIPE is
// exactly "1", the end of standard input (read by a dedicated thread; logs "the Tavernel app closed").
boost::asio::awaitable<void> shutdown_signal(std::shared_ptr<async::TerminationSignals> signals);

// The `serve` command: renames an old tailnet device name, loads config.toml, runs `serve` on a
// multi-threaded runtime and gives the runtime's remaining tasks at most 1 second afterwards.
void serve_command(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir);

}  // namespace morvel
