#pragma once

// An UpdateUi for tests: records what the core shows and answers prompts from a
// script, so no test ever waits on a real modal box.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/UpdateUi.h"

class ScriptedUi : public UpdateUi {
public:
    struct Message {
        std::string text;
        std::string caption;
        MessageButtons buttons;
    };

    // Answers for the next prompts, in order. Without a scripted answer a message
    // box answers OK and the file dialog is cancelled.
    void QueueAnswer(UserAnswer answer) {
        std::lock_guard lock(m_Mutex);
        m_Answers.push_back(answer);
    }
    void QueueFile(std::optional<std::string> path) {
        std::lock_guard lock(m_Mutex);
        m_Files.push_back(std::move(path));
    }

    void SetProgress(int percent) override {
        std::lock_guard lock(m_Mutex);
        m_Progress.push_back(percent);
    }
    void SetTitle(const std::string& title) override {
        std::lock_guard lock(m_Mutex);
        m_Titles.push_back(title);
    }
    void EnableUpdateButton(bool enable) override {
        std::lock_guard lock(m_Mutex);
        m_ButtonEnabled = enable;
        m_ButtonHistory.push_back(enable);
    }
    void ShowDoneText(bool show) override {
        std::lock_guard lock(m_Mutex);
        m_DoneShown = show;
    }
    void SetTimer(unsigned id, unsigned periodMs) override {
        std::lock_guard lock(m_Mutex);
        m_TimerEvents.push_back("set " + std::to_string(id) + " " + std::to_string(periodMs));
        m_TimerRunning = true;
    }
    void KillTimer(unsigned id) override {
        std::lock_guard lock(m_Mutex);
        m_TimerEvents.push_back("kill " + std::to_string(id));
        m_TimerRunning = false;
    }
    UserAnswer ShowMessage(const std::string& text, const std::string& caption,
                           MessageButtons buttons) override {
        std::lock_guard lock(m_Mutex);
        m_Messages.push_back({text, caption, buttons});
        if (m_Answers.empty()) return UserAnswer::Ok;
        const UserAnswer answer = m_Answers.front();
        m_Answers.pop_front();
        return answer;
    }
    bool ChooseFile(const std::string& filter, const std::string& initialDirectory,
                    std::string& chosenPath) override {
        std::lock_guard lock(m_Mutex);
        m_FileFilters.push_back(filter);
        m_FileDirectories.push_back(initialDirectory);
        if (m_Files.empty() || !m_Files.front()) {
            if (!m_Files.empty()) m_Files.pop_front();
            return false;
        }
        chosenPath = *m_Files.front();
        m_Files.pop_front();
        return true;
    }
    void WatchDescriptor(int fd, std::function<void()> onReadable) override {
        std::lock_guard lock(m_Mutex);
        m_WatchedFd = fd;
        m_OnReadable = std::move(onReadable);
    }

    // Snapshots, safe to take while a worker runs.
    std::vector<int> Progress() const { return Locked(m_Progress); }
    std::vector<std::string> Titles() const { return Locked(m_Titles); }
    std::vector<Message> Messages() const { return Locked(m_Messages); }
    std::vector<std::string> TimerEvents() const { return Locked(m_TimerEvents); }
    std::vector<std::string> FileFilters() const { return Locked(m_FileFilters); }
    std::vector<bool> ButtonHistory() const { return Locked(m_ButtonHistory); }
    std::optional<bool> ButtonEnabled() const { return Locked(m_ButtonEnabled); }
    bool DoneShown() const { return Locked(m_DoneShown); }
    bool TimerRunning() const { return Locked(m_TimerRunning); }
    int WatchedFd() const { return Locked(m_WatchedFd); }
    std::string LastTitle() const {
        std::lock_guard lock(m_Mutex);
        return m_Titles.empty() ? std::string() : m_Titles.back();
    }
    // Runs the hot-plug handler as the window's event loop would when the
    // descriptor is readable.
    void PumpHotplug() {
        std::function<void()> handler;
        {
            std::lock_guard lock(m_Mutex);
            handler = m_OnReadable;
        }
        if (handler) handler();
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
    std::vector<int> m_Progress;
    std::vector<std::string> m_Titles;
    std::vector<Message> m_Messages;
    std::vector<std::string> m_TimerEvents;
    std::vector<std::string> m_FileFilters;
    std::vector<std::string> m_FileDirectories;
    std::vector<bool> m_ButtonHistory;
    std::optional<bool> m_ButtonEnabled;
    bool m_DoneShown = false;
    bool m_TimerRunning = false;
    int m_WatchedFd = -1;
    std::function<void()> m_OnReadable;
};
