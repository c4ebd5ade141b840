#pragma once

// FrontEndLink: the one hand-over between the core's threads and a front end's
// interface thread. It holds the ViewState the core publishes; a change made
// on any thread is rendered on the interface thread, a request made on a
// worker waits there until the user has answered it, and the core's own work
// for that thread is posted through it. Every hand-over travels in its own
// queue under its own lock, so that the thread sanitizer sees each one (an
// event loop's own queue it cannot).
//
// A front end with an event loop answers Wake() by having its interface
// thread call Serve() soon. One without (Wake() returns false) has every call
// carried out at once on the thread that makes it, one at a time.
//
// Wiring a front end: construct the link over it, then the controller over the
// link, both on the interface thread, and call Serve() whenever a Wake()
// arrives there; call End() when the window closes, before the controller
// goes. Timers and descriptors are the core's own business:
//     FrontEndLink link(frontEnd);
//     UpdateController controller(link);

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "update/FrontEnd.h"

class FrontEndLink final {
public:
    explicit FrontEndLink(FrontEnd& frontEnd);
    ~FrontEndLink();
    FrontEndLink(const FrontEndLink&) = delete;
    FrontEndLink& operator=(const FrontEndLink&) = delete;

    // Interface thread, after a Wake: renders the state when it changed and
    // carries out what is queued, in order.
    void Serve();
    // Drops what is queued and ends the hand-over: later changes are kept but
    // no longer rendered, later posts are dropped, and a request returns at
    // once (a question: Cancel, a notice: Ok, a file: none). A call the front
    // end is already carrying out finishes; one still on its way in when End()
    // comes is refused like a later one. Any thread.
    void End();
    bool Ended() const;
    // What the front end shows, or will once it is served.
    ViewState State() const;

    // Any thread: change the published state; rendered at once on the
    // interface thread, or by the Serve that follows.
    void Publish(const std::function<void(ViewState&)>& change);
    // Any thread: the user's answer; waits for it.
    UserAnswer Ask(const MessageRequest& request);
    std::optional<std::string> Ask(const FileRequest& request);
    // Any thread: runs `call` on the interface thread later, without waiting;
    // dropped once the link has ended.
    void Post(std::function<void()> call);
    // Whether the front end has an interface thread of its own to serve the
    // link (its Wake() returned true).
    bool HasInterfaceThread();

    // The parts of the state, one at a time, and the two requests in the
    // words of the core; any thread.
    void SetProgress(int percent);
    // `version`: the pad's version word the title shows, if it shows one.
    void SetTitle(const std::string& title, std::optional<std::uint32_t> version = std::nullopt);
    void EnableUpdateButton(bool enable);
    void ShowDoneText(bool show);
    UserAnswer ShowMessage(const std::string& text, const std::string& caption, MessageKind kind);

private:
    struct Pending {
        std::function<void()> run;
        bool done = false;
    };

    enum class HandedOver { Queued, CarryOut, Refused };
    // Queues `item` for the interface thread and wakes it; CarryOut when the
    // front end has no interface thread, and the caller carries it out itself
    // (CarryOutNow); Refused once the link has ended.
    HandedOver HandOver(const std::shared_ptr<Pending>& item);
    // Carries out `call` on this thread, one call at a time, after rendering
    // what changed; `whenEnded` without calling it once the link has ended.
    template <typename Result>
    Result CarryOutNow(Result whenEnded, const std::function<Result()>& call);
    bool OnInterfaceThread() const;
    void RenderIfChanged();
    // Carries out `answer` on the interface thread and waits for it; once the
    // link has ended, `whenEnded` without waiting.
    template <typename Result>
    Result Request(Result whenEnded, const std::function<Result()>& answer);

    FrontEnd& m_FrontEnd;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Done;
    std::deque<std::shared_ptr<Pending>> m_Queue;
    ViewState m_State;
    bool m_Ended = false;
    // A Wake is on its way and its Serve has not begun.
    bool m_WakePending = false;
    // Decided by the first Wake.
    std::optional<bool> m_HasInterfaceThread;
    std::thread::id m_InterfaceThread;

    // One call at a time on whichever thread carries it out: taken around
    // every render, and around every call carried out at once.
    std::recursive_mutex m_CarryOut;
    std::optional<ViewState> m_Rendered;
};
