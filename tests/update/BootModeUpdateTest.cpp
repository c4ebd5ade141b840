// The boot-mode update end to end: the worker started by the update button, a
// scripted user, and the pad emulator's flash.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <set>

#include "FirmwarePackage.h"
#include "boot/BootPacket.h"
#include "device/SupportedDevices.h"
#include "support/BootPadFixture.h"
#include "support/LangStrings.h"

namespace {

constexpr std::uint32_t kVersionAddress = 0x0107FFF0;  // the emulator's record

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

class BootModeUpdateTest : public BootPadTest {
protected:
    // A boot-mode pad, the window started with log.txt present, and a run of
    // `package` with the user confirming.
    void Update(const std::vector<std::uint8_t>& package, pademu::PadOptions options = {}) {
        m_Controller.reset();
        std::ofstream("log.txt", std::ios::trunc).close();
        WritePackage("package.dat", package);
        StartPad(options);
        StartController();
        m_InfoRequests = Requests().size();
        RunUpdate("package.dat");
    }
    // What the worker sent, after the device-information query.
    std::vector<ReceivedRequest> UpdateRequests() const {
        std::vector<ReceivedRequest> requests = Requests();
        requests.erase(requests.begin(),
                       requests.begin() + static_cast<std::ptrdiff_t>(m_InfoRequests));
        return requests;
    }
    std::vector<std::uint32_t> Addresses(std::uint16_t cmd) const {
        std::vector<std::uint32_t> addresses;
        for (const ReceivedRequest& request : UpdateRequests())
            if (request.cmd == cmd) addresses.push_back(request.address);
        return addresses;
    }
    std::string SuccessText() const { return "\n " + LoadLangString(TXT_UPGRADED) + " \n"; }

    std::size_t m_InfoRequests = 0;
};

TEST_F(BootModeUpdateTest, OneMainImageIsErasedWrittenVersionedAndThePadReset) {
    const std::vector<std::uint8_t> payload = Payload(100, 3);
    Update(ImageBytes(0x000200C8, kMainMcuAddress, payload));

    const std::vector<ReceivedRequest> requests = UpdateRequests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].cmd, BOOT_CMD_ERASE);
    EXPECT_EQ(requests[0].address, kMainMcuAddress);
    EXPECT_EQ(requests[0].total_len, 0x8000u);
    const std::uint32_t sizes[] = {46, 46, 8};
    for (std::size_t i = 0; i < 3; ++i) {
        const ReceivedRequest& write = requests[1 + i];
        EXPECT_EQ(write.cmd, BOOT_CMD_WRITE_IMAGE);
        EXPECT_EQ(write.address, kMainMcuAddress + 46 * i);
        EXPECT_EQ(write.len, sizes[i]);
        EXPECT_EQ(write.total_len, 100u);
    }
    EXPECT_EQ(requests[4].cmd, BOOT_CMD_WRITE_BLOCK);
    EXPECT_EQ(requests[4].address, kVersionAddress);
    EXPECT_EQ(Hex(requests[4].data), "C8 00 02 00 ");
    EXPECT_EQ(requests[5].cmd, BOOT_CMD_RESET);

    EXPECT_EQ(Hex(m_Pad->ReadFlash(kMainMcuAddress, 100)), Hex(payload));
    EXPECT_EQ(m_Pad->VersionWord(), 0x000200C8u);
    EXPECT_EQ(m_Ui.Progress(), (std::vector<int>{0, 46, 92, 100, 0}));
    const std::vector<ScriptedUi::Message> messages = m_Ui.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind, MessageKind::VersionQuestion);
    EXPECT_EQ(messages[0].buttons, MessageButtons::OkCancel);
    EXPECT_EQ(messages[1].kind, MessageKind::Notice);
    EXPECT_EQ(messages[1].text, SuccessText());
    EXPECT_EQ(messages[1].caption, LoadLangString(TXT_TITLE));
    EXPECT_EQ(messages[1].buttons, MessageButtons::Ok);
    EXPECT_TRUE(m_Ui.DoneShown());
    EXPECT_EQ(m_Controller->RunState(), UpdateRun::Idle);
    EXPECT_TRUE(
        InOrder(Traces(), {"Will update main mcu\n", "Position=0x80\n", "Reset gamepad\n"}));
    EXPECT_TRUE(m_Pad->Faults().empty()) << m_Pad->Faults().front();
}

// The page's way: the package handed over as bytes, and the run carried out by
// the press itself, on the caller's thread, to its end; the title carries the
// pad's version as a number for a front end that words the title itself.
TEST_F(BootModeUpdateTest, APressWithInlineRunsEndsWithThePadWrittenFromBytes) {
    const std::vector<std::uint8_t> payload = Payload(100, 3);
    StartPad();
    StartController();
    ASSERT_NE(m_Controller->Pad().devVersion, kVersionUnknown);
    EXPECT_EQ(m_Controller->State().titleVersion,
              std::optional<std::uint32_t>(m_Controller->Pad().devVersion));

    PackageRead read =
        PackageFromBytes("package.dat", ImageBytes(0x000200C8, kMainMcuAddress, payload));
    ASSERT_TRUE(read.package);
    m_Controller->SetInlineRuns(true);
    m_Controller->ChoosePackage(read.package);
    m_Controller->OnUpdateButton();

    EXPECT_FALSE(m_Controller->WorkerRunning());
    EXPECT_EQ(m_Controller->RunsStarted(), 1u);
    EXPECT_TRUE(m_Controller->LastRunOutcome().Succeeded());
    EXPECT_EQ(Hex(m_Pad->ReadFlash(kMainMcuAddress, 100)), Hex(payload));
    EXPECT_EQ(m_Pad->VersionWord(), 0x000200C8u);
}

// The full log of a run over [main MCU, ATmcu], line for line.
TEST_F(BootModeUpdateTest, MainThenAtmcuWritesBothAndLogsEveryStep) {
    const std::vector<std::uint8_t> mainImage = Payload(60, 5);
    const std::vector<std::uint8_t> atImage = Payload(50, 9);
    const std::vector<std::uint8_t> package = Join(
        {ImageBytes(0x000100C9, kMainMcuAddress, mainImage), ImageBytes(0x12, 0x4000, atImage, 1)});
    Update(package);

    std::vector<pademu::PackageImage> images;
    std::string error;
    ASSERT_TRUE(pademu::ReadPackageFile("package.dat", images, error)) << error;
    const pademu::Verdict verdict = pademu::VerifyPackage(*m_Pad, true, images);
    EXPECT_TRUE(verdict.match) << verdict.text;
    EXPECT_EQ(Hex(m_Pad->ReadFlash(0x80004000, 50)), Hex(atImage));

    EXPECT_EQ(Addresses(BOOT_CMD_ERASE), (std::vector<std::uint32_t>{kMainMcuAddress, 0x80004000}));
    EXPECT_EQ(Addresses(BOOT_CMD_WRITE_IMAGE),
              (std::vector<std::uint32_t>{kMainMcuAddress, kMainMcuAddress + 46, 0x80004000,
                                          0x80004000 + 46}));
    EXPECT_EQ(Addresses(BOOT_CMD_WRITE_BLOCK),
              (std::vector<std::uint32_t>{kVersionAddress, 0x80000000}));
    EXPECT_EQ(m_Controller->Pad().McuAddressBit.load(), 0x80000000u);
    EXPECT_EQ(m_Ui.Progress(), (std::vector<int>{0, 41, 54, 96, 100, 0}));
    EXPECT_TRUE(InOrder(Traces(), {"Will update main mcu\n", "Prepare next update\n",
                                   "Will update ATmcu\n", "Reset gamepad\n"}));

    const std::string log = ReadFile("log.txt");
    const std::regex date("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n");
    const std::string separator =
        "\n\n--------------------------------------------------------------------------\n";
    ASSERT_EQ(log.substr(0, separator.size()), separator);
    ASSERT_TRUE(std::regex_match(log.substr(separator.size(), 20), date));
    EXPECT_EQ(log.substr(separator.size() + 20),
              "Get gamepad info ok!\n"
              "pid=0x1a30\n"
              "sub_pid=1 (A)\n"
              "version=0x96 (v1.5 beta0)\n"
              "revision=1\n"
              "uid=30313233 34353637 38393a3b\n"
              "boot_id=00000001 00000002 00000003\n"
              "bootIDAddr=0x1000000\n"
              "appIDAddr=0x1020000\n"
              "VerAddr=0x107fff0\n"
              "[Erase OK]desAddress:0x1020000 desLen:0x3c\n"
              "Updating...\n"
              "file_offset:0x1c\n"
              "Updating firmware end\n"
              "[Set version]address:0x107fff0\n"
              "Set version OK\n"
              "Now Position=0x58\n"
              "Try to read next fw header\n"
              "Position=0x74\n"
              "version=0x12\n"
              "pid=0x1\n"
              "desAddress=0x4000\n"
              "desLen=0x32\n"
              "FileLength=0xa6\n"
              "[Erase OK]desAddress:0x80004000 desLen:0x32\n"
              "Updating...\n"
              "file_offset:0x74\n"
              "Updating firmware end\n"
              "[Set version]address:0x0\n"
              "Set version OK\n"
              "Now Position=0xa6\n"
              "Try to read next fw header\n");
}

TEST_F(BootModeUpdateTest, OtherImagesAreSkippedAndAZeroHeaderEndsThePackage) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> package;
        std::vector<std::uint32_t> erased;
        std::vector<int> progress;
        std::vector<std::string> traces;
    };
    const Case cases[] = {
        {"other, then main",
         Join({ImageBytes(3, 0x2000, Payload(30, 1), 2),
               ImageBytes(200, kMainMcuAddress, Payload(47, 2))}),
         {kMainMcuAddress},
         {0, 97, 100, 0},
         {"Will update main mcu\n", "Reset gamepad\n"}},
        {"main, then other",
         Join({ImageBytes(200, kMainMcuAddress, Payload(20, 1)),
               ImageBytes(3, 0x2000, Payload(10, 2), 2)}),
         {kMainMcuAddress},
         {0, 66, 0},
         {"Prepare next update\n", "Reset gamepad\n"}},
        {"main, then a zero header",
         Join({ImageBytes(200, kMainMcuAddress, Payload(20, 1)), std::vector<std::uint8_t>(28, 0)}),
         {kMainMcuAddress},
         {0, 100, 0},
         {"Position=0x30\n", "Position=0x4c\n", "version=0x0\n", "pid=0x0\n", "desAddress=0x0\n",
          "desLen=0x0\n", "FileLength=0x4c\n", "Reset gamepad\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Update(c.package);
        EXPECT_EQ(Addresses(BOOT_CMD_ERASE), c.erased);
        EXPECT_EQ(m_Ui.Progress().size() >= c.progress.size(), true);
        const std::vector<int> progress = m_Ui.Progress();
        EXPECT_EQ(std::vector<int>(progress.end() - static_cast<std::ptrdiff_t>(c.progress.size()),
                                   progress.end()),
                  c.progress);
        EXPECT_TRUE(InOrder(Traces(), c.traces));
        EXPECT_EQ(m_Pad->Counts().resets, 1u);
        ASSERT_FALSE(m_Ui.Messages().empty());
        EXPECT_EQ(m_Ui.Messages().back().text, SuccessText());
    }
}

TEST_F(BootModeUpdateTest, AChunkIsTriedThreeTimes) {
    const std::vector<std::uint8_t> payload = Payload(50, 7);
    pademu::PadOptions options;
    // The pad refuses the first chunk's first two writes.
    options.faults.refused_writes.numbers = {1, 2};
    Update(ImageBytes(200, kMainMcuAddress, payload), options);
    EXPECT_EQ(Addresses(BOOT_CMD_WRITE_IMAGE),
              (std::vector<std::uint32_t>{kMainMcuAddress, kMainMcuAddress, kMainMcuAddress,
                                          kMainMcuAddress + 46}));
    EXPECT_EQ(Hex(m_Pad->ReadFlash(kMainMcuAddress, 50)), Hex(payload));
    EXPECT_TRUE(InOrder(ReadFile("log.txt"),
                        {"[Write error]address=0x1020000 len=0x2e\n", "Write error, try again!\n",
                         "[Write error]address=0x1020000 len=0x2e\n", "Write error, try again!\n",
                         "Updating firmware end\n", "Set version OK\n"}));
    EXPECT_EQ(m_Pad->Counts().resets, 1u);
    ASSERT_FALSE(m_Ui.Messages().empty());
    EXPECT_EQ(m_Ui.Messages().back().text, SuccessText());

    // Answers: 1 the information query, 2 the erase, 3 on the first chunk's writes.
    options.faults.refused_writes.numbers.clear();
    options.faults.drop_answers.numbers = {3, 4, 5};
    Update(ImageBytes(200, kMainMcuAddress, payload), options);
    EXPECT_EQ(Addresses(BOOT_CMD_WRITE_IMAGE).size(), 3u);
    EXPECT_TRUE(Addresses(BOOT_CMD_WRITE_BLOCK).empty()) << "no version write";
    EXPECT_EQ(m_Pad->Counts().resets, 0u);
    const std::string log = ReadFile("log.txt");
    EXPECT_TRUE(InOrder(log, {"Write error, try again!\n", "Write error, try again!\n",
                              "Write flash timeout, abort!\n"}));
    EXPECT_EQ(log.find("Updating firmware end"), std::string::npos);
    const std::vector<ScriptedUi::Message> messages = m_Ui.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text,
              LoadLangString(TXT_UPDATE_FAILED) +
                  "\nimage 1: the write at offset 0x0 of its 0x32 bytes failed: write "
                  "0x01020000+0x2e: no answer in 100 reads\n");
    EXPECT_EQ(messages.back().caption, LoadLangString(TXT_TITLE));
    EXPECT_FALSE(m_Ui.DoneShown());
    ASSERT_FALSE(m_Ui.Progress().empty());
    EXPECT_EQ(m_Ui.Progress().back(), 0) << "the bar stays where it was";
}

// Answers carry no sequence number, only the command they answer. Whatever a
// pad does with its answers (late, twice, in place of another's, never), the
// run ends in success only with the package in the flash, byte for byte.
TEST_F(BootModeUpdateTest, OnlyAWritesOwnAnswerMakesItDone) {
    struct Case {
        const char* name;
        void (*fault)(pademu::PadFaults&);
        bool upgraded;
        const char* reason;  // in the failure's message
    };
    // Answers: 1 the information query, 2 the erase, then one for each write;
    // writes (chunks and version word) count from 1.
    const Case cases[] = {
        // Its chunk is written again and done; the late answer, counted lost by
        // then, comes in front of the refusal of the next chunk's write and
        // passes for its answer: the refusal is one answer too many.
        {"a late answer, then a refused write",
         [](pademu::PadFaults& f) {
             f.late_answers.numbers = {4};
             f.late_answer_behind = 2;
             f.refused_writes.numbers = {4};
         },
         false, "which no request was owed"},
        // The erase's answer comes only once the erase was sent again and done, right
        // in front of the first write's refusal: an answer to another command says
        // nothing of the write, which is written again and done.
        {"the erase's late answer, then a refused first write",
         [](pademu::PadFaults& f) {
             f.late_answers.numbers = {2};
             f.late_answer_behind = 2;
             f.refused_writes.numbers = {1};
         },
         true, nullptr},
        // The first write's answer again, right in front of the refusal of the second.
        {"a repeated answer in front of a refusal",
         [](pademu::PadFaults& f) {
             f.repeated_answers.numbers = {3};
             f.refused_writes.numbers = {2};
         },
         // A slow run reads the copy before the second write goes out, as an answer
         // nobody owes: the run fails either way.
         false, "which no request was owed"},
        // The version write's answer again, in front of the reset's: every write
        // was answered done, so the pad restarts with the whole image.
        {"a repeated answer after the reset went out",
         [](pademu::PadFaults& f) { f.repeated_answers.numbers = {7}; }, true, nullptr},
        // The last chunk's answer comes late, as an answer to the version
        // write's command, in front of the version write's refusal.
        {"an answer to another command in front of a refusal",
         [](pademu::PadFaults& f) {
             f.late_answers.numbers = {6};
             f.late_answer_behind = 2;
             f.wrong_cmd_params.numbers = {6};
             f.refused_writes.numbers = {6};
         },
         false, "status 0x0001 for command 0x02, which no request was owed"},
        // The pad wrote the third chunk and lost its answer: the chunk is sent
        // again, and the fourth once the lost answer has had a whole poll to come.
        {"a lost answer", [](pademu::PadFaults& f) { f.drop_answers.numbers = {5}; }, true,
         nullptr},
        {"the answers of a chunk's first two writes lost",
         [](pademu::PadFaults& f) {
             f.drop_answers.numbers = {5, 6};
         },
         true, nullptr},
        {"lost answers of two chunks",
         [](pademu::PadFaults& f) {
             f.drop_answers.numbers = {3, 6};
         },
         true, nullptr},
    };
    const std::vector<std::uint8_t> payload = Payload(46 * 4, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pademu::PadOptions options;
        c.fault(options.faults);
        Update(ImageBytes(200, kMainMcuAddress, payload), options);
        ASSERT_FALSE(m_Ui.Messages().empty());
        const std::string said = m_Ui.Messages().back().text;
        if (said == SuccessText()) {
            EXPECT_EQ(Hex(m_Pad->ReadFlash(kMainMcuAddress, payload.size())), Hex(payload));
            EXPECT_EQ(m_Pad->VersionWord(), 200u);
        }
        EXPECT_EQ(said == SuccessText(), c.upgraded) << said;
        if (c.reason != nullptr) {
            EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        }
    }
}

// A copy of the second write's answer comes while the third waits on a pad
// that stopped reading after the second: the copy passes for the third's answer,
// as nothing tells them apart. The bytes said written are in the flash all the same.
TEST_F(BootModeUpdateTest, BytesSaidWrittenAreWrittenWhenAStrayAnswerPassedForOne) {
    pademu::PadOptions options;
    // Reports read: the information query, the erase and two writes.
    options.faults.stop_reading_after_reports = 4;
    options.faults.repeated_answers.numbers = {4};
    options.faults.repeat_answer_delay = std::chrono::milliseconds(300);
    const std::vector<std::uint8_t> payload = Payload(46 * 4, 9);
    Update(ImageBytes(200, kMainMcuAddress, payload), options);
    const UpdateOutcome& outcome = m_Controller->LastRunOutcome();
    EXPECT_FALSE(outcome.Succeeded());
    ASSERT_TRUE(outcome.numbers.bytesDone.has_value());
    const std::uint32_t said = *outcome.numbers.bytesDone;
    ASSERT_LE(said, payload.size());
    EXPECT_EQ(Hex(m_Pad->ReadFlash(kMainMcuAddress, said)),
              Hex(std::vector<std::uint8_t>(payload.begin(), payload.begin() + said)));
}

// A copy of an early write's answer puts every answer after it one write
// off, so that a refusal is taken for the next write's and that write sent
// again; the extra answer shows at the version word. Which chunks the pad
// holds is then not known, and the run does not say a count.
TEST_F(BootModeUpdateTest, ARunThatFoundStrayAnswersSaysNoCountOfBytesWritten) {
    pademu::PadOptions options;
    // Answers: 1 the query, 2 the erase, then one a write, 3 ms after it: the
    // third write's answer comes again 30 ms later, some writes on; the 20th
    // write is refused after that. Writes count from 1.
    options.faults.answer_delay = std::chrono::milliseconds(3);
    options.faults.repeated_answers.numbers = {5};
    options.faults.repeat_answer_delay = std::chrono::milliseconds(30);
    options.faults.refused_writes.numbers = {20};
    const std::vector<std::uint8_t> payload = Payload(46 * 24, 5);
    Update(ImageBytes(200, kMainMcuAddress, payload), options);
    const UpdateOutcome& outcome = m_Controller->LastRunOutcome();
    EXPECT_FALSE(outcome.Succeeded());
    if (outcome.numbers.bytesDone) {
        const std::uint32_t said = *outcome.numbers.bytesDone;
        ASSERT_LE(said, payload.size());
        EXPECT_EQ(Hex(m_Pad->ReadFlash(kMainMcuAddress, said)),
                  Hex(std::vector<std::uint8_t>(payload.begin(), payload.begin() + said)));
    }
}

TEST_F(BootModeUpdateTest, FailedEraseAndVersionWriteTellTheUser) {
    struct Case {
        const char* name;
        void (*fault)(pademu::PadFaults&);
        const char* logLine;
        const char* traceLine;
        const char* step;
        const char* reason;
    };
    const Case cases[] = {
        // Every erase answer: 1 is the information query.
        {"erase",
         [](pademu::PadFaults& f) {
             f.drop_answers.numbers = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
         },
         "[Erase error]desAddress:0x1020000 desLen:0x14\n",
         "BootEraseFlash 0x1020000 len 0x14 error\r\n", "erase",
         "image 1: erasing at 0x01020000, 0x14 bytes, failed: erase 0x01020000+0x8000: no "
         "answer to 10 requests"},
        {"erase refused",
         [](pademu::PadFaults& f) {
             f.refused_erases.all = true;
             f.refuse_status = 0x0003;
         },
         "[Erase error]desAddress:0x1020000 desLen:0x14\n",
         "BootEraseFlash 0x1020000 len 0x14 error\r\n", "erase",
         "image 1: erasing at 0x01020000, 0x14 bytes, failed: erase 0x01020000+0x8000: command "
         "0x04 refused: the pad answered status 0x0003 for command 0x04"},
        {"version write", [](pademu::PadFaults& f) { f.drop_answers.numbers = {4}; },
         "Set version error\n", "Set Ostrel version error\r\n", "version",
         "image 1: the version word could not be written at 0x0107fff0: version word "
         "0x000000c8: write 0x0107fff0+0x4: no answer in 100 reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pademu::PadOptions options;
        c.fault(options.faults);
        Update(ImageBytes(200, kMainMcuAddress, Payload(20, 1)), options);
        EXPECT_TRUE(InOrder(ReadFile("log.txt"), {c.logLine}));
        EXPECT_TRUE(InOrder(Traces(), {c.traceLine}));
        EXPECT_EQ(m_Pad->Counts().resets, 0u);
        ASSERT_FALSE(m_Ui.Messages().empty());
        EXPECT_EQ(m_Ui.Messages().back().text,
                  LoadLangString(TXT_UPDATE_FAILED) + "\n" + c.reason + "\n");
        // The log ends with the run's result and its reason.
        const std::string log = ReadFile("log.txt");
        const std::string last = std::string("Update failed at ") + c.step + ": " + c.reason + "\n";
        EXPECT_EQ(log.substr(log.size() - std::min(log.size(), last.size())), last) << log;
        EXPECT_FALSE(m_Ui.DoneShown());
    }
}

TEST_F(BootModeUpdateTest, NothingIsSentWithoutAConfirmedUsablePackage) {
    const std::vector<std::uint8_t> good = ImageBytes(200, kMainMcuAddress, Payload(20, 1));
    std::vector<std::uint8_t> truncated = good;
    truncated.pop_back();
    struct Case {
        const char* name;
        std::optional<std::string> file;
        UserAnswer answer;
        std::vector<std::uint8_t> package;
    };
    const Case cases[] = {
        {"file dialog cancelled", std::nullopt, UserAnswer::Ok, good},
        {"confirmation cancelled", "package.dat", UserAnswer::Cancel, good},
        {"unusable package", "package.dat", UserAnswer::Ok, truncated},
        {"shorter than a header", "package.dat", UserAnswer::Ok, std::vector<std::uint8_t>(27, 1)},
        {"no such file", "missing.dat", UserAnswer::Ok, good},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Controller.reset();
        WritePackage("package.dat", c.package);
        StartPad();
        StartController();
        const std::size_t before = Requests().size();
        m_Ui.QueueFile(c.file);
        if (c.answer != UserAnswer::Ok) m_Ui.QueueAnswer(c.answer);
        const std::size_t buttonChanges = m_Ui.ButtonHistory().size();
        m_Controller->OnUpdateButton();
        ASSERT_TRUE(m_Controller->WaitForWorker(30000));
        EXPECT_EQ(Requests().size(), before);
        const std::vector<bool> buttons = m_Ui.ButtonHistory();
        ASSERT_GT(buttons.size(), buttonChanges + 1);
        EXPECT_TRUE(buttons.back()) << "the button comes back";
        EXPECT_EQ(m_Controller->RunState(), UpdateRun::Idle) << "no run is under way";
    }
    EXPECT_TRUE(InOrder(Traces(), {"MessageBox == IDCANCEL\n"}));
}

// The user's stop, confirmed in the window's close question, ends the run soon:
// no reset, no message, the pad left in its bootloader.
TEST_F(BootModeUpdateTest, AStopEndsTheRunWithoutReset) {
    struct Case {
        const char* name;
        bool eraseBusy;
        std::uint16_t stopDuring;
    };
    const Case cases[] = {
        {"erase busy without end", true, BOOT_CMD_ERASE},
        {"writes never answered", false, BOOT_CMD_WRITE_IMAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Controller.reset();
        pademu::PadOptions options;
        options.faults.erase_busy_forever = c.eraseBusy;
        if (!c.eraseBusy)
            for (unsigned i = 3; i < 100; ++i) options.faults.drop_answers.numbers.insert(i);
        WritePackage("package.dat", ImageBytes(200, kMainMcuAddress, Payload(200, 1)));
        StartPad(options);
        StartController();
        const std::size_t messagesBefore = m_Ui.Messages().size();
        m_Ui.QueueFile("package.dat");
        m_Controller->OnUpdateButton();
        ASSERT_TRUE(m_Pad->WaitFor(
            [&] {
                const auto counts = m_Pad->Counts().boot_commands;
                const auto found = counts.find(c.stopDuring);
                return found != counts.end() && found->second >= 2;
            },
            std::chrono::seconds(30)));
        m_Controller->Stop();
        EXPECT_TRUE(m_Controller->WaitForWorker(5000)) << "the run did not end";
        ASSERT_TRUE(m_Controller->WaitForWorker(60000));
        EXPECT_EQ(m_Pad->Counts().resets, 0u);
        EXPECT_TRUE(Addresses(BOOT_CMD_WRITE_BLOCK).empty());
        EXPECT_EQ(m_Ui.Messages().size(), messagesBefore + 1) << "only the confirmation";
        EXPECT_TRUE(InOrder(Traces(), {"update stopped by the user\n"}));
        EXPECT_TRUE(m_Pad->IsPresent());
    }
}

// A stop that lands while image 1's version word is in flight: that image is
// done, and the run ends before image 2's region is erased. The pad asks for the
// stop as it receives the word, before it answers.
TEST_F(BootModeUpdateTest, AStopBetweenImagesErasesNothingMore) {
    const std::vector<std::uint8_t> mainImage = Payload(20, 5);
    WritePackage("package.dat", Join({ImageBytes(0x000100C9, kMainMcuAddress, mainImage),
                                      ImageBytes(0x12, 0x4000, Payload(20, 9), 1)}));
    std::atomic<bool> stop{false};
    pademu::PadOptions options;
    // Reports: the information query, image 1's erase, its one chunk, its version word.
    options.faults.interrupt_after_reports = 4;
    options.faults.interrupt_tool = [&stop] { stop = true; };
    StartPad(options);
    StartController();
    m_Controller->SetStopSource([&stop] { return stop.load(); });
    RunUpdate("package.dat");

    const UpdateOutcome& outcome = m_Controller->LastRunOutcome();
    EXPECT_EQ(outcome.kind, OutcomeKind::Stopped);
    EXPECT_EQ(outcome.step, OutcomeStep::Erase);
    EXPECT_EQ(outcome.numbers.image, 2u);
    EXPECT_EQ(RequestsWith(BOOT_CMD_ERASE).size(), 1u) << "image 2's region was erased";
    EXPECT_EQ(RequestsWith(BOOT_CMD_WRITE_IMAGE).size(), 1u);
    EXPECT_EQ(Hex(m_Pad->ReadFlash(kMainMcuAddress, mainImage.size())), Hex(mainImage));
    EXPECT_EQ(m_Pad->VersionWord(), 0x000100C9u);
    EXPECT_EQ(m_Pad->Counts().resets, 0u);
}

// The pad's record decides where the main MCU's version word goes: a run never
// uses one that was not read from the pad now connected.
TEST_F(BootModeUpdateTest, ARunUsesOnlyARecordReadFromThisPad) {
    WritePackage("package.dat", ImageBytes(200, kMainMcuAddress, Payload(20, 1)));

    // The pad leaves right after the detection found it, before its channel opens
    // (or with the channel's connections still unanswered, so the query finds it
    // gone): no record, so no button; the pad is back by the time of the run. The
    // detection opens the pad once for every row of the table up to the
    // bootloader's, so leaving on an earlier open could hide the pad from the
    // detection itself, depending on how fast the pad accepts.
    const auto bootRow = std::find_if(
        SUPPORTED_DEVICES.begin(), SUPPORTED_DEVICES.end(), [](const SupportedDevice& device) {
            return device.vendorId == kBootVendorId && device.productId == kBootProductId;
        });
    ASSERT_NE(bootRow, SUPPORTED_DEVICES.end());
    pademu::PadOptions vanishing;
    vanishing.faults.vanish_after_connections =
        static_cast<unsigned>(bootRow - SUPPORTED_DEVICES.begin()) + 1;
    StartPad(vanishing);
    StartController();
    EXPECT_TRUE(m_Controller->Pad().Hid.m_bDetected) << "the pad was there at the detection";
    EXPECT_EQ(m_Ui.ButtonEnabled(), false);
    ASSERT_TRUE(m_Pad->WaitFor([this] { return m_Pad->Counts().appearances >= 2; },
                               std::chrono::seconds(10)));
    const std::size_t messagesBefore = m_Ui.Messages().size();
    RunUpdate("package.dat");
    EXPECT_EQ(RequestsWith(BOOT_CMD_GET_INFO).size(), 1u) << "only the run's query reached it";
    const std::vector<ReceivedRequest> versionWrites = RequestsWith(BOOT_CMD_WRITE_BLOCK);
    ASSERT_EQ(versionWrites.size(), 1u);
    EXPECT_EQ(versionWrites.front().address, kVersionAddress);
    EXPECT_EQ(m_Pad->VersionWord(), 200u);
    ASSERT_EQ(m_Ui.Messages().size(), messagesBefore + 2) << "the confirmation, the success";
    EXPECT_EQ(m_Ui.Messages().back().text, SuccessText());

    // The pad never answers the query, at detection nor at the run: the run
    // ends with the failure before anything is erased, or even chosen.
    m_Controller.reset();
    pademu::PadOptions silent;
    silent.faults.drop_answers.all = true;
    StartPad(silent);
    StartController();
    const std::size_t messages = m_Ui.Messages().size();
    RunUpdate("package.dat");
    EXPECT_TRUE(RequestsWith(BOOT_CMD_ERASE).empty());
    EXPECT_TRUE(RequestsWith(BOOT_CMD_WRITE_BLOCK).empty());
    ASSERT_EQ(m_Ui.Messages().size(), messages + 1);
    EXPECT_EQ(m_Ui.Messages().back().text,
              LoadLangString(TXT_UPDATE_FAILED) +
                  "\nthe pad did not answer the request for its information record: information "
                  "query: no answer in 5 reads\n");
}

TEST_F(BootModeUpdateTest, AVersionAddressThePadCannotHoldIsRefusedBeforeAnyErase) {
    for (const std::uint32_t address : {0x00000000u, 0xFFFFFFFFu, 0x80000000u, 0x8107FFF0u}) {
        SCOPED_TRACE(address);
        pademu::PadOptions options;
        options.info.application_version_flash_address = address;
        Update(ImageBytes(200, kMainMcuAddress, Payload(20, 1)), options);
        EXPECT_TRUE(UpdateRequests().empty());
        ASSERT_FALSE(m_Ui.Messages().empty());
        EXPECT_EQ(m_Ui.Messages().back().text,
                  LoadLangString(TXT_UPDATE_FAILED) +
                      FormatText("\nthe pad reports 0x%08x as the address of its version word\n",
                                 address));
    }
}

// The version word is written after the image: where a main-MCU image covers
// the pad's version address it may only leave erased flash (0xFF) there, or
// the word would land on its firmware.
TEST_F(BootModeUpdateTest, AMainImageWithFirmwareUnderTheVersionWordIsRefusedBeforeAnyErase) {
    constexpr std::uint32_t kInsideTheImage = kMainMcuAddress + 0x20;
    const auto payloadWith = [](std::size_t size, std::uint8_t atTheWord) {
        std::vector<std::uint8_t> payload = Payload(size, 4);
        for (std::size_t i = 0x20; i < std::min<std::size_t>(size, 0x24); ++i)
            payload[i] = atTheWord;
        return payload;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> payload;
        bool refused;
    } cases[] = {
        {"firmware under the whole word", payloadWith(100, 0x5A), true},
        {"firmware under its first two bytes", payloadWith(0x22, 0x5A), true},
        {"erased flash under the word", payloadWith(100, 0xFF), false},
        {"the image ends before the word", payloadWith(0x20, 0x5A), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pademu::PadOptions options;
        options.info.application_version_flash_address = kInsideTheImage;
        const std::size_t before = m_Ui.Messages().size();
        Update(ImageBytes(0x000200C8, kMainMcuAddress, c.payload), options);
        ASSERT_GT(m_Ui.Messages().size(), before);
        const std::string text = m_Ui.Messages().back().text;
        if (c.refused) {
            EXPECT_TRUE(UpdateRequests().empty()) << "nothing erased nor written";
            EXPECT_TRUE(m_Pad->WrittenImage(pademu::Mcu::kMain).empty());
            EXPECT_EQ(m_Ui.Messages().size(), before + 1) << "no confirmation";
            EXPECT_EQ(text.rfind(LoadLangString(TXT_UPDATE_FAILED) + "\npackage not accepted: ", 0),
                      0u)
                << text;
            EXPECT_NE(text.find("version word at 0x01020020"), std::string::npos) << text;
            EXPECT_FALSE(m_Ui.DoneShown());
        } else {
            EXPECT_EQ(text, SuccessText());
            EXPECT_EQ(Hex(m_Pad->ReadFlash(kMainMcuAddress, 0x20)), Hex(payloadWith(0x20, 0)));
            EXPECT_EQ(m_Pad->VersionWord(), 0x000200C8u);
            EXPECT_TRUE(m_Pad->Faults().empty()) << m_Pad->Faults().front();
        }
    }
}

TEST_F(BootModeUpdateTest, PackagesThatWouldWriteTheWrongThingAreRefusedBeforeTheConfirmation) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> package;
        const char* reason;
        // How the reason starts in Chinese, where it has a sentence of its own.
        const char* chinese = nullptr;
    } cases[] = {
        {"only images of the other kind",
         Join({ImageBytes(3, 0x2000, Payload(30, 1), 2), ImageBytes(3, 0x3000, Payload(8, 2), 2)}),
         "no image is meant"},
        {"an image with desLen 0",
         Join({ImageBytes(200, kMainMcuAddress, {}), ImageBytes(201, 0x3000, Payload(4, 1), 1)}),
         "desLen 0"},
        {"an ATmcu image at address 0", ImageBytes(201, 0, Payload(8, 1), 1), "ATmcu address 0"},
        {"an ATmcu image that wraps round to address 0",
         ImageBytes(201, 0x7FFFFFF0, Payload(32, 1), 1), "ATmcu address 0"},
        {"an ATmcu image a few bytes above address 0, under its version word",
         ImageBytes(201, 2, Payload(32, 1), 1), "ATmcu address 0 to 3"},
        {"two ATmcu images on the same bytes",
         Join({ImageBytes(201, 0x10000, Payload(0x100, 1), 1),
               ImageBytes(201, 0x100F0, Payload(0x20, 2), 1)}),
         "two images write the same bytes of one MCU (image 1 at 0x0 writes ATmcu "
         "0x00010000..0x00010100; image 2 at 0x11c writes ATmcu 0x000100f0..0x00010110)"},
        {"an erase over the unit an image before it wrote",
         Join({ImageBytes(201, 0x10000, Payload(0x100, 1), 1),
               ImageBytes(201, 0x10100, Payload(0x100, 2), 1)}),
         "an image's erase clears bytes that an image before it wrote (image 1 at 0x0 writes "
         "ATmcu 0x00010000..0x00010100; image 2 at 0x11c writes ATmcu 0x00010100..0x00010200; "
         "the second's erase clears 0x00010000..0x00020000)"},
        {"a main image whose version word reads as none, as an erased pad's does",
         ImageBytes(0xFFFFFFFF, kMainMcuAddress, Payload(20, 1)),
         "package not accepted: the main-MCU image's version word is 0xffffffff",
         "固件包不适用：主 MCU 映像的版本字是 0xffffffff，"},
        {"an empty file", {}, "0 bytes, shorter than one image header (28)"},
        {"a file shorter than one header", Payload(10, 1),
         "10 bytes, shorter than one image header (28)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = m_Ui.Messages().size();
        Update(c.package);
        EXPECT_TRUE(UpdateRequests().empty());
        ASSERT_EQ(m_Ui.Messages().size(), before + 1) << "no confirmation";
        const std::string text = m_Ui.Messages().back().text;
        EXPECT_NE(text.find("package not accepted: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        if (c.chinese != nullptr) {
            const std::string chinese =
                OutcomeReason(m_Controller->LastRunOutcome(), kLangChinesePrc);
            EXPECT_EQ(chinese.rfind(c.chinese, 0), 0u) << chinese;
        }
    }
}

// The file chosen cannot be opened (it went between the choice and the read):
// the user is told, and nothing is asked or written.
TEST_F(BootModeUpdateTest, AChosenFileThatCannotBeOpenedIsSaid) {
    StartPad({});
    StartController();
    const std::size_t before = m_Ui.Messages().size();
    RunUpdate("missing.dat");
    ASSERT_EQ(m_Ui.Messages().size(), before + 1);
    EXPECT_EQ(m_Ui.Messages().back().text,
              LoadLangString(TXT_UPDATE_FAILED) +
                  "\nmissing.dat: the package could not be read at 0x0: there is no such file\n");
    EXPECT_EQ(m_Controller->LastRunOutcome().kind, OutcomeKind::Refused);
    EXPECT_TRUE(RequestsWith(BOOT_CMD_ERASE).empty());
}

TEST_F(BootModeUpdateTest, TheConfirmationShowsTheVersionThePadWillReport) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> package;
        std::uint32_t shown;
    } cases[] = {
        {"ATmcu first, then main",
         Join({ImageBytes(101, 0x4000, Payload(8, 1), 1),
               ImageBytes(200, kMainMcuAddress, Payload(8, 2))}),
         200},
        {"main, then ATmcu: the main image's, beta and all",
         Join({ImageBytes(0x000300C8, kMainMcuAddress, Payload(8, 1)),
               ImageBytes(101, 0x4000, Payload(8, 2), 1)}),
         0x000300C8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = m_Ui.Messages().size();
        Update(c.package);
        ASSERT_GT(m_Ui.Messages().size(), before);
        EXPECT_EQ(m_Ui.Messages()[before].text, FormatVersionPrompt(c.shown, 150));
    }
}

// A package of ATmcu images leaves the pad's version word alone: the
// confirmation says so, with the ATmcu's version, and never sets it against
// the pad's own.
TEST_F(BootModeUpdateTest, AnAtmcuOnlyPackageIsConfirmedAsTheAtmcuAlone) {
    Update(ImageBytes(0x00020065, 0x4000, Payload(8, 1), 1));
    ASSERT_FALSE(m_Ui.Messages().empty());
    EXPECT_EQ(m_Ui.Messages().front().text, "ATmcu " + LoadLangString(TXT_FW) + " 1.01 beta2\n" +
                                                LoadLangString(TXT_ATMCU_ONLY) + " 1.50\n");
    EXPECT_EQ(Addresses(BOOT_CMD_WRITE_BLOCK), (std::vector<std::uint32_t>{0x80000000}));
    EXPECT_EQ(m_Pad->VersionWord(), 0xFFFFFFFFu) << "the main version word was not written";
}

// The package is read once, when it is chosen: a file cut, or replaced by
// another package, while the run writes (at the pad's first write request)
// changes nothing, and the pad gets the package the user confirmed, byte for
// byte, with its version word.
TEST_F(BootModeUpdateTest, APackageCutOrReplacedWhileWrittenChangesNothing) {
    const std::vector<std::uint8_t> package =
        Join({ImageBytes(0x000300C8, kMainMcuAddress, Payload(0x1000, 5)),
              ImageBytes(201, 0x4000, Payload(100, 1), 1)});
    const std::vector<std::uint8_t> other =
        Join({ImageBytes(0x000300C8, kMainMcuAddress, Payload(0x1000, 77)),
              ImageBytes(201, 0x4000, Payload(100, 78), 1)});
    const struct {
        const char* name;
        std::uint64_t cutTo;
        std::optional<std::vector<std::uint8_t>> replaceWith;
    } cases[] = {
        {"cut inside the main image", 28 + 0x400, std::nullopt},
        {"cut at the end of the main image", 28 + 0x1000, std::nullopt},
        {"replaced by a package of the same shape", 0, other},
    };
    std::vector<pademu::PackageImage> images;
    std::string error;
    ASSERT_TRUE(pademu::ParsePackage(package, images, error)) << error;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pademu::PadOptions options;
        options.faults.shrink_at_report = 3;  // the information query, the erase, the first write
        options.faults.shrink_path = (m_Dir.Path() / "package.dat").string();
        options.faults.shrink_to = c.cutTo;
        options.faults.replace_with = c.replaceWith;
        Update(package, options);
        ASSERT_FALSE(m_Ui.Messages().empty());
        EXPECT_EQ(m_Ui.Messages().back().text, SuccessText());
        const pademu::Verdict verdict = pademu::VerifyPackage(*m_Pad, true, images);
        EXPECT_TRUE(verdict.match) << verdict.text;
        EXPECT_EQ(m_Pad->VersionWord(), 0x000300C8u);
        EXPECT_NE(ReadFile("package.dat"), std::string(package.begin(), package.end()))
            << "the file did change under the run";
        EXPECT_TRUE(m_Pad->Faults().empty()) << m_Pad->Faults().front();
    }
}

}  // namespace
