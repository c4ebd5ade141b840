// The hand-over between the core's threads and a front end's interface thread:
// what a worker publishes or asks reaches the front end on that thread only,
// in order, and an ended link lets no worker wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "update/CoreThreads.h"
#include "update/FrontEndLink.h"

namespace {

using namespace std::chrono_literals;

// A front end whose interface thread is the test's: Wake() counts, and the
// test serves the link as an event loop would. Without an event loop it
// answers Wake() false.
class LoopFrontEnd : public FrontEnd {
public:
    explicit LoopFrontEnd(bool hasLoop = true) : m_HasLoop(hasLoop) {}

    void Render(const ViewState& state) override {
        {
            std::lock_guard lock(m_Mutex);
            rendered.push_back(state);
            renderThreads.push_back(std::this_thread::get_id());
        }
        if (onRender) onRender();
    }
    UserAnswer Answer(const MessageRequest& request) override {
        std::lock_guard lock(m_Mutex);
        messages.push_back(request.text);
        answerThreads.push_back(std::this_thread::get_id());
        return nextAnswer;
    }
    std::optional<std::string> Answer(const FileRequest& request) override {
        std::lock_guard lock(m_Mutex);
        files.push_back(request.filter);
        answerThreads.push_back(std::this_thread::get_id());
        return nextFile;
    }
    bool Wake() override {
        if (onWake) onWake();
        if (!m_HasLoop) return false;
        {
            std::lock_guard lock(m_Mutex);
            ++wakes;
        }
        m_Woken.notify_all();
        return true;
    }

    // Serves the link for each Wake until `done` holds or 5 s have passed.
    template <typename Done>
    bool ServeUntil(FrontEndLink& link, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            bool woken = false;
            {
                std::unique_lock lock(m_Mutex);
                woken = m_Woken.wait_until(lock, deadline, [&] { return wakes > served; });
                served = wakes;
            }
            // Not under the front end's lock: `done` may ask the link.
            if (!woken) return done();
            link.Serve();
        }
        return true;
    }

    std::mutex m_Mutex;
    std::condition_variable m_Woken;
    const bool m_HasLoop;
    int wakes = 0;
    int served = 0;
    UserAnswer nextAnswer = UserAnswer::Ok;
    std::optional<std::string> nextFile = "fw.dat";
    std::vector<ViewState> rendered;
    std::vector<std::thread::id> renderThreads;
    std::vector<std::string> messages;
    std::vector<std::string> files;
    std::vector<std::thread::id> answerThreads;
    // Where a test steps in: the window closing just as the link draws, a
    // thread let go just as the link hands a call over.
    std::function<void()> onRender;
    std::function<void()> onWake;
};

TEST(FrontEndLinkTest, AWorkersChangesAndQuestionsReachTheInterfaceThreadInOrder) {
    LoopFrontEnd frontEnd;
    frontEnd.nextAnswer = UserAnswer::Cancel;
    FrontEndLink link(frontEnd);
    std::atomic<bool> finished{false};
    UserAnswer answer = UserAnswer::Ok;
    std::optional<std::string> file;
    std::vector<int> posted;
    std::thread worker([&] {
        link.Publish([](ViewState& state) { state.progress = 40; });
        // The question comes after the bar has moved: the user sees both.
        answer = link.Ask(MessageRequest{MessageKind::VersionQuestion, "continue?", ""});
        file = link.Ask(FileRequest{"*.dat", "/"});
        link.Post([&] { posted.push_back(1); });
        link.Post([&] { posted.push_back(2); });
        // Before the last change, whose wake-up is the last: set after it, the
        // serving loop could see the change drawn and wait for another wake-up.
        finished = true;
        link.Publish([](ViewState& state) { state.title = "done"; });
    });
    EXPECT_TRUE(frontEnd.ServeUntil(link, [&] {
        return finished && link.State().title == "done" && !frontEnd.rendered.empty() &&
               frontEnd.rendered.back().title == "done" && posted.size() == 2;
    }));
    worker.join();

    EXPECT_EQ(answer, UserAnswer::Cancel);
    EXPECT_EQ(file, "fw.dat");
    EXPECT_EQ(posted, (std::vector<int>{1, 2}));
    ASSERT_FALSE(frontEnd.rendered.empty());
    EXPECT_EQ(frontEnd.rendered.front().progress, 40) << "rendered before the question";
    for (const std::thread::id id : frontEnd.renderThreads)
        EXPECT_EQ(id, std::this_thread::get_id());
    for (const std::thread::id id : frontEnd.answerThreads)
        EXPECT_EQ(id, std::this_thread::get_id());
    // A state that did not change is not drawn again.
    for (std::size_t i = 1; i < frontEnd.rendered.size(); ++i)
        EXPECT_NE(frontEnd.rendered[i], frontEnd.rendered[i - 1]);
}

TEST(FrontEndLinkTest, OnTheInterfaceThreadEverythingIsCarriedOutAtOnce) {
    LoopFrontEnd frontEnd;
    FrontEndLink link(frontEnd);
    link.Publish([](ViewState& state) { state.buttonEnabled = true; });
    ASSERT_EQ(frontEnd.rendered.size(), 1u);
    EXPECT_TRUE(frontEnd.rendered.back().buttonEnabled);
    EXPECT_EQ(link.Ask(MessageRequest{MessageKind::Notice, "notice", ""}), UserAnswer::Ok);
    EXPECT_EQ(frontEnd.messages, std::vector<std::string>{"notice"});
}

TEST(FrontEndLinkTest, EndReleasesAWaitingWorkerAndLaterRequestsReturnAtOnce) {
    LoopFrontEnd frontEnd;
    frontEnd.nextAnswer = UserAnswer::Ok;
    FrontEndLink link(frontEnd);
    std::optional<UserAnswer> waited;
    std::thread worker([&] {
        waited = link.Ask(MessageRequest{MessageKind::CloseQuestion, "stop?", ""});
    });
    // The question is queued; nobody serves it before the end.
    {
        std::unique_lock lock(frontEnd.m_Mutex);
        ASSERT_TRUE(frontEnd.m_Woken.wait_for(lock, 5s, [&] { return frontEnd.wakes > 0; }));
    }
    bool posted = false;
    link.End();
    worker.join();
    EXPECT_EQ(waited, UserAnswer::Cancel) << "a question nobody can answer is cancelled";

    std::thread after([&] {
        EXPECT_EQ(link.Ask(MessageRequest{MessageKind::VersionQuestion, "q", ""}),
                  UserAnswer::Cancel);
        EXPECT_EQ(link.Ask(MessageRequest{MessageKind::Notice, "n", ""}), UserAnswer::Ok);
        EXPECT_EQ(link.Ask(FileRequest{"*.dat", "/"}), std::nullopt);
        link.Post([&] { posted = true; });
        link.Publish([](ViewState& state) { state.progress = 7; });
    });
    after.join();
    link.Serve();
    EXPECT_FALSE(posted);
    EXPECT_TRUE(frontEnd.messages.empty());
    EXPECT_TRUE(frontEnd.files.empty());
    EXPECT_TRUE(frontEnd.rendered.empty()) << "nothing is drawn once ended";
    EXPECT_EQ(link.State().progress, 7) << "the state is still kept";
}

// The window closes just as a request reaches the link: here the front end's
// own drawing, which the link does first, ends it. No box comes up after End().
TEST(FrontEndLinkTest, ARequestThatReachesTheLinkAsItEndsIsNotCarriedOut) {
    for (const bool hasLoop : {true, false}) {
        SCOPED_TRACE(hasLoop ? "on the interface thread" : "a worker, without an event loop");
        LoopFrontEnd frontEnd(hasLoop);
        FrontEndLink link(frontEnd);
        frontEnd.onRender = [&] { link.End(); };
        UserAnswer question = UserAnswer::Ok;
        std::optional<std::string> file;
        const auto ask = [&] {
            question = link.Ask(MessageRequest{MessageKind::CloseQuestion, "stop?", ""});
            file = link.Ask(FileRequest{"*.dat", "/"});
        };
        if (hasLoop) {
            ask();
        } else {
            std::thread worker(ask);
            worker.join();
        }
        EXPECT_EQ(frontEnd.rendered.size(), 1u);
        EXPECT_TRUE(frontEnd.messages.empty());
        EXPECT_TRUE(frontEnd.files.empty());
        EXPECT_EQ(question, UserAnswer::Cancel);
        EXPECT_EQ(file, std::nullopt);
    }
}

// Without an event loop a post is carried out on the posting thread, one call
// at a time. One that got into the link before End() but must wait for the
// call before it is not carried out once End() has come: the interface
// thread draws, a worker posts, and the link ends while the post waits.
TEST(FrontEndLinkTest, APostWaitingItsTurnWhenTheLinkEndsIsDropped) {
    LoopFrontEnd frontEnd(false);
    FrontEndLink link(frontEnd);
    std::mutex mutex;
    std::condition_variable changed;
    bool drawing = false;
    bool ended = false;
    std::thread ender;
    // The interface thread draws until the link has ended.
    frontEnd.onRender = [&] {
        std::unique_lock lock(mutex);
        drawing = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return ended; });
    };
    // The post is in the link: it ends now, as soon as the hand-over lets it.
    frontEnd.onWake = [&] {
        ender = std::thread([&] {
            link.End();
            std::lock_guard lock(mutex);
            ended = true;
            changed.notify_all();
        });
    };
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 10s, [&] { return drawing; });
        }
        link.Post([&] { posted = true; });
    });
    link.Publish([](ViewState& state) { state.progress = 3; });
    worker.join();
    ASSERT_TRUE(ender.joinable());
    ender.join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(posted);
}

TEST(FrontEndLinkTest, WithoutAnEventLoopEveryCallIsCarriedOutOnItsOwnThread) {
    LoopFrontEnd frontEnd(false);
    FrontEndLink link(frontEnd);
    EXPECT_FALSE(link.HasInterfaceThread());
    std::thread::id postedOn;
    std::thread worker([&] {
        link.Publish([](ViewState& state) { state.progress = 10; });
        EXPECT_EQ(link.Ask(MessageRequest{MessageKind::VersionQuestion, "q", ""}), UserAnswer::Ok);
        link.Post([&] { postedOn = std::this_thread::get_id(); });
        EXPECT_EQ(frontEnd.renderThreads.back(), std::this_thread::get_id());
        EXPECT_EQ(frontEnd.answerThreads.back(), std::this_thread::get_id());
        EXPECT_EQ(postedOn, std::this_thread::get_id());
    });
    worker.join();
    ASSERT_EQ(frontEnd.rendered.size(), 1u);
    EXPECT_EQ(frontEnd.rendered[0].progress, 10);
}

// The core's timer in place of the window's: its ticks, posted through the
// link, run on the interface thread, and none runs after it was stopped there.
TEST(FrontEndLinkTest, ATimersTicksRunOnTheInterfaceThreadUntilItIsStopped) {
    LoopFrontEnd frontEnd;
    FrontEndLink link(frontEnd);
    PeriodicThread timer;
    std::vector<std::thread::id> ticks;
    timer.Start(10ms, [&] {
        link.Post([&] {
            if (!timer.Running()) return;
            ticks.push_back(std::this_thread::get_id());
            if (ticks.size() == 3) timer.Stop();
        });
    });
    EXPECT_TRUE(frontEnd.ServeUntil(link, [&] { return ticks.size() >= 3; }));
    EXPECT_FALSE(timer.Running());
    // Served a while longer: a tick that was on its way finds the timer stopped.
    std::this_thread::sleep_for(50ms);
    link.Serve();
    ASSERT_EQ(ticks.size(), 3u);
    for (const std::thread::id id : ticks) EXPECT_EQ(id, std::this_thread::get_id());
}

// A tick may stop its own timer; without an event loop the tick runs on the
// timer's thread, which must not wait for itself.
TEST(FrontEndLinkTest, ATickWithoutAnEventLoopStopsItsOwnTimer) {
    LoopFrontEnd frontEnd(false);
    FrontEndLink link(frontEnd);
    PeriodicThread timer;
    std::atomic<int> ticks{0};
    timer.Start(1ms, [&] {
        link.Post([&] {
            if (++ticks == 2) timer.Stop();
        });
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (timer.Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(timer.Running());
    EXPECT_EQ(ticks.load(), 2);
}

}  // namespace
