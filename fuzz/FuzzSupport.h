#pragma once

// What the answer-handling fuzz entries run the core with: a user who cancels
// every prompt and a HID backend in memory whose one boot-mode pad answers every
// read with the report under test.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/HidBackend.h"
#include "update/FrontEnd.h"
#include "update/FrontEndLink.h"

class SilentUi : public FrontEnd {
public:
    void Render(const ViewState& state) override {
        m_LowestProgress = std::min(m_LowestProgress, state.progress);
        m_HighestProgress = std::max(m_HighestProgress, state.progress);
        m_Title = state.title;
        m_ButtonEnabled = state.buttonEnabled;
        m_DoneShown = m_DoneShown || state.doneShown;
    }
    UserAnswer Answer(const MessageRequest&) override { return UserAnswer::Cancel; }
    std::optional<std::string> Answer(const FileRequest&) override { return std::nullopt; }
    bool Wake() override { return false; }

    // Forgets what was seen, and has `link` publish the start again: an
    // enabled button, nothing else.
    void Clear(FrontEndLink& link) {
        link.Publish([](ViewState& state) {
            state = ViewState{};
            state.buttonEnabled = true;
        });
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

// Every read brings `report` (report-ID byte first); writes are accepted
// unless `refuseWrites` (when given) holds.
class ReplayConnection : public HidConnection {
public:
    explicit ReplayConnection(std::shared_ptr<std::array<std::uint8_t, 65>> report,
                              std::shared_ptr<const bool> refuseWrites = nullptr)
        : m_Report(std::move(report)), m_RefuseWrites(std::move(refuseWrites)) {}
    bool Write(std::span<const std::uint8_t>) override {
        return !(m_RefuseWrites && *m_RefuseWrites);
    }
    ReadOutcome Read(std::span<std::uint8_t> report, int, bool) override {
        const std::size_t count = std::min(report.size(), m_Report->size());
        std::copy_n(m_Report->begin(), count, report.begin());
        return ReadOutcome::Report;
    }

private:
    std::shared_ptr<std::array<std::uint8_t, 65>> m_Report;
    std::shared_ptr<const bool> m_RefuseWrites;
};

// One pad (or none), boot-mode unless other IDs are given, that answers from
// a shared report.
class ReplayBackend : public HidBackend {
public:
    ReplayBackend(bool withPad, std::shared_ptr<std::array<std::uint8_t, 65>> report,
                  std::uint16_t productId = 0x1A30, std::uint16_t vendorId = 0x6B3E,
                  std::shared_ptr<const bool> refuseWrites = nullptr)
        : m_WithPad(withPad),
          m_Report(std::move(report)),
          m_VendorId(vendorId),
          m_ProductId(productId),
          m_RefuseWrites(std::move(refuseWrites)) {}
    std::vector<HidInterfaceInfo> Enumerate() override {
        if (!m_WithPad) return {};
        return {HidInterfaceInfo{"replay", m_VendorId, m_ProductId}};
    }
    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* error) override {
        if (!m_WithPad || path != "replay") {
            if (error != nullptr) *error = "no such pad";
            return nullptr;
        }
        return std::make_unique<ReplayConnection>(m_Report, m_RefuseWrites);
    }

private:
    bool m_WithPad;
    std::shared_ptr<std::array<std::uint8_t, 65>> m_Report;
    std::uint16_t m_VendorId;
    std::uint16_t m_ProductId;
    std::shared_ptr<const bool> m_RefuseWrites;
};
