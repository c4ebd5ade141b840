#include "update/CoreThreads.h"

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace {

// How soon a watch notices that it is to end.
[[maybe_unused]] constexpr int kWatchStopCheckMs = 50;

}  // namespace

PeriodicThread::~PeriodicThread() {
    Stop();
    Join();
}

void PeriodicThread::Start(std::chrono::milliseconds period, std::function<void()> tick) {
    Stop();
    Join();
#if defined(__EMSCRIPTEN__)
    // The page has no second thread, and nothing may call into the core while
    // it waits: the tick never comes there (docs/web.md says what is lost).
    static_cast<void>(period);
    static_cast<void>(tick);
    return;
#endif
    std::lock_guard lock(m_Mutex);
    m_Stop = false;
    m_Thread = std::thread([this, period, tick = std::move(tick)] {
        std::unique_lock lock(m_Mutex);
        for (;;) {
            if (m_Wake.wait_for(lock, period, [this] { return m_Stop; })) return;
            // Not under the lock: the tick may stop this very thread.
            lock.unlock();
            tick();
            lock.lock();
        }
    });
}

void PeriodicThread::Stop() {
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id()) m_Thread.join();
}

bool PeriodicThread::Running() const {
    std::lock_guard lock(m_Mutex);
    return !m_Stop;
}

void PeriodicThread::Join() {
    // A thread that stopped itself from its tick is joined here, by the next
    // Start or the end.
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id()) m_Thread.join();
}

DescriptorWatch::DescriptorWatch(int fd, std::function<void()> onReadable) {
#if defined(_WIN32) || defined(__EMSCRIPTEN__)
    // Windows hands device changes to a window's message loop, the page to its
    // event handlers, not to a descriptor.
    static_cast<void>(fd);
    static_cast<void>(onReadable);
#else
    if (fd < 0) return;
    m_Thread = std::thread([this, fd, onReadable = std::move(onReadable)] {
        while (!m_Stop) {
            pollfd descriptor{fd, POLLIN, 0};
            if (::poll(&descriptor, 1, kWatchStopCheckMs) > 0 && !m_Stop) onReadable();
        }
    });
#endif
}

DescriptorWatch::~DescriptorWatch() {
    m_Stop = true;
    if (m_Thread.joinable()) m_Thread.join();
}
