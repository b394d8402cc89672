#pragma once
// Where the waiting device is asked about: one live prompt at a time. Each place that can show the
// prompt (the "allow" window, the settings window's Phone tab, the setup wizard's phone page) is a
// host while it is on screen; the host that came last holds the live prompt, and the others show
// none until it goes. Inline hosts also keep the watcher from asking for the "allow" window.

#include <vector>

namespace tavernel {

class PromptHosts {
 public:
  // A place came on screen: its id. It holds the live prompt now.
  int add(bool inlinePrompt);
  // It left the screen; an unknown id changes nothing. Whether it was a host.
  bool remove(int id);
  bool live(int id) const { return !hosts_.empty() && hosts_.back().id == id; }
  // How many inline hosts are on screen.
  int inlineCount() const;

 private:
  struct Host {
    int id;
    bool inlinePrompt;
  };
  std::vector<Host> hosts_;  // in the order they came
  int next_ = 1;
};

}  // namespace tavernel
