// What other threads hand to the UI thread: the session's events and the labels' texts, applied
// there in the order they were handed over. A burst of phone events (a load of hundreds of phones
// answered at once) is applied as one batch: whatever has arrived by the time the UI thread gets
// to it, so that a lone change shows at once and a burst costs one table change, not one per phone.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "session/session.h"

class UiQueue : public std::enable_shared_from_this<UiQueue> {
public:
    // `apply_phones` shows a batch of phone events, in order (UI thread); `owner` is the object
    // on whose thread everything is applied.
    UiQueue(QObject* owner, std::function<void(const std::vector<session::PhoneEvent>&)> apply_phones);
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    // From any thread; return at once. Dropped once the owner is gone.
    void post(session::PhoneEvent event);
    void post(std::function<void()> change);

    // The owner is going (UI thread): nothing is applied from now on.
    void close();

private:
    struct Item {
        bool is_phone = false;
        session::PhoneEvent phone;
        std::function<void()> change;
    };
    void push(Item item);
    void apply_pending();  // UI thread

    QObject* owner_;  // null once closed; guarded by lock_
    const std::function<void(const std::vector<session::PhoneEvent>&)> apply_phones_;
    std::mutex lock_;
    std::vector<Item> pending_;
    bool apply_posted_ = false;  // a call to apply_pending is on its way
};
