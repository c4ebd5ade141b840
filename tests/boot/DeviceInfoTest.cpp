// The device-information query of a boot-mode pad: title, log and the version word.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "boot/DeviceInfo.h"
#include "support/BootPadFixture.h"
#include "support/LangStrings.h"

namespace {

// Starts an emulated pad with a chosen information record or fault, lets the controller query it,
// and compares the window, log.txt, the traces and the controller's own fields with what that pad
// should lead to. The order is fixed: fill the options, StartPad, StartController, then read the
// results. A test that loops over cases drops the old controller before it starts the next pad.
// The first two tests cover a query that is answered, the last two one that ends without a record.
class DeviceInfoTest : public BootPadTest {};

// The low 16 bits of the version word hold the version in hundredths, the high 16 bits the beta
// number: (4 << 16) | 123 is 1.23 beta4. Title and log format the same word differently. The title
// has two decimals and leaves out a zero beta; the log has one decimal, always names the beta and
// keeps only its low 8 bits.
TEST_F(DeviceInfoTest, TitleLogAndVersionFollowTheRecord) {
    struct Case {
        std::uint32_t version;
        std::uint16_t revision;
        const char* title;
        const char* versionLine;
        const char* revisionLine;
        std::uint32_t devVersion;
    };
    // The last row shows the two beta widths: 291 is 0x123, so the title says beta291 while the
    // log says beta35 (0x23). In the all-ones row the title and devVersion fall back to zero, yet
    // the log still prints the raw word and revision 65535.
    const Case cases[] = {
        {(4u << 16) | 123, 5, " (Fw v1.23 beta4 r5)", "version=0x4007b (v1.2 beta4)\n",
         "revision=5\n", 0x4007B},
        // Single precision: 105 / 100 lies just below 1.05.
        {105, 1, " (Fw v1.05 r1)", "version=0x69 (v1.0 beta0)\n", "revision=1\n", 105},
        {0xFFFFFFFF, 0xFFFF, " (Fw v0.00 r0)", "version=0xffffffff (v655.3 beta255)\n",
         "revision=65535\n", 0},
        {(291u << 16) | 150, 2, " (Fw v1.50 beta291 r2)", "version=0x1230096 (v1.5 beta35)\n",
         "revision=2\n", (291u << 16) | 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        m_Controller.reset();
        // Emptied for each case, so that InOrder cannot find its lines in the text of the case
        // before.
        std::ofstream("log.txt", std::ios::trunc).close();
        pademu::PadOptions options;
        options.info.version = c.version;
        options.info.revision = c.revision;
        options.info.sub_pid = 2;
        StartPad(options);
        StartController();

        const std::string title = LoadLangString(TXT_TITLE) + c.title;
        EXPECT_EQ(m_Ui.LastTitle(), title);
        EXPECT_TRUE(m_Controller->VersionShown());
        EXPECT_EQ(m_Controller->Pad().devVersion.load(), c.devVersion);
        // The record keeps the word as the pad sent it, even in the all-ones case where devVersion
        // becomes 0.
        EXPECT_EQ(m_Controller->Pad().Info.version, c.version);
        EXPECT_TRUE(
            InOrder(ReadFile("log.txt"), {"Get gamepad info ok!\n", "pid=0x1a30\n",
                                          "sub_pid=2 (B)\n", c.versionLine, c.revisionLine}));
        EXPECT_TRUE(InOrder(Traces(), {"info=", "g_Info=", "version 0x", "cur_devVersion 0x",
                                       "msg_version=" + title + "\n"}));
        EXPECT_EQ(m_Ui.ButtonEnabled(), true);
    }
}

// Compares the whole section as one string, so an added, missing or reordered field fails here,
// where the InOrder checks of the other test would let an extra line pass.
TEST_F(DeviceInfoTest, LogSectionHoldsEveryFieldInOrder) {
    // Opening for output empties the file, which puts the separator at offset 0 as the check below
    // needs.
    std::ofstream("log.txt").close();
    pademu::PadOptions options;
    options.info.sub_pid = 3;
    StartPad(options);
    StartController();
    const std::string log = ReadFile("log.txt");
    const std::string separator =
        "\n\n--------------------------------------------------------------------------\n";
    ASSERT_EQ(log.substr(0, separator.size()), separator);
    const std::string rest = log.substr(separator.size());
    // The date line, then the record.
    ASSERT_GE(rest.size(), 20u);
    // The date changes from run to run, so only its shape is checked: 19 characters with a dash
    // after the four-digit year, then a newline at index 19. The record therefore starts at offset
    // 20.
    EXPECT_EQ(rest[4], '-');
    EXPECT_EQ(rest[19], '\n');
    EXPECT_EQ(rest.substr(20),
              "Get gamepad info ok!\n"
              "pid=0x1a30\n"
              "sub_pid=3 (Unknown)\n"
              "version=0x96 (v1.5 beta0)\n"
              "revision=1\n"
              "uid=30313233 34353637 38393a3b\n"
              "boot_id=00000001 00000002 00000003\n"
              "bootIDAddr=0x1000000\n"
              "appIDAddr=0x1020000\n"
              "VerAddr=0x107fff0\n");
}

TEST_F(DeviceInfoTest, NoAnswerDisablesTheButtonAndSaysSo) {
    std::ofstream("log.txt").close();
    pademu::PadOptions options;
    options.faults.drop_answers.all = true;
    StartPad(options);
    StartController();
    EXPECT_EQ(m_Ui.ButtonEnabled(), false);
    const std::vector<ScriptedUi::Message> messages = m_Ui.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Get device info error");
    EXPECT_EQ(messages[0].caption, "");
    EXPECT_EQ(m_Controller->Pad().devVersion.load(), kVersionUnknown);
    EXPECT_FALSE(m_Controller->VersionShown());
    EXPECT_EQ(m_Ui.LastTitle(), LoadLangString(TXT_TITLE));
    const std::string log = ReadFile("log.txt");
    ASSERT_GE(log.size(), 22u);
    // The failure text is the very end of the log: 21 characters plus the newline before them make
    // 22, and no newline follows.
    EXPECT_EQ(log.substr(log.size() - 22), "\nGet device info error");
    // Five reads; every one that timed out re-sent the short query.
    ASSERT_TRUE(m_Pad->WaitForReportsReceived(6, std::chrono::seconds(10)));
    const std::vector<ReceivedRequest> queries = Requests();
    // One full request and five resends make six. The resends carry the command with both lengths
    // zero, which tells them from the first request with its 46 bytes.
    ASSERT_EQ(queries.size(), 6u);
    EXPECT_EQ(queries[0].len, 46u);
    for (std::size_t i = 1; i < queries.size(); ++i) {
        EXPECT_EQ(queries[i].cmd, 0xC0);
        EXPECT_EQ(queries[i].len, 0u);
        EXPECT_EQ(queries[i].total_len, 0u);
    }
    EXPECT_TRUE(InOrder(Traces(), {"recv() failed with error code 0x102\n"}));
}

// Each way the query can end without a record says why, with the pad's status
// where one came: the window shows it under the failure text and the command
// line prints it.
TEST_F(DeviceInfoTest, AQueryWithoutARecordSaysWhy) {
    struct Case {
        const char* name;
        void (*fault)(pademu::PadOptions&);
        OutcomeKind kind;
        const char* detail;
        // Empty when no answer came at all, which differs from an answer whose status was 0: the
        // second case below expects 0u, the other two std::nullopt.
        std::optional<std::uint32_t> status;
    };
    const Case cases[] = {
        {"no answer", [](pademu::PadOptions& o) { o.faults.drop_answers.all = true; },
         OutcomeKind::Failed, "information query: no answer in 5 reads", std::nullopt},
        {"an answer to another command",
         [](pademu::PadOptions& o) { o.faults.wrong_cmd_params.all = true; }, OutcomeKind::Failed,
         "information query: command 0xc0 got no answer in 5 reads; the pad answered status "
         "0x0000 for command 0xc1",
         0u},
        // The pad leaves right after the request: the resend cannot go out.
        {"pad gone", [](pademu::PadOptions& o) { o.faults.disconnect_after_reports = 1; },
         OutcomeKind::PadGone,
         "information query: command 0xc0 could not be written to the pad, which has gone",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Controller.reset();
        pademu::PadOptions options;
        // Applied to options made anew for this case, so faults do not add up from one case to the
        // next.
        c.fault(options);
        StartPad(options);
        StartController();
        const UpdateOutcome outcome = m_Controller->LastQueryOutcome();
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.step, OutcomeStep::Query);
        EXPECT_EQ(outcome.detail, c.detail);
        EXPECT_EQ(outcome.numbers.status, c.status);
        EXPECT_EQ(m_Ui.ButtonEnabled(), false);
    }
}

}  // namespace
