#include "app/ui_queue.h"

#include <QMetaObject>
#include <utility>

UiQueue::UiQueue(QObject* owner,
                 std::function<void(const std::vector<session::PhoneEvent>&)> apply_phones)
    : owner_(owner), apply_phones_(std::move(apply_phones)) {}

void UiQueue::post(session::PhoneEvent event) {
    Item item;
    item.is_phone = true;
    item.phone = std::move(event);
    push(std::move(item));
}

void UiQueue::post(std::function<void()> change) {
    Item item;
    item.change = std::move(change);
    push(std::move(item));
}

void UiQueue::close() {
    std::lock_guard<std::mutex> guard(lock_);
    owner_ = nullptr;
    pending_.clear();
}

// One call on its way at a time: what arrives before the UI thread runs it goes with it; what
// arrives while it runs posts the next one, behind whatever the UI thread has queued meanwhile
// (a click among them).
void UiQueue::push(Item item) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!owner_) return;
    pending_.push_back(std::move(item));
    if (apply_posted_) return;
    apply_posted_ = true;
    // Posted while the owner is known to live (close() waits for the lock); a call still queued
    // when the owner goes is dropped with it.
    QMetaObject::invokeMethod(
        owner_, [self = shared_from_this()] { self->apply_pending(); }, Qt::QueuedConnection);
}

void UiQueue::apply_pending() {
    std::vector<Item> items;
    {
        std::lock_guard<std::mutex> guard(lock_);
        apply_posted_ = false;
        if (!owner_) return;
        items.swap(pending_);
    }
    std::vector<session::PhoneEvent> phones;
    for (Item& item : items) {
        if (item.is_phone) {
            phones.push_back(std::move(item.phone));
            continue;
        }
        if (!phones.empty()) {
            apply_phones_(phones);
            phones.clear();
        }
        item.change();
    }
    if (!phones.empty()) apply_phones_(phones);
}
