#pragma once

// An emulated application-mode pad, a controller driven by a scripted user, the
// debugger lines the core writes, and package files made on the spot.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PadEmulator.h"
#include "package/Package.h"
#include "support/ScriptedUi.h"
#include "support/TestEnvironment.h"
#include "support/Trace.h"
#include "update/UpdateController.h"

// Supported-device rows of the emulator by DeviceType.
inline constexpr int kRowDeviceType1 = 0;
inline constexpr int kRowDeviceType2 = 1;
inline constexpr int kRowDeviceType4 = 3;

inline constexpr auto kWaitLimit = std::chrono::seconds(20);

// A whole output report as the pad receives it: report ID, then the payload,
// zero-filled to the framing of the DeviceType.
inline std::vector<std::uint8_t> Report(int deviceType, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> report(deviceType == 1 ? 64 : 65, 0);
    report[0] = deviceType == 1 ? 0x81 : 0x00;
    std::copy(payload.begin(), payload.end(), report.begin() + 1);
    return report;
}

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    return pademu::HexBytes(bytes);
}

class AppModeTest : public EmulatorDirTest {
protected:
    void SetUp() override {
        EmulatorDirTest::SetUp();
        SetTraceToStderr(false);
        SetTraceSink([this](const TraceRecord& record) {
            if (record.unit != nullptr) return;
            std::lock_guard lock(m_LinesMutex);
            m_DebugLines.push_back(record.text);
        });
    }
    void TearDown() override {
        if (HasFailure() && m_Pad) std::cerr << m_Pad->TranscriptText();
        m_Controller.reset();
        if (m_Pad) m_Pad->Stop();
        SetTraceToStderr(true);
        EmulatorDirTest::TearDown();
    }

    pademu::PadEmulator& StartPad(pademu::PadOptions options) {
        m_Pad = std::make_unique<pademu::PadEmulator>(Dir(), std::move(options));
        std::string error;
        EXPECT_TRUE(m_Pad->Start(&error)) << error;
        return *m_Pad;
    }
    pademu::PadEmulator& StartPadOfRow(int row) {
        return StartPad(pademu::PadOptions::ForRow(row));
    }

    UpdateController& Controller() {
        if (!m_Controller) m_Controller = std::make_unique<UpdateController>(m_Ui);
        return *m_Controller;
    }

    // A one-image package: header with desLen, then payloadBytes bytes that tell
    // their offsets apart. Returns the whole file.
    std::vector<std::uint8_t> WritePackage(const std::string& name, std::uint32_t version,
                                           std::uint32_t desLen, std::size_t payloadBytes) {
        FirmwareImageHeader header;
        header.version = version;
        header.desAddress = kMainMcuAddress;
        header.desLen = desLen;
        const auto encoded = header.Encode();
        std::vector<std::uint8_t> file(encoded.begin(), encoded.end());
        for (std::size_t i = 0; i < payloadBytes; ++i)
            file.push_back(static_cast<std::uint8_t>(i * 7 + 3));
        m_PackagePath = Dir() + "/" + name;
        std::ofstream(m_PackagePath, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        return file;
    }

    // The user's whole update: the dialog starts, the button is pressed, and the
    // worker runs to its end.
    void RunUpdate() {
        Controller().OnInitDialog();
        Controller().OnUpdateButton();
        ASSERT_TRUE(Controller().WaitForWorker(
            static_cast<unsigned>(std::chrono::milliseconds(kWaitLimit).count())))
            << "the worker did not end";
    }

    // The worker may end before the pad has taken the end command off its socket.
    bool PadSawTheEnd() const {
        return m_Pad->WaitFor([this] { return m_Pad->Transfer().ended; }, kWaitLimit);
    }

    std::vector<std::vector<std::uint8_t>> ReportsToPad() const {
        std::vector<std::vector<std::uint8_t>> reports;
        for (const pademu::TranscriptEntry& entry : m_Pad->Transcript())
            if (entry.direction == pademu::Direction::kToPad) reports.push_back(entry.bytes);
        return reports;
    }

    std::vector<std::string> DebugLines() {
        std::lock_guard lock(m_LinesMutex);
        return m_DebugLines;
    }

    // Whether `wanted` appear among the debugger lines in this order.
    ::testing::AssertionResult DebugLinesInOrder(const std::vector<std::string>& wanted) {
        const std::vector<std::string> lines = DebugLines();
        auto at = lines.begin();
        for (const std::string& line : wanted) {
            at = std::find(at, lines.end(), line);
            if (at == lines.end())
                return ::testing::AssertionFailure()
                       << "missing or out of order: \"" << line << '"';
            ++at;
        }
        return ::testing::AssertionSuccess();
    }

    ScriptedUi m_Ui;
    std::unique_ptr<pademu::PadEmulator> m_Pad;
    std::unique_ptr<UpdateController> m_Controller;
    std::string m_PackagePath;
    std::mutex m_LinesMutex;
    std::vector<std::string> m_DebugLines;
};
