#pragma once
// A file answer's head and first bytes sent from the thread that opened the file (a blocking-pool
// thread) as soon as the answer is made, before the handler's coroutine goes back to its
// connection's loop: a stream's first byte then leaves without waiting for that hand-over. Only
// what the socket takes at once is sent, by non-blocking calls; the connection's loop sends the
// rest as it sends any file.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace morvel::http {

struct Connection;
class OpenFile;
struct Response;

class EarlySend {
 public:
  // Made by the session, on the connection's strand, for a request that may answer with a file.
  EarlySend(Connection& c, unsigned version, bool keep_alive);
  EarlySend(const EarlySend&) = delete;
  EarlySend& operator=(const EarlySend&) = delete;

  // Sends the head and the first bytes of `r` when it answers with a file (once; any thread, while
  // the connection waits for its handler). The file's body in `r` then starts after what went out.
  void start(Response& r);

  bool started() const { return started_; }
  // The client could not be written to: the connection can only end.
  bool failed() const { return failed_; }
  // The part of the head the socket did not take.
  const std::string& head_left() const { return head_left_; }
  // Whether the head promised to keep the connection open.
  bool keep_alive() const { return keep_alive_; }
  // The file whose answer was started.
  const OpenFile* file() const { return file_; }

 private:
  Connection& c_;
  const int fd_;
  const unsigned version_;
  const bool keep_alive_;
  bool usable_ = false;
  bool started_ = false;
  bool failed_ = false;
  std::string head_left_;
  const OpenFile* file_ = nullptr;
};

// Sends what the socket takes of `bytes` at once, without waiting: how many went, and the error
// that stopped them (0 when the socket was only full).
struct SentAtOnce {
  std::size_t count = 0;
  int error = 0;
};
SentAtOnce send_at_once(int fd, std::string_view bytes);

// The head of a file answer of `length` bytes as it goes on the wire.
std::string file_head(const Response& r, unsigned version, std::uint64_t length, bool keep_alive);

}  // namespace morvel::http
