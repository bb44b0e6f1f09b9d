#include "session/workers.h"

#include <system_error>
#include <thread>

namespace session {

WorkerStarter detached_threads() {
    return [](std::function<void()> work) {
        try {
            std::thread(work).detach();
        } catch (const std::system_error&) {
            work();
        }
    };
}

}  // namespace session
