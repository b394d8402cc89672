/*
 * Starts a converter with only its standard error piped, then collects that output and the exit
 * status. finish_child reads the pipe to its end before it waits, because a child blocked on a
 * full pipe would never exit.
 */
#include "transcode/child.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvel::transcode {

namespace asio = boost::asio;

std::size_t running_children() { return async::running_processes(); }

asio::awaitable<async::Process> start_child(const std::filesystem::path& program, std::vector<std::string> args) {
  async::ProcessSpec spec{program, std::move(args), {}, async::Stdio::null, async::Stdio::null, async::Stdio::pipe};
  co_return co_await async::Process::start(std::move(spec));
}

asio::awaitable<ChildResult> finish_child(async::Process& child) {
  const auto ex = co_await asio::this_coro::executor;
  // release() gives up the descriptor, so the stream alone closes it.
  asio::posix::stream_descriptor err_stream(ex, child.take_stderr().release());

  ChildResult result;
  std::string& kept = result.error_output;
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await err_stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      kept.append(buf.data(), n);
      // Trimming waits until 128 KiB have gathered and then cuts back to 64 KiB, so the kept bytes
      // aren't shifted on every read.
      if (kept.size() > 2 * k_child_output_limit) kept.erase(0, kept.size() - k_child_output_limit);
    }
    // A cancelled read leaves before the wait, and the child stays with its owner.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;  // end of file: the child closed its standard error (it is ending)
  }
  if (kept.size() > k_child_output_limit) kept.erase(0, kept.size() - k_child_output_limit);
  const async::ExitStatus status = co_await child.wait();
  result.exit_code = status.exit_code;
  result.signal = status.signal;
  result.success = status.success();
  co_return result;
}

}  // namespace morvel::transcode
