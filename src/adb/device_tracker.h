// Following the adb server: a connection of adb's own device tracking ("host:track-devices",
// tracking_stream.h) to the server on 127.0.0.1, held for as long as the tracker lives. It tells
// when a server answers (the first one, or a new one after the one before went away), each
// listing of the server's devices as it changes, and when the server goes. It only ever connects
// a socket: it never runs the adb tool and never starts a server, so with no server running it
// just tries again after a short pause until one is there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "adb/tracking_stream.h"

namespace adb {

// The adb server's port, as the adb tool takes it: ANDROID_ADB_SERVER_PORT when it holds a port
// number, else 5037.
constexpr unsigned short kDefaultServerPort = 5037;
unsigned short server_port_from_environment();

// How long the tracker waits before it connects again, after a connection failed or ended: the
// time a new server can go unnoticed.
constexpr std::chrono::milliseconds kTrackingRetryPause{300};
// How long a connection may take to be answered ("OKAY") before it is given up and made again.
constexpr std::chrono::milliseconds kTrackingAnswerTimeLimit{10000};

class DeviceTracker {
public:
    // Each is called on the tracker's own thread, one at a time; any may be empty.
    struct Events {
        // A server answered the tracking request. `first`: the first server this tracker has
        // reached; false for each one reached after the one before was lost (a new server).
        std::function<void(bool first)> server_found;
        // The server's devices: the listing that follows each server_found, then each one that
        // differs from the one before.
        std::function<void(const std::vector<TrackedDevice>& devices)> listing;
        // The connection to a server that had answered ended: the server went away.
        std::function<void()> server_lost;
    };

    // Starts tracking the server on 127.0.0.1:`port` on a thread of its own.
    DeviceTracker(unsigned short port, Events events,
                  std::chrono::milliseconds retry_pause = kTrackingRetryPause,
                  std::chrono::milliseconds answer_time_limit = kTrackingAnswerTimeLimit);
    // Stops, as stop() does.
    ~DeviceTracker();
    DeviceTracker(const DeviceTracker&) = delete;
    DeviceTracker& operator=(const DeviceTracker&) = delete;

    // Closes the connection and ends the tracker's thread; no event comes once it returns. Not to
    // be called from an event. A second call does nothing.
    void stop();

    struct State;  // device_tracker.cpp

private:
    std::unique_ptr<State> state_;
};

}  // namespace adb
