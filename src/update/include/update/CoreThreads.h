#pragma once

// The core's own clocks and watches: what a front end's event loop used to do
// for it (a timer, a readable descriptor) done on a thread of the core, so
// that no front end has to offer either. What they find they hand on through
// the callback they were given, which posts it where it belongs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Calls `tick` every period on a thread of its own, from Start until Stop.
class PeriodicThread {
public:
    PeriodicThread() = default;
    ~PeriodicThread();
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    // Restarts the period when already running.
    void Start(std::chrono::milliseconds period, std::function<void()> tick);
    // No tick begins after it returns. From the tick itself it does not wait
    // for the tick to end (it could not).
    void Stop();
    bool Running() const;

private:
    void Join();

    mutable std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Stop = true;
    std::thread m_Thread;
};

// Polls a descriptor on a thread of its own and calls `onReadable` on that
// thread whenever it is readable, until destroyed. `onReadable` must take
// what is pending, or the next poll finds it again at once.
class DescriptorWatch {
public:
    DescriptorWatch(int fd, std::function<void()> onReadable);
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};
