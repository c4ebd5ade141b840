#pragma once

// What the answer-handling fuzz entries run the core with: a user who cancels
// every prompt and a HID backend in memory whose one boot-mode pad answers every
// read with the report under test.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/HidBackend.h"
#include "update/UpdateUi.h"

class SilentUi : public UpdateUi {
public:
    void SetProgress(int percent) override {
        if (percent < m_LowestProgress) m_LowestProgress = percent;
        if (percent > m_HighestProgress) m_HighestProgress = percent;
    }
    void SetTitle(const std::string& title) override { m_Title = title; }
    void EnableUpdateButton(bool enable) override { m_ButtonEnabled = enable; }
    void ShowDoneText(bool show) override { m_DoneShown = m_DoneShown || show; }
    void SetTimer(unsigned, unsigned) override {}
    void KillTimer(unsigned) override {}
    UserAnswer ShowMessage(const std::string&, const std::string&, MessageButtons) override {
        return UserAnswer::Cancel;
    }
    bool ChooseFile(const std::string&, const std::string&, std::string&) override { return false; }
    void WatchDescriptor(int, std::function<void()>) override {}

    void Clear() {
        m_LowestProgress = 0;
        m_HighestProgress = 0;
        m_Title.clear();
        m_ButtonEnabled = true;
        m_DoneShown = false;
    }

    int m_LowestProgress = 0;
    int m_HighestProgress = 0;
    std::string m_Title;
    bool m_ButtonEnabled = true;
    bool m_DoneShown = false;
};

// Every read brings `report` (report-ID byte first); writes are accepted.
class ReplayConnection : public HidConnection {
public:
    explicit ReplayConnection(std::shared_ptr<std::array<std::uint8_t, 65>> report)
        : m_Report(std::move(report)) {}
    bool Write(std::span<const std::uint8_t>) override { return true; }
    ReadOutcome Read(std::span<std::uint8_t> report, int, bool) override {
        const std::size_t count = std::min(report.size(), m_Report->size());
        std::copy_n(m_Report->begin(), count, report.begin());
        return ReadOutcome::Report;
    }

private:
    std::shared_ptr<std::array<std::uint8_t, 65>> m_Report;
};

// One boot-mode pad (or none) that answers from a shared report.
class ReplayBackend : public HidBackend {
public:
    ReplayBackend(bool withPad, std::shared_ptr<std::array<std::uint8_t, 65>> report)
        : m_WithPad(withPad), m_Report(std::move(report)) {}
    std::vector<HidInterfaceInfo> Enumerate() override {
        if (!m_WithPad) return {};
        return {HidInterfaceInfo{"replay", 0x6B3E, 0x1A30}};
    }
    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* error) override {
        if (!m_WithPad || path != "replay") {
            if (error != nullptr) *error = "no such pad";
            return nullptr;
        }
        return std::make_unique<ReplayConnection>(m_Report);
    }

private:
    bool m_WithPad;
    std::shared_ptr<std::array<std::uint8_t, 65>> m_Report;
};
