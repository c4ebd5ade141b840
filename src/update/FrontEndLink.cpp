#include "update/FrontEndLink.h"

#include <chrono>

FrontEndLink::FrontEndLink(FrontEnd& frontEnd)
    : m_FrontEnd(frontEnd), m_InterfaceThread(std::this_thread::get_id()) {}

FrontEndLink::~FrontEndLink() {
    // Ended first: a watch may be waiting for the interface thread, this one.
    End();
    std::vector<std::unique_ptr<DescriptorWatch>> watches;
    {
        std::lock_guard lock(m_TimerMutex);
        watches.swap(m_Watches);
    }
    watches.clear();
    std::map<unsigned, std::unique_ptr<PeriodicThread>> timers;
    {
        std::lock_guard lock(m_TimerMutex);
        timers.swap(m_Timers);
        m_TimerHandler = nullptr;
    }
    timers.clear();
}

bool FrontEndLink::OnInterfaceThread() const {
    std::lock_guard lock(m_Mutex);
    return std::this_thread::get_id() == m_InterfaceThread;
}

bool FrontEndLink::HandOver(const std::shared_ptr<Pending>& item) {
    std::lock_guard lock(m_Mutex);
    if (m_HasInterfaceThread == false) return false;
    m_Queue.push_back(item);
    // Woken under the lock, so that the wake-up and the queue are one hand-over.
    if (!m_WakePending) {
        if (!m_FrontEnd.Wake()) {
            m_Queue.pop_back();
            m_HasInterfaceThread = false;
            return false;
        }
        m_HasInterfaceThread = true;
        m_WakePending = true;
    }
    return true;
}

bool FrontEndLink::HasInterfaceThread() {
    {
        std::lock_guard lock(m_Mutex);
        if (m_HasInterfaceThread) return *m_HasInterfaceThread;
    }
    // An empty call asks the question; its Serve finds nothing to do.
    return HandOver(std::make_shared<Pending>(Pending{[] {}, false}));
}

void FrontEndLink::Serve() {
    {
        std::lock_guard lock(m_Mutex);
        m_InterfaceThread = std::this_thread::get_id();
        m_WakePending = false;
    }
    for (;;) {
        RenderIfChanged();
        std::shared_ptr<Pending> next;
        {
            std::lock_guard lock(m_Mutex);
            if (m_Queue.empty()) return;
            next = std::move(m_Queue.front());
            m_Queue.pop_front();
        }
        next->run();
        {
            std::lock_guard lock(m_Mutex);
            next->done = true;
        }
        m_Done.notify_all();
    }
}

void FrontEndLink::End() {
    {
        std::lock_guard lock(m_Mutex);
        m_Ended = true;
        // A worker waiting for its answer returns with the answer of an ended link.
        for (const std::shared_ptr<Pending>& item : m_Queue) item->done = true;
        m_Queue.clear();
    }
    m_Done.notify_all();
}

bool FrontEndLink::Ended() const {
    std::lock_guard lock(m_Mutex);
    return m_Ended;
}

ViewState FrontEndLink::State() const {
    std::lock_guard lock(m_Mutex);
    return m_State;
}

void FrontEndLink::RenderIfChanged() {
    std::lock_guard carryOut(m_CarryOut);
    ViewState state;
    {
        std::lock_guard lock(m_Mutex);
        if (m_Ended) return;
        state = m_State;
    }
    if (m_Rendered && *m_Rendered == state) return;
    m_Rendered = state;
    m_FrontEnd.Render(state);
}

void FrontEndLink::Publish(const std::function<void(ViewState&)>& change) {
    {
        std::lock_guard lock(m_Mutex);
        change(m_State);
        if (m_Ended) return;
    }
    if (OnInterfaceThread() || !HandOver(std::make_shared<Pending>(Pending{[] {}, false})))
        RenderIfChanged();
}

template <typename Result>
Result FrontEndLink::Request(Result whenEnded, const std::function<Result()>& answer) {
    if (Ended()) return whenEnded;
    if (OnInterfaceThread()) {
        RenderIfChanged();
        return answer();
    }
    Result result = whenEnded;
    auto item = std::make_shared<Pending>();
    item->run = [&] { result = answer(); };
    if (!HandOver(item)) {
        std::lock_guard carryOut(m_CarryOut);
        RenderIfChanged();
        return answer();
    }
    std::unique_lock lock(m_Mutex);
    m_Done.wait(lock, [&] { return item->done; });
    return result;
}

UserAnswer FrontEndLink::Ask(const MessageRequest& request) {
    // A question nobody can answer any more is cancelled; a notice counts as read.
    const UserAnswer whenEnded =
        request.buttons == MessageButtons::OkCancel ? UserAnswer::Cancel : UserAnswer::Ok;
    return Request<UserAnswer>(whenEnded, [&] { return m_FrontEnd.Answer(request); });
}

std::optional<std::string> FrontEndLink::Ask(const FileRequest& request) {
    return Request<std::optional<std::string>>(std::nullopt,
                                               [&] { return m_FrontEnd.Answer(request); });
}

void FrontEndLink::Post(std::function<void()> call) {
    if (Ended()) return;
    auto item = std::make_shared<Pending>();
    item->run = std::move(call);
    if (HandOver(item)) return;
    std::lock_guard carryOut(m_CarryOut);
    item->run();
}

void FrontEndLink::RunAndWait(const std::function<void()>& call) {
    Request<bool>(false, [&] {
        call();
        return true;
    });
}

void FrontEndLink::SetTimerHandler(std::function<void(unsigned)> handler) {
    std::lock_guard lock(m_TimerMutex);
    m_TimerHandler = std::move(handler);
}

void FrontEndLink::SetProgress(int percent) {
    Publish([percent](ViewState& state) { state.progress = percent; });
}

void FrontEndLink::SetTitle(const std::string& title) {
    Publish([&title](ViewState& state) { state.title = title; });
}

void FrontEndLink::EnableUpdateButton(bool enable) {
    Publish([enable](ViewState& state) { state.buttonEnabled = enable; });
}

void FrontEndLink::ShowDoneText(bool show) {
    Publish([show](ViewState& state) { state.doneShown = show; });
}

void FrontEndLink::SetTimer(unsigned id, unsigned periodMs) {
    PeriodicThread* timer = nullptr;
    {
        std::lock_guard lock(m_TimerMutex);
        std::unique_ptr<PeriodicThread>& slot = m_Timers[id];
        if (!slot) slot = std::make_unique<PeriodicThread>();
        timer = slot.get();
    }
    // Not under the lock: a restart waits for a tick under way, which may need it.
    timer->Start(std::chrono::milliseconds(periodMs), [this, id, timer] {
        Post([this, id, timer] {
            // A tick that was on its way when the timer was killed is not one.
            if (!timer->Running()) return;
            std::function<void(unsigned)> handler;
            {
                std::lock_guard lock(m_TimerMutex);
                handler = m_TimerHandler;
            }
            if (handler) handler(id);
        });
    });
}

void FrontEndLink::KillTimer(unsigned id) {
    PeriodicThread* timer = nullptr;
    {
        std::lock_guard lock(m_TimerMutex);
        if (auto found = m_Timers.find(id); found != m_Timers.end()) timer = found->second.get();
    }
    // Not under the lock: a tick under way may be waiting for it.
    if (timer != nullptr) timer->Stop();
}

UserAnswer FrontEndLink::ShowMessage(const std::string& text, const std::string& caption,
                                     MessageButtons buttons) {
    return Ask(MessageRequest{text, caption, buttons});
}

bool FrontEndLink::ChooseFile(const std::string& filter, const std::string& initialDirectory,
                              std::string& chosenPath) {
    const std::optional<std::string> chosen = Ask(FileRequest{filter, initialDirectory});
    if (!chosen) return false;
    chosenPath = *chosen;
    return true;
}

void FrontEndLink::WatchDescriptor(int fd, std::function<void()> onReadable) {
    // The handler takes what is pending on the interface thread; the watch
    // waits for it, or the next poll would find the same events again.
    auto watch = std::make_unique<DescriptorWatch>(fd, [this, handler = std::move(onReadable)] {
        // Once ended nobody takes the events: look again later, not at once.
        if (Ended()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        RunAndWait(handler);
    });
    std::lock_guard lock(m_TimerMutex);
    m_Watches.push_back(std::move(watch));
}

void FrontEndLink::PostToUiThread(std::function<void()> task) {
    // A front end without an interface thread looks at the pad itself when it
    // needs to.
    if (HasInterfaceThread()) Post(std::move(task));
}
