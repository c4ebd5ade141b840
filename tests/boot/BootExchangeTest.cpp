// The bootloader's command exchange and flash commands, against the pad emulator.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>

#include "boot/BootCommands.h"
#include "boot/BootPacket.h"
#include "support/BootPadFixture.h"

namespace {

std::vector<std::uint8_t> Report(std::initializer_list<std::uint8_t> head) {
    std::vector<std::uint8_t> bytes(head);
    bytes.resize(65, 0);
    return bytes;
}

class BootExchangeTest : public BootPadTest {
protected:
    CHid& Hid() { return m_Context->Hid; }
    PadContext& Pad() { return *m_Context; }
    unsigned TraceCount(const std::string& needle) const {
        const std::string text = Traces();
        unsigned count = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + needle.size()))
            ++count;
        return count;
    }
};

TEST_F(BootExchangeTest, WorkedRequestExamplesReachThePadByteForByte) {
    StartPad();
    StartController();
    const std::vector<ReceivedRequest> query = Requests();
    ASSERT_FALSE(query.empty());
    EXPECT_EQ(Hex(query.front().bytes),
              Hex(Report({0x00, 0x05, 0xC0, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00, 0x2E, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00})));

    // The commands on a channel of their own, as a running update sends them.
    m_Controller.reset();
    OpenChannelOnly(10);
    Pad().UpdateIdle = UpdateRun::Running;
    ASSERT_TRUE(BootEraseFlash(Pad().Boot, Pad().UpdateIdle, 0x01020000, 0x10001));
    const std::array<std::uint8_t, 3> data{0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data(), 0x01020000 + 0x2E, 3,
                               0x100, true));

    const std::vector<ReceivedRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Hex(requests[1].bytes),
              Hex(Report({0x00, 0x05, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,
                          0x01, 0x00, 0x00, 0x00, 0x02, 0x01})));
    EXPECT_EQ(Hex(requests[2].bytes),
              Hex(Report({0x00, 0x05, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,
                          0x01, 0x00, 0x00, 0x2E, 0x00, 0x02, 0x01, 0xAA, 0xBB, 0xCC})));
    EXPECT_EQ(Hex(m_Pad->ReadFlash(0x0102002E, 3)), "AA BB CC ");
    EXPECT_TRUE(m_Pad->Faults().empty()) << m_Pad->Faults().front();
}

TEST_F(BootExchangeTest, RequestsCutDataAt46AndKeepTheHeaderLenWithoutData) {
    StartPad();
    OpenChannelOnly();
    const std::vector<std::uint8_t> data = Payload(60, 1);
    SendBootPacket(Hid(), data.data(), 60, 0x01020000, 60, BOOT_CMD_WRITE_IMAGE, 0);
    SendBootPacket(Hid(), nullptr, 46, 0, 46, BOOT_CMD_GET_INFO, 0);
    ASSERT_TRUE(m_Pad->WaitForReportsReceived(2, std::chrono::seconds(10)));
    const std::vector<ReceivedRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].len, 46u);
    EXPECT_EQ(Hex(requests[0].data), Hex({data.begin(), data.begin() + 46}));
    EXPECT_EQ(requests[0].bytes[64], 0x00) << "the last payload byte stays 0";
    EXPECT_EQ(requests[1].len, 46u);
    EXPECT_EQ(Hex({requests[1].bytes.begin() + 18, requests[1].bytes.end()}),
              Hex(std::vector<std::uint8_t>(47, 0)));
}

// The answer rule on buffers as ReadReport leaves them in the receive buffer.
TEST(BootAnswerRule, TakesAnAnswerOnlyByMarkStatusAndCommand) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 6> head;  // buffer bytes 0-5: 00 05, status, cmd_params
        std::uint16_t sent;
        BootAnswer expected;
    };
    const Case cases[] = {
        {"done", {0x00, 0x05, 0x00, 0x00, 0x03, 0x00}, 0x03, BootAnswer::Answered},
        {"busy", {0x00, 0x05, 0x10, 0x00, 0x04, 0x00}, 0x04, BootAnswer::Busy},
        {"late answer to another command",
         {0x00, 0x05, 0x00, 0x00, 0x02, 0x00},
         0x03,
         BootAnswer::Mismatch},
        {"busy with another command",
         {0x00, 0x05, 0x10, 0x00, 0x03, 0x00},
         0x04,
         BootAnswer::Mismatch},
        {"unknown status", {0x00, 0x05, 0x01, 0x00, 0x03, 0x00}, 0x03, BootAnswer::Mismatch},
        {"status with a high byte",
         {0x00, 0x05, 0x00, 0x01, 0x03, 0x00},
         0x03,
         BootAnswer::Mismatch},
        {"code with a high byte", {0x00, 0x05, 0x00, 0x00, 0xC0, 0x01}, 0xC0, BootAnswer::Mismatch},
        {"mark first, as in a request",
         {0x05, 0x00, 0x00, 0x00, 0x03, 0x00},
         0x03,
         BootAnswer::NotBootResponse},
        {"no leading 00", {0x01, 0x05, 0x00, 0x00, 0x03, 0x00}, 0x03, BootAnswer::NotBootResponse},
        {"other mark", {0x00, 0x06, 0x00, 0x00, 0x03, 0x00}, 0x03, BootAnswer::NotBootResponse},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 64> buffer{};
        std::copy(c.head.begin(), c.head.end(), buffer.begin());
        EXPECT_EQ(ClassifyBootResponse(buffer, c.sent), c.expected) << c.name;
    }
    EXPECT_EQ(ClassifyBootResponse(std::span<const std::uint8_t>(), 0x03),
              BootAnswer::NotBootResponse);
}

TEST_F(BootExchangeTest, WriteTracesALateAnswerToAnotherCommandAndKeepsPolling) {
    pademu::PadOptions options;
    options.faults.wrong_cmd_params.all = true;  // 0x03 answered as 0x02
    StartPad(options);
    OpenChannelOnly();
    const std::array<std::uint8_t, 2> data{1, 2};
    const Result write =
        BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data(), 0x01020000, 2, 2, true);
    EXPECT_EQ(write.Reason(),
              "write 0x01020000+0x2: command 0x03 got no answer in 100 reads; the pad answered "
              "status 0x0000 for command 0x02")
        << "a status 0 that is not this command's reads as no success";
    EXPECT_EQ(RequestsWith(BOOT_CMD_WRITE_IMAGE).size(), 1u) << "a write is never re-sent";
    EXPECT_TRUE(
        InOrder(Traces(), {"-------------------------------------------header_ptr cmd 0x0 "
                           "cmd_params 0x2 ----------------------------------- error\r\n",
                           "cmd:0 0 cmd_params:2 3\n", "00 05 00 00 02 00 ",
                           "-------------------------------------------BootWriteFlash 0x1020000 "
                           "len 0x2 ----------------------------------- error\r\n"}));
}

TEST_F(BootExchangeTest, ARefusedWriteEndsAtOnceAndWritesNothing) {
    pademu::PadOptions options;
    options.faults.refused_writes.numbers = {1};
    StartPad(options);
    OpenChannelOnly();
    const std::array<std::uint8_t, 2> data{1, 2};
    const Result write =
        BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data(), 0x01020000, 2, 2, true);
    EXPECT_EQ(write.Reason(),
              "write 0x01020000+0x2: command 0x03 refused: the pad answered status 0x0001 for "
              "command 0x03");
    EXPECT_EQ(write.PadStatus(), 1u);
    EXPECT_EQ(Hex(m_Pad->ReadFlash(0x01020000, 2)), "FF FF ");
    EXPECT_TRUE(
        BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data(), 0x01020000, 2, 2, true));
    EXPECT_EQ(Hex(m_Pad->ReadFlash(0x01020000, 2)), "01 02 ");
}

// What the update decides on: whether the pad said no, stayed silent or went.
TEST_F(BootExchangeTest, AFailedWriteSaysWhetherThePadRefusedStayedSilentOrWent) {
    struct Case {
        const char* name;
        void (*fault)(pademu::PadOptions&);
        ResultKind kind;
    };
    const Case cases[] = {
        {"refused", [](pademu::PadOptions& o) { o.faults.refused_writes.numbers = {1}; },
         ResultKind::Refused},
        {"answered for another command",
         [](pademu::PadOptions& o) { o.faults.wrong_cmd_params.all = true; }, ResultKind::TimedOut},
        {"unplugged once it has the request",
         [](pademu::PadOptions& o) { o.faults.disconnect_after_reports = 1; }, ResultKind::PadGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pademu::PadOptions options;
        c.fault(options);
        StartPad(options);
        OpenChannelOnly();
        const std::array<std::uint8_t, 2> data{1, 2};
        const Result write =
            BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data(), 0x01020000, 2, 2, true);
        EXPECT_EQ(write.Kind(), c.kind) << write.Reason();
    }
}

// An erase that was sent again owes an answer for each request. Another erase
// is sent once they have come, or once a whole poll has passed without them:
// an answer that slow is lost, and the erase it answered was done.
TEST_F(BootExchangeTest, AnEraseSentAgainHasEachAnswerAccountedBeforeTheNextErase) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "the first answer lost" : "the first answer late");
        pademu::PadOptions options;
        if (lost) {
            options.faults.drop_answers.numbers = {1};
        } else {
            options.faults.late_answers.numbers = {1};
            options.faults.late_answer_delay = std::chrono::milliseconds(300);
        }
        StartPad(options);
        OpenChannelOnly();
        Pad().UpdateIdle = UpdateRun::Running;
        ASSERT_TRUE(BootEraseFlash(Pad().Boot, Pad().UpdateIdle, 0x01020000, 0x8000));
        ASSERT_EQ(RequestsWith(BOOT_CMD_ERASE).size(), 2u) << "sent again after a silent cycle";
        const Result next = BootEraseFlash(Pad().Boot, Pad().UpdateIdle, 0x01030000, 0x8000);
        EXPECT_TRUE(next) << next.Reason();
        EXPECT_EQ(RequestsWith(BOOT_CMD_ERASE).size(), 3u);
        EXPECT_EQ(Pad().Boot.LostAnswers(), lost ? 1u : 0u);
        EXPECT_FALSE(Pad().Boot.Broken());
    }
}

// A write whose answer did not come is sent again, and the next write waits a
// whole poll for the answer still owed. One that has not come by then is
// counted lost and the next write goes out; should it come after all, it
// passes for that write's answer, whose own then has no request left to owe
// it: from there the exchange fails.
TEST_F(BootExchangeTest, AnAnswerStillOwedIsCountedLostAndOneThatComesAfterAllBreaksTheExchange) {
    for (const bool comesAfterAll : {false, true}) {
        SCOPED_TRACE(comesAfterAll ? "the first answer comes after the next write's request"
                                   : "the first answer lost");
        pademu::PadOptions options;
        if (comesAfterAll) {
            options.faults.late_answers.numbers = {1};
            options.faults.late_answer_behind = 2;  // in front of the second write's answer
        } else {
            options.faults.drop_answers.numbers = {1};
        }
        StartPad(options);
        OpenChannelOnly(2);
        const std::vector<std::uint8_t> data = Payload(6, 1);
        const auto write = [&](std::uint32_t offset) {
            return BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data() + offset,
                                  0x01020000 + offset, 2, 6, true);
        };
        EXPECT_FALSE(write(0)) << "no answer in its poll";
        ASSERT_TRUE(write(0)) << "sent again and answered";
        const Result second = write(2);
        ASSERT_TRUE(second) << second.Reason();
        EXPECT_EQ(Pad().Boot.LostAnswers(), 1u);
        EXPECT_EQ(Hex(m_Pad->ReadFlash(0x01020000, 4)), Hex({data.begin(), data.begin() + 4}));
        // Whatever the pad still sends is there before the third write goes out.
        ASSERT_TRUE(m_Pad->WaitFor(
            [&] { return m_Pad->Counts().answers_sent >= (comesAfterAll ? 3u : 2u); },
            std::chrono::seconds(10)));
        const Result third = write(4);
        EXPECT_EQ(third.Ok(), !comesAfterAll) << third.Reason();
        EXPECT_EQ(Pad().Boot.Broken(), comesAfterAll);
        if (comesAfterAll) {
            EXPECT_EQ(third.Reason(),
                      "write 0x01020004+0x2: command 0x03: the pad answered status 0x0000 for "
                      "command 0x03, which no request was owed: it answers more often than it is "
                      "asked, so an answer taken for done may have been another's");
            EXPECT_EQ(RequestsWith(BOOT_CMD_WRITE_IMAGE).size(), 3u) << "the third never sent";
        }
    }
}

TEST_F(BootExchangeTest, ReportsWithoutTheBootStartNeverAnswerAWrite) {
    pademu::PadOptions options;
    options.faults.garbage_before_answer = 1;
    options.faults.drop_answers.numbers = {1};
    StartPad(options);
    OpenChannelOnly();
    const std::array<std::uint8_t, 2> data{1, 2};
    EXPECT_FALSE(
        BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data(), 0x01020000, 2, 2, true));
    EXPECT_TRUE(InOrder(Traces(), {"EE EE "}));
    EXPECT_EQ(TraceCount("header_ptr"), 0u) << "not a boot response: dumped, not traced";
    // With the answer behind the noise, the write goes through.
    EXPECT_TRUE(
        BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data(), 0x01020000, 2, 2, true));
}

TEST_F(BootExchangeTest, WriteTakesAnAnswerThatComesLateInItsPoll) {
    pademu::PadOptions options;
    // 100 polls of at least 10 ms each span a second: the answer lands well
    // inside them, after most of the cycles have run empty.
    options.faults.answer_delay = std::chrono::milliseconds(600);
    StartPad(options);
    OpenChannelOnly();
    const std::array<std::uint8_t, 2> data{1, 2};
    EXPECT_TRUE(
        BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data(), 0x01020000, 2, 2, true));
    EXPECT_EQ(RequestsWith(BOOT_CMD_WRITE_IMAGE).size(), 1u);
}

// No sequence number tells answers apart, so one that comes after its write
// gave up would pass for the next write's answer: a write the pad never
// confirmed counted as done.
TEST_F(BootExchangeTest, AnAnswerThatCameAfterItsPollWindowIsNotTakenForTheNextWrite) {
    pademu::PadOptions options;
    options.faults.late_answers.numbers = {1};
    options.faults.late_answer_delay = std::chrono::milliseconds(1500);
    options.faults.drop_answers.numbers = {2};
    StartPad(options);
    OpenChannelOnly(2);  // 100 polls of about 2 ms: the window closes long before the answer
    const std::array<std::uint8_t, 2> data{1, 2};
    EXPECT_FALSE(
        BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data(), 0x01020000, 2, 2, true));
    ASSERT_TRUE(m_Pad->WaitFor([this] { return m_Pad->Counts().answers_sent >= 1; },
                               std::chrono::seconds(10)));
    EXPECT_FALSE(
        BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data(), 0x01020002, 2, 2, true))
        << "the first write's answer was taken for the second";
    EXPECT_TRUE(InOrder(Traces(), {"dropped, it came before its request:"}));
}

TEST_F(BootExchangeTest, McuAddressBitReachesWritesAndTheirErrorLines) {
    pademu::PadOptions options;
    options.faults.drop_answers.numbers = {2};
    StartPad(options);
    OpenChannelOnly();
    Pad().McuAddressBit = kAtMcuAddressBit;
    ASSERT_TRUE(BootSetVersion(Pad().Boot, Pad().McuAddressBit, 0x10, 0x00030201));
    EXPECT_FALSE(
        BootWriteFlash(Pad().Boot, Pad().McuAddressBit, Payload(4, 0).data(), 0x20, 4, 8, true));
    const std::vector<ReceivedRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].cmd, BOOT_CMD_WRITE_BLOCK);
    EXPECT_EQ(requests[0].address, 0x80000010u);
    EXPECT_EQ(requests[0].len, 4u);
    EXPECT_EQ(requests[0].total_len, 4u);
    EXPECT_EQ(Hex(requests[0].data), "01 02 03 00 ");
    EXPECT_EQ(requests[1].address, 0x80000020u);
    EXPECT_TRUE(InOrder(Traces(), {"BootWriteFlash 0x80000020 len 0x4 "}));
    EXPECT_EQ(Hex(m_Pad->ReadFlash(0x80000010, 4)), "01 02 03 00 ");
}

// An erase waits through busy answers without end, restarts its count on each,
// and gives up after ten cycles in a row that brought neither answer nor busy.
TEST_F(BootExchangeTest, EraseWaitsOnBusyAndGivesUpAfterTenSilentCycles) {
    struct Case {
        const char* name;
        unsigned busyCount;
        std::set<unsigned> dropped;  // answers of this erase, from 1
        bool allDropped;
        bool expected;
        std::size_t requests;
    };
    // Requests 1 to 18 are answered busy; of those only answer 10 comes through.
    std::set<unsigned> aroundTheBusy;
    for (unsigned i = 1; i <= 18; ++i)
        if (i != 10) aroundTheBusy.insert(i);
    std::set<unsigned> allButTheBusy = aroundTheBusy;
    for (unsigned i = 19; i <= 40; ++i) allButTheBusy.insert(i);
    const Case cases[] = {
        {"answered at once", 0, {}, false, true, 1},
        {"busy fifteen times", 15, {}, false, true, 16},
        {"never answered", 0, {}, true, false, 11},
        {"nine silent, busy, eight silent, done", 18, aroundTheBusy, false, true, 19},
        {"busy in cycle 10 lets nine further cycles run", 18, allButTheBusy, false, false, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Controller.reset();
        pademu::PadOptions options;
        options.erase_busy_count = c.busyCount;
        options.faults.drop_answers.numbers = c.dropped;
        options.faults.drop_answers.all = c.allDropped;
        StartPad(options);
        // Each answer waits a whole pause before its read: a short read time-out
        // keeps twenty cycles inside the erase's busy bound, scaled as the pauses.
        OpenChannelOnly(2);
        Pad().UpdateIdle = UpdateRun::Running;
        EXPECT_EQ(BootEraseFlash(Pad().Boot, Pad().UpdateIdle, 0x01020000, 0).Ok(), c.expected);
        const std::vector<ReceivedRequest> erases = RequestsWith(BOOT_CMD_ERASE);
        EXPECT_EQ(erases.size(), c.requests);
        for (const ReceivedRequest& erase : erases) EXPECT_EQ(erase.total_len, 0u);
    }
    EXPECT_TRUE(InOrder(Traces(), {"BOOT is busy!\n", "count=1\n"}));
}

// The pad said no to the erase: waiting on would only send it again, so the
// erase ends at once, with the pad's status, and the region keeps its bytes.
TEST_F(BootExchangeTest, ARefusedEraseEndsAtOnceWithItsStatus) {
    pademu::PadOptions options;
    options.faults.refused_erases.numbers = {1};
    options.faults.refuse_status = 0x0002;
    StartPad(options);
    OpenChannelOnly();
    Pad().UpdateIdle = UpdateRun::Running;
    const std::array<std::uint8_t, 2> data{1, 2};
    ASSERT_TRUE(
        BootWriteFlash(Pad().Boot, Pad().McuAddressBit, data.data(), 0x01020000, 2, 2, true));
    const Result erase = BootEraseFlash(Pad().Boot, Pad().UpdateIdle, 0x01020000, 2);
    EXPECT_EQ(erase.Kind(), ResultKind::Refused) << erase.Reason();
    EXPECT_EQ(erase.Reason(),
              "erase 0x01020000+0x8000: command 0x04 refused: the pad answered status 0x0002 for "
              "command 0x04");
    EXPECT_EQ(erase.PadStatus(), 2u);
    EXPECT_EQ(RequestsWith(BOOT_CMD_ERASE).size(), 1u) << "not sent again";
    EXPECT_EQ(Hex(m_Pad->ReadFlash(0x01020000, 2)), "01 02 ");
}

// A stop ends an erase's busy wait at its next look, not at the wait's own
// bound. The pad asks for the stop as the erase is first sent again; the
// pauses run at a fifth here, so that a look comes every 200 ms while the
// bound (12 s) lies far beyond: a wait that heeds the stop only at its bound
// sends the erase some sixty times.
TEST_F(BootExchangeTest, AStopEndsTheEraseBusyWaitBeforeItsBound) {
    SetPauseScale(0.2);
    std::atomic<UpdateRun> run{UpdateRun::Running};
    pademu::PadOptions options;
    options.faults.erase_busy_forever = true;
    options.faults.interrupt_after_reports = 2;
    options.faults.interrupt_tool = [&run] { run = UpdateRun::Idle; };
    StartPad(options);
    OpenChannelOnly();
    const Result erase = BootEraseFlash(Pad().Boot, run, 0x01020000, 0x8000);
    EXPECT_EQ(erase.Kind(), ResultKind::Stopped) << erase.Reason();
    EXPECT_EQ(erase.Reason(), "erase 0x01020000+0x8000: stopped");
    EXPECT_LE(RequestsWith(BOOT_CMD_ERASE).size(), 4u) << "the wait went on after the stop";
}

TEST_F(BootExchangeTest, EraseRoundsItsLengthUpToWholeRegions) {
    StartPad();
    OpenChannelOnly();
    Pad().UpdateIdle = UpdateRun::Running;
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0}, {1, 0x8000}, {0x8000, 0x8000}, {0x8001, 0x10000}, {0x10001, 0x18000}};
    for (const auto& [length, region] : cases)
        ASSERT_TRUE(BootEraseFlash(Pad().Boot, Pad().UpdateIdle, 0, length));
    const std::vector<ReceivedRequest> erases = RequestsWith(BOOT_CMD_ERASE);
    ASSERT_EQ(erases.size(), std::size(cases));
    for (std::size_t i = 0; i < erases.size(); ++i)
        EXPECT_EQ(erases[i].total_len, cases[i].second) << "length " << cases[i].first;
}

TEST_F(BootExchangeTest, ResetTakesOneReadAndOnlyItsOwnAnswer) {
    pademu::PadOptions options;
    options.faults.wrong_cmd_params.numbers = {1};
    StartPad(options);
    OpenChannelOnly();
    EXPECT_FALSE(BootResetGamepad(Pad().Boot));
    EXPECT_TRUE(InOrder(Traces(), {"header_ptr cmd 0x0 cmd_params 0x6 "}));
    const std::vector<ReceivedRequest> resets = RequestsWith(BOOT_CMD_RESET);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(Hex(resets[0].bytes), Hex(Report({0x00, 0x05, 0x07})));
}

}  // namespace
