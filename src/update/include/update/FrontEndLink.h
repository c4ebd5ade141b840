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
// goes:
//     FrontEndLink link(frontEnd);
//     UpdateController controller(link);

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/CoreThreads.h"
#include "update/FrontEnd.h"
#include "update/UpdateUi.h"

class FrontEndLink final : public UpdateUi {
public:
    explicit FrontEndLink(FrontEnd& frontEnd);
    ~FrontEndLink() override;
    FrontEndLink(const FrontEndLink&) = delete;
    FrontEndLink& operator=(const FrontEndLink&) = delete;

    // Interface thread, after a Wake: renders the state when it changed and
    // carries out what is queued, in order.
    void Serve();
    // Drops what is queued and ends the hand-over: later changes are kept but
    // no longer rendered, later posts are dropped, and a request returns at
    // once (a question: Cancel, a notice: Ok, a file: none). Any thread.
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
    void Post(std::function<void()> call) override;
    // Whether the front end has an interface thread of its own to serve the
    // link (its Wake() returned true).
    bool HasInterfaceThread();

    // The controller's handler for the ticks of SetTimer, run on the
    // interface thread.
    void SetTimerHandler(std::function<void(unsigned)> handler);

    // UpdateUi, until the controller speaks to the link itself.
    void SetProgress(int percent) override;
    void SetTitle(const std::string& title) override;
    void EnableUpdateButton(bool enable) override;
    void ShowDoneText(bool show) override;
    void SetTimer(unsigned id, unsigned periodMs) override;
    void KillTimer(unsigned id) override;
    UserAnswer ShowMessage(const std::string& text, const std::string& caption,
                           MessageButtons buttons) override;
    bool ChooseFile(const std::string& filter, const std::string& initialDirectory,
                    std::string& chosenPath) override;
    void WatchDescriptor(int fd, std::function<void()> onReadable) override;
    void PostToUiThread(std::function<void()> task) override;

private:
    struct Pending {
        std::function<void()> run;
        bool done = false;
    };

    // Queues `item` for the interface thread and wakes it; false when the
    // front end has no interface thread, and the caller carries it out itself.
    bool HandOver(const std::shared_ptr<Pending>& item);
    bool OnInterfaceThread() const;
    void RenderIfChanged();
    // Carries out `answer` on the interface thread and waits for it; once the
    // link has ended, `whenEnded` without waiting.
    template <typename Result>
    Result Request(Result whenEnded, const std::function<Result()>& answer);
    // Runs `call` on the interface thread and waits until it has run.
    void RunAndWait(const std::function<void()>& call);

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

    std::mutex m_TimerMutex;
    std::function<void(unsigned)> m_TimerHandler;
    std::map<unsigned, std::unique_ptr<PeriodicThread>> m_Timers;
    std::vector<std::unique_ptr<DescriptorWatch>> m_Watches;
};
