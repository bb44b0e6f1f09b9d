// morventa-cli: the console program. Reads its command line, opens the log, and runs `list` or
// `up` on the session; its results go to standard output, its diagnostic lines to standard
// error and the log.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/rental_service.h"
#include "account/shown_token.h"
#include "cli/command_line.h"
#include "cli/phone_listing.h"
#include "cli/port_requests.h"
#include "cli/text_lines.h"
#include "cli/token_source.h"
#include "cli/up_command.h"
#include "diag/diag.h"
#include "diag/log_place.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/single_instance.h"
#include "platform/stop_signals.h"
#include "relay/relay.h"
#include "session/session.h"

namespace {

// One line on standard error (and in the log), as every diagnostic line.
void error_line(const std::string& text) { diag::line("morventa-cli: " + text); }

}  // namespace

int main(int argc, char* argv[]) {
    // Standard output carries results only: every diagnostic line goes to standard error,
    // tokens hidden there as in the log.
    diag::set_console(diag::Console::MaskedStandardError);
    platform::use_utf8_console();
    std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    const cli::CommandLine command = cli::read_command_line(args, std::cout, std::cerr);
    std::cout.flush();
    if (!command.options) return command.exit_status;
    const cli::Options& options = *command.options;

    // up: the stop signals are caught before any thread starts (the log and the session start
    // some), so that every thread leaves them to the one that waits for them.
    std::optional<platform::StopSignals> signals;
    if (options.command == cli::Options::Command::Up) signals.emplace();
    platform::raise_open_file_limit();
    platform::limit_allocator_arenas();

    session::Dependencies deps = session::production_dependencies();
    diag::open_program_log(deps.program_dir);
    const cli::TokenSource tokens = cli::token_source(options.tokens, deps.program_dir);
    const std::optional<std::vector<std::string>> read = tokens.read();
    if (!read) {
        error_line("cannot read the tokens from " + tokens.name);
        return cli::kExitUsage;
    }
    for (const std::string& token : *read) diag::hide_in_log(token, account::shown_token(token));
    if (read->empty()) {
        error_line("no token in " + tokens.name);
        return cli::kExitUsage;
    }

    if (options.command == cli::Options::Command::List) {
        std::vector<std::string> unique;
        for (const std::string& token : *read)
            if (std::find(unique.begin(), unique.end(), token) == unique.end())
                unique.push_back(token);
        const account::RentalService service(deps.service);
        const std::vector<cli::TokenAnswer> answers =
            cli::ask_every_token(service, unique, session::kQueriesAtOnce);
        const std::string text = options.json
                                     ? cli::json_line(cli::phone_document(answers)) + "\n"
                                     : cli::phone_table(answers);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return cli::list_exit_status(answers);
    }

    const cli::PortRequests ports = cli::read_port_requests(options.ports);
    if (ports.error) {
        error_line(*ports.error);
        return cli::kExitUsage;
    }
    for (const cli::PortRequest& request : ports.requests)
        if (!relay::can_listen(request.port)) {
            error_line("--port " + request.endpoint + "=" + std::to_string(request.port) +
                       ": port " + std::to_string(request.port) +
                       " cannot be listened on (another program holds it)");
            return cli::kExitUsage;
        }
    // One up per token file: a second one would attach the same phones again.
    platform::SingleInstance instance;
    const platform::SingleInstance::Claim claim = instance.claim(
        platform::single_instance_name("morventa-cli-up", tokens.identity),
        [] { diag::line("Another morventa-cli up on the same tokens was turned away"); });
    if (claim == platform::SingleInstance::Claim::Knocked ||
        claim == platform::SingleInstance::Claim::Unanswered) {
        error_line("up already runs on the tokens of " + tokens.name);
        return cli::kExitUsage;
    }
    if (claim == platform::SingleInstance::Claim::Failed)
        diag::line("Whether another up runs on " + tokens.name + " cannot be told; going on");
    const int status = cli::run_up(options, tokens, ports.requests, std::move(deps), *signals);
    platform::exit_now(status);
}
