#pragma once
// A child process with its standard input and output on pipes and its standard error in a file.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace morvelnet::test {

class Child {
 public:
  // Runs the program with the arguments; env entries ("NAME=value") are added to this process's
  // environment.
  Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& stderr_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& text);
  void close_input();
  void close_output();
  // The next line of standard output without its line feed, or none when nothing came in time.
  std::optional<std::string> line(std::chrono::milliseconds limit);
  // The exit status (128 + signal for a signal), or none when it is still running after the time.
  std::optional<int> wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace morvelnet::test
