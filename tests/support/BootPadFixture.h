#pragma once

// A boot-mode pad emulator and a controller that talks to it, with every trace
// output captured and the requests the pad received readable as fields.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "PadEmulator.h"
#include "support/ScriptedUi.h"
#include "support/TestEnvironment.h"
#include "support/Trace.h"
#include "update/UpdateController.h"

// One request as the pad received it (report bytes, report-ID byte first).
struct ReceivedRequest {
    std::vector<std::uint8_t> bytes;
    std::uint16_t cmd = 0;
    std::uint32_t len = 0;
    std::uint32_t total_len = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;  // len bytes, at most 46
};

inline std::uint32_t LeAt(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                          std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width && offset + i < bytes.size(); ++i)
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

inline void PutLe(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value,
                  std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One package image: a 28-byte header laid out by hand, then the payload.
inline std::vector<std::uint8_t> ImageBytes(std::uint32_t version, std::uint32_t desAddress,
                                            const std::vector<std::uint8_t>& payload,
                                            std::uint16_t pid = 0) {
    // Made at its full size: GCC 12 warns falsely (-Warray-bounds) on growing
    // the 28-byte header by the payload in an optimised build.
    std::vector<std::uint8_t> bytes(28 + payload.size(), 0);
    PutLe(bytes, 0, version, 4);
    PutLe(bytes, 4, desAddress, 4);
    PutLe(bytes, 8, static_cast<std::uint32_t>(payload.size()), 4);
    PutLe(bytes, 12, pid, 2);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 28);
    return bytes;
}

inline std::vector<std::uint8_t> Payload(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char piece[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(piece, sizeof piece, "%02X ", byte);
        text += piece;
    }
    return text;
}

class BootPadTest : public EmulatorDirTest {
protected:
    void SetUp() override {
        EmulatorDirTest::SetUp();
        m_TraceCapture.emplace();
    }
    void TearDown() override {
        m_Controller.reset();
        m_Context.reset();
        m_TraceCapture.reset();
        m_Pad.reset();
        EmulatorDirTest::TearDown();
    }

    void StartPad(pademu::PadOptions options = {}) {
        m_Pad.reset();  // the old pad takes its socket file with it
        m_Pad = std::make_unique<pademu::PadEmulator>(Dir(), options);
        std::string error;
        ASSERT_TRUE(m_Pad->Start(&error)) << error;
    }
    // The window's start: discovery and the device-information query.
    void StartController() {
        m_Controller = std::make_unique<UpdateController>(m_Ui);
        m_Controller->OnInitDialog();
    }
    // Only a pad's context and its channel, for driving single boot commands:
    // no query goes out.
    void OpenChannelOnly(std::uint32_t readTimeoutMs = 10) {
        m_Context = std::make_unique<PadContext>();
        ASSERT_TRUE(m_Context->Hid.FindSupportedDevice());
        ASSERT_TRUE(m_Context->Hid.OpenChannel());
        m_Context->Hid.SetReadTimeout(readTimeoutMs);
    }
    void WritePackage(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // The user presses the button, picks `package` and confirms; waits for the end.
    void RunUpdate(const std::string& package) {
        m_Ui.QueueFile(package);
        m_Controller->OnUpdateButton();
        ASSERT_TRUE(m_Controller->WaitForWorker(60000)) << "the worker did not end";
    }

    std::string Traces() const { return m_TraceCapture->Text(); }
    std::vector<ReceivedRequest> Requests() const {
        std::vector<ReceivedRequest> requests;
        for (const pademu::TranscriptEntry& entry : m_Pad->Transcript()) {
            if (entry.direction != pademu::Direction::kToPad) continue;
            ReceivedRequest request;
            request.bytes = entry.bytes;
            request.cmd = static_cast<std::uint16_t>(LeAt(entry.bytes, 2, 2));
            request.len = LeAt(entry.bytes, 6, 4);
            request.total_len = LeAt(entry.bytes, 10, 4);
            request.address = LeAt(entry.bytes, 14, 4);
            const std::size_t count = std::min<std::size_t>(request.len, 46);
            if (entry.bytes.size() >= 18 + count)
                request.data.assign(entry.bytes.begin() + 18, entry.bytes.begin() + 18 + count);
            requests.push_back(std::move(request));
        }
        return requests;
    }
    std::vector<ReceivedRequest> RequestsWith(std::uint16_t cmd) const {
        std::vector<ReceivedRequest> matching;
        for (ReceivedRequest& request : Requests())
            if (request.cmd == cmd) matching.push_back(std::move(request));
        return matching;
    }
    static std::string ReadFile(const std::string& name) {
        std::ifstream file(name, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    ScriptedUi m_Ui;
    std::unique_ptr<pademu::PadEmulator> m_Pad;
    std::unique_ptr<UpdateController> m_Controller;
    std::unique_ptr<PadContext> m_Context;

private:
    std::optional<TraceCapture> m_TraceCapture;
};

// True when every needle occurs in the haystack, each after the one before.
inline ::testing::AssertionResult InOrder(const std::string& haystack,
                                          const std::vector<std::string>& needles) {
    std::size_t from = 0;
    for (const std::string& needle : needles) {
        const std::size_t at = haystack.find(needle, from);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order): \"" << needle << "\"";
        from = at + needle.size();
    }
    return ::testing::AssertionSuccess();
}
