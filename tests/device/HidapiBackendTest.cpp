// The hidapi backend, the only path that will ever touch a real pad, run
// against a scripted fake of hidapi: the framing, the enumeration, the read
// outcomes, the permission hint, and whole updates bridged to pad emulators.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "AppFirmware.h"
#include "FakeHidapi.h"
#include "PadEmulator.h"
#include "device/Hid.h"
#include "package/Package.h"
#include "support/LangStrings.h"
#include "support/ScriptedUi.h"
#include "support/TestEnvironment.h"
#include "update/UpdateController.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes Counting(std::size_t size, std::uint8_t first) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

fakehid::ReadStep Nothing() {
    return {0, {}, 0, false};
}
fakehid::ReadStep Report(const Bytes& bytes) {
    return {1, bytes, 0, false};
}
fakehid::ReadStep Failure(int error, bool removeNode = false) {
    return {-1, {}, error, removeNode};
}

Bytes Joined(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class HidapiBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_LogEnabled = false;
        // Without an emulator directory the core picks the hidapi backend.
        ::unsetenv("KORVEX_HID_EMULATOR_DIR");
        SetPauseScale(0.01);
        fakehid::Reset();
    }
    void TearDown() override {
        SetPauseScale(1.0);
        g_LogEnabled = false;
        fakehid::Reset();
    }

    // One scripted interface whose node is a file in the test's directory.
    std::string AddInterface(std::uint16_t vendorId, std::uint16_t productId) {
        const std::string path = (m_Dir.Path() / ("hidraw" + std::to_string(m_Nodes++))).string();
        std::ofstream(path).put('\n');
        fakehid::Current().interfaces.push_back({path, vendorId, productId});
        return path;
    }

    TempDir m_Dir;
    TraceCapture m_Traces;
    int m_Nodes = 0;
};

TEST_F(HidapiBackendTest, FramingByDeviceType) {
    struct Case {
        const char* name;
        std::uint16_t vendorId, productId;
        Bytes written;  // what hid_write is given for the payload 01..05
        Bytes fromPad;  // what hid_read_timeout returns
        Bytes handed;   // the 64 bytes ReadReport hands the protocol
    };
    const Bytes payload = Counting(5, 0x01);
    const Case cases[] = {
        // Numbered reports: the ID goes out and comes back in hidapi's buffer.
        {"DeviceType 1, 64 bytes with ID 0x81", 0x6B3E, 0x1A01,
         Joined(Joined({0x81}, payload), Bytes(58, 0)), Joined({0x81}, Counting(63, 0x40)),
         Joined(Counting(63, 0x40), {0x00})},
        // No numbered reports: hidapi sends the 0x00 in front and reads 64 bytes
        // without it, which the backend puts back.
        {"DeviceType 3, 65 bytes without ID", 0x6B3E, 0x1A30,
         Joined(Joined({0x00}, payload), Bytes(59, 0)), Counting(64, 0x40), Counting(64, 0x40)},
        {"DeviceType 4, 65 bytes without ID", 0x4F7D, 0x1A30,
         Joined(Joined({0x00}, payload), Bytes(59, 0)), Counting(64, 0x40), Counting(64, 0x40)},
        {"DeviceType 3, a short report is zero-padded",
         0x6B3E,
         0x1A30,
         Joined(Joined({0x00}, payload), Bytes(59, 0)),
         {0x11, 0x22},
         Joined({0x11, 0x22}, Bytes(62, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakehid::Reset();
        g_LogEnabled = false;
        AddInterface(c.vendorId, c.productId);
        CHid hid(CreateHidapiBackend());
        ASSERT_EQ(hid.FindSupportedDevice(), 1);
        ASSERT_EQ(hid.OpenChannel(), 1);
        ASSERT_NE(hid.WriteReport(payload.data(), 5), 0);
        ASSERT_EQ(fakehid::Current().writes.size(), 1u);
        EXPECT_EQ(fakehid::Current().writes[0], c.written);

        fakehid::Current().reads.push_back(Report(c.fromPad));
        Bytes buffer(64, 0xEE);
        ASSERT_EQ(hid.ReadReport(buffer.data(), 64), 0u);
        EXPECT_EQ(buffer, c.handed);
    }
}

TEST_F(HidapiBackendTest, AnInterfaceListedTwiceCountsOnceAndNothingStaysOpen) {
    // hidapi lists an interface once for each usage pair it has.
    const std::string path = AddInterface(0x6B3E, 0x1A30);
    fakehid::Current().interfaces.push_back({path, 0x6B3E, 0x1A30});
    AddInterface(0x1234, 0x5678);
    CHid hid(CreateHidapiBackend());

    const std::vector<SupportedInterface> listed = hid.ListSupportedInterfaces();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].info.path, path);
    EXPECT_TRUE(listed[0].openable);

    ASSERT_EQ(hid.FindSupportedDevice(), 1);
    EXPECT_EQ(hid.DevicePath(), path);
    const fakehid::Script& seen = fakehid::Current();
    EXPECT_EQ(seen.enumerationsFreed, seen.enumerations);
    EXPECT_EQ(seen.closes, seen.opens);
}

TEST_F(HidapiBackendTest, ReadOutcomes) {
    const Bytes report = Counting(64, 0x30);
    struct Case {
        const char* name;
        std::vector<fakehid::ReadStep> steps;
        std::uint32_t result;
        bool gone;
    };
    const Case cases[] = {
        {"a read that returns 0 early is repeated",
         {Nothing(), Nothing(), Report(report)},
         0,
         false},
        {"a poll interrupted by a signal is repeated", {Failure(EINTR), Report(report)}, 0, false},
        {"an error with the node present", {Failure(EIO)}, READ_FAILED, false},
        {"an error with the node gone", {Failure(ENODEV, true)}, READ_DEVICE_GONE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakehid::Reset();
        AddInterface(0x6B3E, 0x1A30);
        CHid hid(CreateHidapiBackend());
        ASSERT_EQ(hid.FindSupportedDevice(), 1);
        ASSERT_EQ(hid.OpenChannel(), 1);
        fakehid::Current().reads.assign(c.steps.begin(), c.steps.end());
        Bytes buffer(64, 0xEE);
        EXPECT_EQ(hid.ReadReport(buffer.data(), 64), c.result);
        EXPECT_EQ(hid.ChannelDisconnected(), c.gone);
        if (c.result == 0) {
            EXPECT_EQ(buffer, report);
        }
        EXPECT_TRUE(fakehid::Current().reads.empty()) << "steps left unread";
    }
}

TEST_F(HidapiBackendTest, ASignalAtTheDeadlineIsATimeOutNotAFailure) {
    AddInterface(0x6B3E, 0x1A30);
    CHid hid(CreateHidapiBackend());
    ASSERT_EQ(hid.FindSupportedDevice(), 1);
    ASSERT_EQ(hid.OpenChannel(), 1);
    hid.SetReadTimeout(0);
    fakehid::Current().reads.assign({Failure(EINTR), Nothing()});
    Bytes buffer(64);
    EXPECT_EQ(hid.ReadReport(buffer.data(), 64), WAIT_TIMEOUT);
    EXPECT_FALSE(hid.ChannelDisconnected());
    EXPECT_TRUE(fakehid::Current().reads.empty()) << "no last look after the signal";
}

TEST_F(HidapiBackendTest, ATimeOutNeverEndsEarly) {
    // hidapi may come back with nothing before the time asked for has passed:
    // the rest of the time-out is waited for again.
    AddInterface(0x6B3E, 0x1A30);
    CHid hid(CreateHidapiBackend());
    ASSERT_EQ(hid.FindSupportedDevice(), 1);
    ASSERT_EQ(hid.OpenChannel(), 1);
    hid.SetReadTimeout(40);
    fakehid::Current().reads.assign(3, Nothing());
    Bytes buffer(64);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hid.ReadReport(buffer.data(), 64), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    const std::vector<int>& asked = fakehid::Current().readTimeouts;
    ASSERT_GE(asked.size(), 4u);
    for (const int timeout : asked) EXPECT_LE(timeout, 40);
}

TEST_F(HidapiBackendTest, ARefusedOpen) {
    struct Case {
        int error;
        bool hint;
    };
    for (const Case c : {Case{EACCES, true}, Case{EPERM, true}, Case{EBUSY, false}}) {
        SCOPED_TRACE(std::strerror(c.error));
        fakehid::Reset();
        AddInterface(0x6B3E, 0x1A30);
        fakehid::Current().openError = c.error;
        CHid hid(CreateHidapiBackend());
        const std::vector<SupportedInterface> listed = hid.ListSupportedInterfaces();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_FALSE(listed[0].openable);
        EXPECT_NE(listed[0].openError.find(std::strerror(c.error)), std::string::npos)
            << listed[0].openError;
        // The command line turns this marker into the full fix with the rules file.
        EXPECT_EQ(listed[0].openError.find("install the udev rules") != std::string::npos, c.hint)
            << listed[0].openError;
        EXPECT_EQ(hid.FindSupportedDevice(), 0);
        EXPECT_EQ(hid.OpenChannel(), 0);
    }
}

// The same updates through the emulator interface and through hidapi bridged to
// the same kind of pad: the pad must receive the same reports.
class HidapiBridgeTest : public EmulatorDirTest {
protected:
    void TearDown() override {
        fakehid::Reset();
        EmulatorDirTest::TearDown();
    }

    std::string WritePackage() {
        FirmwareImageHeader header;
        header.version = 205;
        header.desAddress = kMainMcuAddress;
        header.desLen = 150;
        const auto encoded = header.Encode();
        Bytes file(encoded.begin(), encoded.end());
        const Bytes payload = Counting(150, 0x21);
        file.insert(file.end(), payload.begin(), payload.end());
        const std::string path = Dir() + "/fw.dat";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        return path;
    }

    struct Run {
        std::vector<Bytes> requests;
        std::vector<std::string> messages;
        std::vector<std::string> faults;
    };

    // One whole update of a fresh pad; `hidapi` picks the backend.
    Run Update(const pademu::PadOptions& options, bool hidapi) {
        g_LogEnabled = false;
        fakehid::Reset();
        if (hidapi) fakehid::Current().bridgeDirectory = Dir();
        const std::string package = WritePackage();
        pademu::PadEmulator pad(Dir(), options);
        std::string error;
        EXPECT_TRUE(pad.Start(&error)) << error;
        ScriptedUi ui;
        ui.QueueFile(package);
        Run run;
        {
            UpdateController controller(
                ui, hidapi ? CreateHidapiBackend() : CreateEmulatorBackend(Dir()));
            controller.OnInitDialog();
            controller.OnUpdateButton();
            EXPECT_TRUE(controller.WaitForWorker(60000)) << "the worker did not end";
        }
        // The run's last report (the end command, the reset) may still be on its
        // way through the bridge when the worker ends.
        EXPECT_TRUE(pad.WaitFor([&] { return pad.Transfer().ended || pad.Counts().resets > 0; },
                                std::chrono::seconds(5)));
        pad.Stop();
        // A poll goes out whenever a read brought nothing in time: how many is a
        // matter of timing, not of the exchange.
        const pademu::Payload poll = pademu::AppFrame(pademu::kAppFramePoll, {});
        for (const pademu::TranscriptEntry& entry : pad.Transcript()) {
            if (entry.direction != pademu::Direction::kToPad) continue;
            if (entry.bytes.size() > 1 &&
                std::equal(entry.bytes.begin() + 1, entry.bytes.end(), poll.begin()))
                continue;
            // A request sent again because its answer was slow under load is
            // timing too; both runs drop every repeat of an earlier request alike.
            if (std::find(run.requests.begin(), run.requests.end(), entry.bytes) !=
                run.requests.end())
                continue;
            run.requests.push_back(entry.bytes);
        }
        for (const ScriptedUi::Message& message : ui.Messages())
            run.messages.push_back(message.text);
        run.faults = pad.Faults();
        return run;
    }

    void ExpectSameExchange(const pademu::PadOptions& options) {
        const Run emulated = Update(options, false);
        const Run bridged = Update(options, true);
        EXPECT_TRUE(emulated.faults.empty()) << emulated.faults.front();
        EXPECT_TRUE(bridged.faults.empty()) << bridged.faults.front();
        ASSERT_GT(emulated.requests.size(), 3u);
        const auto listed = [](const Run& run) {
            std::string text;
            for (const std::vector<std::uint8_t>& request : run.requests)
                text += pademu::HexBytes(request) + "\n";
            return text;
        };
        ASSERT_EQ(bridged.requests.size(), emulated.requests.size())
            << "through hidapi:\n"
            << listed(bridged) << "through the emulator:\n"
            << listed(emulated);
        for (std::size_t i = 0; i < emulated.requests.size(); ++i) {
            EXPECT_EQ(pademu::HexBytes(bridged.requests[i]), pademu::HexBytes(emulated.requests[i]))
                << "request " << i + 1;
        }
        EXPECT_EQ(bridged.messages, emulated.messages);
        const std::string upgraded = LoadLangString(TXT_UPGRADED);
        EXPECT_TRUE(std::any_of(
            bridged.messages.begin(), bridged.messages.end(),
            [&](const std::string& text) { return text.find(upgraded) != std::string::npos; }))
            << "the update did not succeed";
    }

    TraceCapture m_Traces;
};

TEST_F(HidapiBridgeTest, BootModeUpdateIsTheSameThroughHidapi) {
    ExpectSameExchange(pademu::PadOptions::ForRow(2));
}

TEST_F(HidapiBridgeTest, ApplicationModeUpdateIsTheSameThroughHidapi) {
    // DeviceType 1: numbered reports, the one framing where hidapi keeps the ID.
    ExpectSameExchange(pademu::PadOptions::ForRow(0));
}

}  // namespace
