// The notice and expiry watchers, each in a worker of its own, telling their texts as events.
#include "session/core.h"

namespace session {

// Both watchers run until their own loops return, and each worker's copy of self keeps the core
// alive that long. The hooks borrow that copy by reference, so they must not be used after the
// worker's function ends.
void Session::Core::start_watchers() {
    auto self = shared_from_this();
    start_worker([self] {
        watchers::NoticeHooks hooks;
        hooks.notice = [&self] { return self->service.notice(); };
        hooks.set_label = [&self](const std::string& text) {
            // Stopped is tested under the lock the event is told under, so a text fetched before a
            // stop is dropped after it.
            std::lock_guard<std::mutex> guard(self->lock);
            if (!self->stopped && self->events.notice) self->events.notice(text);
        };
        hooks.pause = [&self](std::chrono::seconds wait) { return self->pause_for(wait); };
        watchers::run_notice_watcher(hooks);
    });
    start_worker([self] {
        watchers::ExpiryHooks hooks;
        // The tokens are read anew at each call, so this watcher needs no load to have run.
        hooks.get_tokens = [&self] { return self->read_tokens(); };
        hooks.days_left = [&self](const std::string& token) {
            return self->service.days_left(token);
        };
        hooks.set_label = [&self](const std::string& text) {
            std::lock_guard<std::mutex> guard(self->lock);
            if (!self->stopped && self->events.expiry_warning) self->events.expiry_warning(text);
        };
        hooks.pause = [&self](std::chrono::seconds wait) { return self->pause_for(wait); };
        watchers::run_expiry_watcher(hooks);
    });
}

}  // namespace session
