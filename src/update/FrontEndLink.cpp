#include "update/FrontEndLink.h"

FrontEndLink::FrontEndLink(FrontEnd& frontEnd)
    : m_FrontEnd(frontEnd), m_InterfaceThread(std::this_thread::get_id()) {}

FrontEndLink::~FrontEndLink() {
    End();
}

bool FrontEndLink::OnInterfaceThread() const {
    std::lock_guard lock(m_Mutex);
    return std::this_thread::get_id() == m_InterfaceThread;
}

FrontEndLink::HandedOver FrontEndLink::HandOver(const std::shared_ptr<Pending>& item) {
    std::lock_guard lock(m_Mutex);
    // Under the lock that End() takes: a call that comes after it, however
    // close, is never queued where a later Serve would carry it out.
    if (m_Ended) return HandedOver::Refused;
    if (m_HasInterfaceThread == false) return HandedOver::CarryOut;
    m_Queue.push_back(item);
    // Woken under the lock, so that the wake-up and the queue are one hand-over.
    if (!m_WakePending) {
        if (!m_FrontEnd.Wake()) {
            m_Queue.pop_back();
            m_HasInterfaceThread = false;
            return HandedOver::CarryOut;
        }
        m_HasInterfaceThread = true;
        m_WakePending = true;
    }
    return HandedOver::Queued;
}

template <typename Result>
Result FrontEndLink::CarryOutNow(Result whenEnded, const std::function<Result()>& call) {
    std::lock_guard carryOut(m_CarryOut);
    RenderIfChanged();
    // Looked at after the render, which runs the front end's code, and with
    // the carrying out held: a call that finds the link ended here is the
    // last one that could have reached the front end after End().
    if (Ended()) return whenEnded;
    return call();
}

bool FrontEndLink::HasInterfaceThread() {
    {
        std::lock_guard lock(m_Mutex);
        if (m_HasInterfaceThread) return *m_HasInterfaceThread;
    }
    // An empty call asks the question; its Serve finds nothing to do.
    return HandOver(std::make_shared<Pending>(Pending{[] {}, false})) == HandedOver::Queued;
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
            if (m_Ended || m_Queue.empty()) return;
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
    if (OnInterfaceThread() ||
        HandOver(std::make_shared<Pending>(Pending{[] {}, false})) == HandedOver::CarryOut)
        RenderIfChanged();
}

template <typename Result>
Result FrontEndLink::Request(Result whenEnded, const std::function<Result()>& answer) {
    if (OnInterfaceThread()) return CarryOutNow(whenEnded, answer);
    Result result = whenEnded;
    auto item = std::make_shared<Pending>();
    item->run = [&] { result = answer(); };
    switch (HandOver(item)) {
        case HandedOver::Refused:
            return whenEnded;
        case HandedOver::CarryOut:
            return CarryOutNow(whenEnded, answer);
        case HandedOver::Queued:
            break;
    }
    std::unique_lock lock(m_Mutex);
    m_Done.wait(lock, [&] { return item->done; });
    return result;
}

UserAnswer FrontEndLink::Ask(const MessageRequest& request) {
    // A question nobody can answer any more is cancelled; a notice counts as read.
    const UserAnswer whenEnded =
        request.Buttons() == MessageButtons::OkCancel ? UserAnswer::Cancel : UserAnswer::Ok;
    return Request<UserAnswer>(whenEnded, [&] { return m_FrontEnd.Answer(request); });
}

std::optional<std::string> FrontEndLink::Ask(const FileRequest& request) {
    return Request<std::optional<std::string>>(std::nullopt,
                                               [&] { return m_FrontEnd.Answer(request); });
}

void FrontEndLink::Post(std::function<void()> call) {
    auto item = std::make_shared<Pending>();
    item->run = std::move(call);
    if (HandOver(item) != HandedOver::CarryOut) return;
    CarryOutNow<bool>(false, [&] {
        item->run();
        return true;
    });
}

void FrontEndLink::SetProgress(int percent) {
    Publish([percent](ViewState& state) { state.progress = percent; });
}

void FrontEndLink::SetTitle(const std::string& title, std::optional<std::uint32_t> version) {
    Publish([&title, version](ViewState& state) {
        state.title = title;
        state.titleVersion = version;
    });
}

void FrontEndLink::EnableUpdateButton(bool enable) {
    Publish([enable](ViewState& state) { state.buttonEnabled = enable; });
}

void FrontEndLink::ShowDoneText(bool show) {
    Publish([show](ViewState& state) { state.doneShown = show; });
}

UserAnswer FrontEndLink::ShowMessage(const std::string& text, const std::string& caption,
                                     MessageKind kind) {
    return Ask(MessageRequest{kind, text, caption});
}
