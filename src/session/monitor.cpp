// The liveness monitor's schedule: which tokens it asks about, when, and where their answers go.
#include "session/core.h"

namespace session {

void Session::Core::run_monitor() {
    auto check = server_check();
    watchers::LivenessHooks hooks;
    hooks.get_tokens = [this, &check] {
        check = server_check();  // one server check per pass
        return read_tokens();
    };
    hooks.query = [this](const std::string& token) { return service.phones(token); };
    hooks.apply = [this, &check](const std::string& token, const account::PhoneQuery& answer) {
        return apply(token, answer, check);
    };
    hooks.pause = pause;
    watchers::run_liveness_monitor(hooks);
}

}  // namespace session
