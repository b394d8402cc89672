#pragma once
// `morvel serve` as a QProcess: the lifeline is its write channel, kept open and never written;
// its standard output and error both go to the log descriptor. The pipes and the log descriptor
// are close-on-exec, so no other child of the app (a `settings` run, a browser) holds them.

#include "tavernel_core/paths.hpp"
#include "tavernel_core/supervisor.hpp"

namespace tavernel {

Launched launchServer(const Paths& paths, ProcessEvents events);

}  // namespace tavernel
