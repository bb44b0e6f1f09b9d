#include "cli/up_command.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/event_lines.h"
#include "cli/status_file.h"
#include "cli/text_lines.h"
#include "diag/diag.h"

namespace cli {
namespace {

// Standard output: each line whole and flushed at once, so a script reading a pipe sees every
// event as it happens.
class EventOutput {
public:
    explicit EventOutput(bool json) : json_(json) {}
    bool json() const { return json_; }
    void line(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    const bool json_;
    std::mutex lock_;
};

}  // namespace

int run_up(const Options& options, const TokenSource& tokens,
           const std::vector<PortRequest>& ports, session::Dependencies deps,
           platform::StopSignals& signals) {
    auto output = std::make_shared<EventOutput>(options.json);
    std::unique_ptr<StatusFile> status;
    std::atomic<session::Session*> running{nullptr};  // the status thread reads through it
    if (!options.status_file.empty())
        status = std::make_unique<StatusFile>(options.status_file, [&running] {
            Status now;
            session::Session* held = running.load();
            if (!held) return now;
            for (session::PhoneView& phone : held->phones()) {
                const bool attached = phone.attached;
                now.phones.push_back({std::move(phone), attached});
            }
            now.last_load = held->last_summary();
            return now;
        });
    StatusFile* status_file = status.get();

    session::Events events;
    events.phone = [output, status_file](const session::PhoneEvent& event) {
        output->line(output->json() ? json_line(phone_event_json(event)) : phone_event_text(event));
        if (status_file) status_file->changed();
    };
    events.notice = [output](const std::string& text) {
        output->line(output->json() ? json_line(text_event_json("notice", text))
                                    : text_event_text("notice", text));
    };
    events.expiry_warning = [output](const std::string& text) {
        output->line(output->json() ? json_line(text_event_json("expiry", text))
                                    : text_event_text("expiry", text));
    };
    events.load_ended = [output, status_file](const session::LoadSummary& summary) {
        output->line(output->json() ? json_line(load_event_json(summary))
                                    : load_event_text(summary));
        if (status_file) status_file->changed();
    };

    deps.read_tokens = tokens.read;
    auto session = std::make_unique<session::Session>(std::move(deps), std::move(events));
    // A port asked for is remembered as the phone's, as if its relay had listened there last:
    // the load's relay of that phone asks for it.
    for (const PortRequest& request : ports) session->remember_port(request.endpoint, request.port);
    running = session.get();
    if (status_file) status_file->changed();
    session->start_watchers();
    session->load();

    for (;;) {
        const platform::ConsoleSignal signal = signals.wait();
        if (signal == platform::ConsoleSignal::Stop) break;
        diag::line("Refresh asked for (SIGHUP)");
        session->load();
    }

    // The stop: this session's own phones detached from adb (each told removed), its relays
    // closed. adb's server and every other device stay as they are.
    diag::line("Stopping: detaching this program's phones from adb");
    session->stop();
    const std::optional<session::LoadSummary> last_load = session->last_summary();
    if (status_file) status_file->stop_updates();
    running = nullptr;
    session.reset();
    if (status_file) status_file->write_stopped(last_load);
    signals.stopped();
    return kExitOk;
}

}  // namespace cli
