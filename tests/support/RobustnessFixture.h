#pragma once

// Emulated pads that misbehave, a controller driven by a scripted user on the
// test thread (which plays the window's UI thread), and what the user saw.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PadEmulator.h"
#include "package/Package.h"
#include "support/BootPadFixture.h"
#include "support/LangStrings.h"
#include "support/ScriptedUi.h"
#include "support/TestEnvironment.h"
#include "support/Trace.h"
#include "update/UpdateController.h"

inline constexpr int kRowApp1 = 0;  // DeviceType 1, first in the table
inline constexpr int kRowBoot = 2;
inline constexpr int kRowApp4 = 3;
// Long enough for any run here to end many times over, short of the CTest limit.
inline constexpr unsigned kWorkerLimitMs = 60000;
inline constexpr auto kPadLimit = std::chrono::seconds(30);

class RobustnessTest : public EmulatorDirTest {
protected:
    void SetUp() override {
        EmulatorDirTest::SetUp();
        m_TraceCapture.emplace();
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& pad : m_Pads) std::cerr << pad->TranscriptText();
        m_Controller.reset();
        m_TraceCapture.reset();
        m_Pads.clear();
        EmulatorDirTest::TearDown();
    }

    pademu::PadEmulator& AddPad(pademu::PadOptions options) {
        m_Pads.push_back(std::make_unique<pademu::PadEmulator>(Dir(), std::move(options)));
        std::string error;
        EXPECT_TRUE(m_Pads.back()->Start(&error)) << error;
        return *m_Pads.back();
    }
    pademu::PadEmulator& Pad(std::size_t index = 0) { return *m_Pads.at(index); }

    // The window opens: discovery, the version query, the hot-plug watch.
    UpdateController& OpenWindow() {
        m_Controller = std::make_unique<UpdateController>(m_Ui);
        m_Controller->OnInitDialog();
        return *m_Controller;
    }
    UpdateController& Controller() { return *m_Controller; }

    // A one-image main-MCU package of `size` payload bytes; returns its path.
    std::string WritePackage(std::size_t size, std::uint32_t version = 0x000200C8) {
        m_Payload = Payload(size, 11);
        FirmwareImageHeader header;
        header.version = version;
        header.desAddress = kMainMcuAddress;
        header.desLen = static_cast<std::uint32_t>(size);
        const auto encoded = header.Encode();
        std::vector<std::uint8_t> bytes(encoded.size() + size);
        std::copy(encoded.begin(), encoded.end(), bytes.begin());
        std::copy(m_Payload.begin(), m_Payload.end(), bytes.begin() + encoded.size());
        const std::string path = Dir() + "/package.dat";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // The user presses the button and picks the package; the confirmation gets OK.
    void PressUpdate(const std::string& package) {
        m_Ui.QueueFile(package);
        const unsigned runsBefore = m_Controller->RunsStarted();
        m_Controller->OnUpdateButton();
        // Not WorkerRunning(): a pad that leaves at once may end the run before
        // this line looks.
        ASSERT_EQ(m_Controller->RunsStarted(), runsBefore + 1) << "no worker started";
    }
    bool WorkerEnds() { return m_Controller->WaitForWorker(kWorkerLimitMs); }

    // Waits until the pad has received `count` requests of boot command `cmd`.
    bool WaitForBootCommands(pademu::PadEmulator& pad, std::uint16_t cmd, unsigned count) {
        return pad.WaitFor(
            [&] {
                const auto counts = pad.Counts().boot_commands;
                const auto found = counts.find(cmd);
                return found != counts.end() && found->second >= count;
            },
            kPadLimit);
    }
    static unsigned BootCommands(const pademu::PadEmulator& pad, std::uint16_t cmd) {
        const auto counts = pad.Counts().boot_commands;
        const auto found = counts.find(cmd);
        return found == counts.end() ? 0 : found->second;
    }

    bool SuccessShown() const {
        const std::string success = "\n " + LoadLangString(TXT_UPGRADED) + " \n";
        for (const ScriptedUi::Message& message : m_Ui.Messages())
            if (message.text == success) return true;
        return m_Ui.DoneShown();
    }
    // Text 7, and under it the reason.
    bool FailureShown() const {
        const std::string failure = LoadLangString(TXT_UPDATE_FAILED) + "\n";
        for (const ScriptedUi::Message& message : m_Ui.Messages())
            if (message.text.rfind(failure, 0) == 0 && message.text.size() > failure.size() + 1)
                return true;
        return false;
    }
    bool AnyPadPresent() const {
        for (const auto& pad : m_Pads)
            if (pad->IsPresent()) return true;
        return false;
    }
    // The button as the user last saw it matches whether a pad is there now.
    // A pad that took the reset leaves on its own; the window hears of it
    // through the hot-plug monitor, which the test thread serves here.
    ::testing::AssertionResult ButtonFollowsPresence() {
        for (const auto& pad : m_Pads)
            if (pad->Counts().resets > 0 && !pad->WaitUntilGone(kPadLimit))
                return ::testing::AssertionFailure() << "a reset pad stayed";
        if (m_Controller) m_Controller->TakeDeviceEvents();
        const std::optional<bool> enabled = m_Ui.ButtonEnabled();
        if (!enabled) return ::testing::AssertionFailure() << "the button was never set";
        if (*enabled == AnyPadPresent()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "button " << (*enabled ? "enabled" : "disabled") << " with "
               << (AnyPadPresent() ? "a pad" : "no pad") << " present";
    }

    static std::string ReadFile(const std::string& name) {
        std::ifstream file(name, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::string Traces() const { return m_TraceCapture->Text(); }

    ScriptedUi m_Ui;
    std::vector<std::unique_ptr<pademu::PadEmulator>> m_Pads;
    std::unique_ptr<UpdateController> m_Controller;
    std::vector<std::uint8_t> m_Payload;

private:
    std::optional<TraceCapture> m_TraceCapture;
};
