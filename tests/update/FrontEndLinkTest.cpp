// The hand-over between the core's threads and a front end's interface thread:
// what a worker publishes or asks reaches the front end on that thread only,
// in order, and an ended link lets no worker wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
        std::lock_guard lock(m_Mutex);
        rendered.push_back(state);
        renderThreads.push_back(std::this_thread::get_id());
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
            {
                std::unique_lock lock(m_Mutex);
                if (!m_Woken.wait_until(lock, deadline, [&] { return wakes > served; }))
                    return done();
                served = wakes;
            }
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
        answer = link.Ask(MessageRequest{"continue?", "", MessageButtons::OkCancel});
        file = link.Ask(FileRequest{"*.dat", "/"});
        link.Post([&] { posted.push_back(1); });
        link.Post([&] { posted.push_back(2); });
        link.Publish([](ViewState& state) { state.title = "done"; });
        finished = true;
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
    EXPECT_EQ(link.Ask(MessageRequest{"notice", "", MessageButtons::Ok}), UserAnswer::Ok);
    EXPECT_EQ(frontEnd.messages, std::vector<std::string>{"notice"});
}

TEST(FrontEndLinkTest, EndReleasesAWaitingWorkerAndLaterRequestsReturnAtOnce) {
    LoopFrontEnd frontEnd;
    frontEnd.nextAnswer = UserAnswer::Ok;
    FrontEndLink link(frontEnd);
    std::optional<UserAnswer> waited;
    std::thread worker([&] {
        waited = link.Ask(MessageRequest{"stop?", "", MessageButtons::OkCancel});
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
        EXPECT_EQ(link.Ask(MessageRequest{"q", "", MessageButtons::OkCancel}), UserAnswer::Cancel);
        EXPECT_EQ(link.Ask(MessageRequest{"n", "", MessageButtons::Ok}), UserAnswer::Ok);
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

TEST(FrontEndLinkTest, WithoutAnEventLoopEveryCallIsCarriedOutOnItsOwnThread) {
    LoopFrontEnd frontEnd(false);
    FrontEndLink link(frontEnd);
    EXPECT_FALSE(link.HasInterfaceThread());
    std::thread::id postedOn;
    std::thread worker([&] {
        link.Publish([](ViewState& state) { state.progress = 10; });
        EXPECT_EQ(link.Ask(MessageRequest{"q", "", MessageButtons::OkCancel}), UserAnswer::Ok);
        link.Post([&] { postedOn = std::this_thread::get_id(); });
        EXPECT_EQ(frontEnd.renderThreads.back(), std::this_thread::get_id());
        EXPECT_EQ(frontEnd.answerThreads.back(), std::this_thread::get_id());
        EXPECT_EQ(postedOn, std::this_thread::get_id());
    });
    worker.join();
    ASSERT_EQ(frontEnd.rendered.size(), 1u);
    EXPECT_EQ(frontEnd.rendered[0].progress, 10);
}

TEST(FrontEndLinkTest, ATimerTicksOnTheInterfaceThreadUntilKilled) {
    LoopFrontEnd frontEnd;
    FrontEndLink link(frontEnd);
    std::vector<unsigned> ticks;
    link.SetTimerHandler([&](unsigned id) {
        ticks.push_back(id);
        if (ticks.size() == 3) link.KillTimer(id);
    });
    link.SetTimer(5, 10);
    EXPECT_TRUE(frontEnd.ServeUntil(link, [&] { return ticks.size() >= 3; }));
    // No tick after the kill: served a while longer, nothing comes.
    std::this_thread::sleep_for(50ms);
    link.Serve();
    EXPECT_EQ(ticks, (std::vector<unsigned>{5, 5, 5}));
}

}  // namespace
