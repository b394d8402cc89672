/*
 * Keeps a list of prompt hosts under ids that count up and are not reused after a removal, and
 * counts those marked inline.
 */
#include "tavernel_core/prompt_hosts.hpp"

#include <algorithm>

namespace tavernel {

int PromptHosts::add(bool inlinePrompt) {
  hosts_.push_back({next_, inlinePrompt});
  return next_++;
}

bool PromptHosts::remove(int id) {
  return std::erase_if(hosts_, [id](const Host& h) { return h.id == id; }) > 0;
}

int PromptHosts::inlineCount() const {
  return static_cast<int>(std::count_if(hosts_.cbegin(), hosts_.cend(), [](const Host& h) { return h.inlinePrompt; }));
}

}  // namespace tavernel
