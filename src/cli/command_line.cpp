/*
 * Binds the options and the two subcommands to the fields of one Options, lets CLI11 fill them
 * while parsing, and turns the outcome into either those options or an exit status without them.
 * Requests for help or the version end with status 0, usage errors with kExitUsage. CLI11 writes
 * through references, so the Options is declared before the app and copied out only after parsing.
 */
#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#ifndef MORVENTA_VERSION
#define MORVENTA_VERSION "0"
#endif

namespace cli {

CommandLine read_command_line(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
    Options options;
    CLI::App app("Attaches the phones rented with your tokens to adb, without a window.",
                 "morventa-cli");
    app.set_version_flag("--version", std::string("morventa-cli ") + MORVENTA_VERSION);
    app.require_subcommand(0, 1);  // none is told below, an unknown one by CLI11 naming it
    app.fallthrough();  // --tokens may come before or after the command
    app.add_option("--tokens", options.tokens,
                   "Token file to read (one token per line); - reads the tokens from standard "
                   "input. Default: bin/token.txt beside the program.")
        ->type_name("FILE");

    CLI::App* list = app.add_subcommand(
        "list", "Lists each token's phones as the service gives them; opens no relay. Exit "
                "status: 0 every token answered, 1 a token refused or not answered, 2 no tokens.");
    list->add_flag("--json", options.json, "One JSON document on standard output.");

    CLI::App* up = app.add_subcommand(
        "up", "Loads the tokens, relays each phone and attaches it to adb, and stays until "
              "stopped (Ctrl+C, SIGTERM); every change is one line on standard output.");
    up->add_flag("--json", options.json, "JSON lines instead of text lines.");
    up->add_option("--status-file", options.status_file,
                   "Keeps the current phones in this JSON file, replaced whole at every change.")
        ->type_name("PATH");
    // A vector option would otherwise go on taking the words after it as values; with extra
    // arguments off each --port takes one, so two ports need "--port A=2000 --port B=2001".
    up->add_option("--port", options.ports,
                   "Relays the phone at ENDPOINT (host:port, as the service gives it) on this "
                   "local port, 1024-65535 but not 5555-5585 (repeatable).")
        ->type_name("ENDPOINT=PORT")
        ->allow_extra_args(false);

    // CLI11's vector overload expects the last argument first: "up --json" is handed over as
    // {"--json", "up"}.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // The help and version exceptions derive from ParseError, so their handlers must stand before
    // its own; behind it they would print as usage errors and end with 2.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return {};
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return {};
    } catch (const CLI::CallForVersion&) {
        out << "morventa-cli " << MORVENTA_VERSION << "\n";
        return {};
    } catch (const CLI::ParseError& error) {
        std::string what = error.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        err << "morventa-cli: " << what << "\n";
        err << app.help();  // the command's own usage when the error came after it
        return {std::nullopt, kExitUsage};
    }
    // A call without a command parses without error, since zero subcommands are allowed above;
    // past this check exactly one was parsed.
    if (!list->parsed() && !up->parsed()) {
        err << "morventa-cli: a command is required: list or up\n" << app.help();
        return {std::nullopt, kExitUsage};
    }
    options.command = up->parsed() ? Options::Command::Up : Options::Command::List;
    return {options, kExitOk};
}

}  // namespace cli
