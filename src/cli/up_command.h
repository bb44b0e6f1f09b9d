// `up`: the session as the window runs it after one click on LOAD TOKEN, every event a line on
// standard output, until a stop signal; then its own phones detached from adb and its relays
// closed, and nothing else touched (no adb server stopped, no program ended).
#pragma once

#include "cli/command_line.h"
#include "cli/port_requests.h"
#include "cli/token_source.h"
#include "platform/stop_signals.h"
#include "session/session.h"

namespace cli {

// Runs until a stop signal; returns the exit status. `deps` are the session's (its tokens are
// taken from `tokens`); `ports` are remembered for their endpoints before the load.
int run_up(const Options& options, const TokenSource& tokens,
           const std::vector<PortRequest>& ports, session::Dependencies deps,
           platform::StopSignals& signals);

}  // namespace cli
