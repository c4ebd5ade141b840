#pragma once

// A front end for tests: records what the core shows and answers requests from
// a script, so no test ever waits on a real modal box. It has no event loop of
// its own, so its link carries every call out at once on the thread that makes
// it; it converts to that link, which the controller takes.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/FrontEnd.h"
#include "update/FrontEndLink.h"

class ScriptedUi : public FrontEnd {
public:
    struct Message {
        std::string text;
        std::string caption;
        MessageButtons buttons;
        MessageKind kind;
    };

    ScriptedUi() = default;
    ScriptedUi(const ScriptedUi&) = delete;
    ScriptedUi& operator=(const ScriptedUi&) = delete;

    FrontEndLink& Link() { return m_Link; }
    operator FrontEndLink&() { return m_Link; }

    // Answers for the next requests, in order. Without a scripted answer a
    // message box answers OK and the file dialog is cancelled.
    void QueueAnswer(UserAnswer answer) {
        std::lock_guard lock(m_Mutex);
        m_Answers.push_back(answer);
    }
    void QueueFile(std::optional<std::string> path) {
        std::lock_guard lock(m_Mutex);
        m_Files.push_back(std::move(path));
    }

    // Each part of the state is recorded when it changes; the first render
    // records the bar and the button as they are, the title once it has one.
    void Render(const ViewState& state) override {
        std::lock_guard lock(m_Mutex);
        const bool first = !m_Last.has_value();
        if (first ? !state.title.empty() : state.title != m_Last->title)
            m_Titles.push_back(state.title);
        if (first || state.progress != m_Last->progress) m_Progress.push_back(state.progress);
        if (first || state.buttonEnabled != m_Last->buttonEnabled)
            m_ButtonHistory.push_back(state.buttonEnabled);
        m_ButtonEnabled = state.buttonEnabled;
        m_DoneShown = state.doneShown;
        m_Last = state;
    }
    UserAnswer Answer(const MessageRequest& request) override {
        std::lock_guard lock(m_Mutex);
        m_Messages.push_back({request.text, request.caption, request.Buttons(), request.kind});
        if (m_Answers.empty()) return UserAnswer::Ok;
        const UserAnswer answer = m_Answers.front();
        m_Answers.pop_front();
        return answer;
    }
    std::optional<std::string> Answer(const FileRequest& request) override {
        std::lock_guard lock(m_Mutex);
        m_FileFilters.push_back(request.filter);
        m_FileDirectories.push_back(request.initialDirectory);
        if (m_Files.empty()) return std::nullopt;
        std::optional<std::string> chosen = std::move(m_Files.front());
        m_Files.pop_front();
        return chosen;
    }
    bool Wake() override { return false; }

    // Snapshots, safe to take while a worker runs.
    std::vector<int> Progress() const { return Locked(m_Progress); }
    std::vector<std::string> Titles() const { return Locked(m_Titles); }
    std::vector<Message> Messages() const { return Locked(m_Messages); }
    std::vector<std::string> FileFilters() const { return Locked(m_FileFilters); }
    std::vector<bool> ButtonHistory() const { return Locked(m_ButtonHistory); }
    std::optional<bool> ButtonEnabled() const { return Locked(m_ButtonEnabled); }
    bool DoneShown() const { return Locked(m_DoneShown); }
    std::string LastTitle() const {
        std::lock_guard lock(m_Mutex);
        return m_Titles.empty() ? std::string() : m_Titles.back();
    }

private:
    template <typename T>
    T Locked(const T& value) const {
        std::lock_guard lock(m_Mutex);
        return value;
    }

    mutable std::mutex m_Mutex;
    std::deque<UserAnswer> m_Answers;
    std::deque<std::optional<std::string>> m_Files;
    std::optional<ViewState> m_Last;
    std::vector<int> m_Progress;
    std::vector<std::string> m_Titles;
    std::vector<Message> m_Messages;
    std::vector<std::string> m_FileFilters;
    std::vector<std::string> m_FileDirectories;
    std::vector<bool> m_ButtonHistory;
    std::optional<bool> m_ButtonEnabled;
    bool m_DoneShown = false;
    // Last: it renders into everything above.
    FrontEndLink m_Link{*this};
};
