// The emulator against a bare socket peer: the worked request examples of the boot protocol,
// the example reports of the application protocol, and what each fault does.

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include "FirmwarePackage.h"
#include "PadEmulator.h"
#include "support/RawClient.h"

namespace pademu::testing {
namespace {

// Drives the emulator in this process over its socket and compares raw reports byte for byte. The
// helpers build requests and expected answers; the PadTest fixture starts a pad in a temporary
// directory, connects a client and pairs each request with the next report received. Where a
// request gets no answer, a test waits on the pad's counters before it checks the result. The
// fault tests set one misbehaviour each and look at the order, timing and first bytes of what
// comes back. The last two tests check a package against the pad's flash and walk the gadget's HID
// report descriptor.
std::string Hex(const std::optional<Bytes>& bytes) {
    return bytes ? HexBytes(*bytes) : std::string("<no report>");
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The worked requests, byte for byte as the tool writes them.
const Bytes kInfoQuery = Report({0x00, 0x05, 0xC0, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00, 0x2E,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
// All after the command is zero here, so total_len is 0 instead of 0x2E.
const Bytes kInfoQueryShort = Report({0x00, 0x05, 0xC0});
// Length 0, total 0x00018000, address 0x01020000, each low byte first: three regions of 0x8000, up
// to 0x01037FFF.
const Bytes kEraseExample = Report({0x00, 0x05, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01});
// Three data bytes of a total of 0x100, for address 0x0102002E.
const Bytes kWriteExample =
    Report({0x00, 0x05, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,
            0x01, 0x00, 0x00, 0x2E, 0x00, 0x02, 0x01, 0xAA, 0xBB, 0xCC});
const Bytes kReset = Report({0x00, 0x05, 0x07});

// A write that is complete in itself: length and total_len are both the size of the data. Only
// their low bytes are filled, which is enough for data that fits in the report after byte 18.
Bytes WriteRequest(std::uint8_t cmd, std::uint32_t address, const Bytes& data) {
    const auto length = static_cast<std::uint8_t>(data.size());
    Bytes report = Report({0x00, 0x05, cmd, 0x00, 0x00, 0x00, length, 0, 0, 0, length, 0, 0, 0});
    for (int i = 0; i < 4; ++i) report[14 + i] = static_cast<std::uint8_t>(address >> (8 * i));
    std::copy(data.begin(), data.end(), report.begin() + 18);
    return report;
}

// A boot response as it reaches the tool: report ID, 00, 05, the header, the data.
Bytes BootAnswer(std::uint8_t status, std::uint8_t cmd_params,
                 std::initializer_list<std::uint8_t> len_total_address = {}) {
    Bytes answer(65, 0);
    answer[2] = 0x05;
    answer[3] = status;
    answer[5] = cmd_params;
    std::copy(len_total_address.begin(), len_total_address.end(), answer.begin() + 7);
    return answer;
}

// Application-mode reports of a DeviceType 4 pad (65 bytes, report ID 0x00).
const Bytes kStartRequest = Report({0x00, 0x05, 0x00, 0x1A, 0x01, 0x00, 0x00});
const Bytes kPoll = Report({0x00, 0x05, 0x00, 0x1D, 0x01, 0x00, 0x00});
const Bytes kVersionQuery = Report({0x00, 0x05, 0x00, 0x16, 0x01, 0x00, 0x04});
const Bytes kFirmwareEnd = Report({0x00, 0x05, 0x00, 0x16, 0x01, 0x00, 0x02});
// Comes from the pad, not the tool: the tests expect it whenever the pad wants the next block.
const Bytes kSetFirmwareData = Report({0x00, 0x05, 0x00, 0x16, 0x01, 0x00, 0x14});

// The three lengths nest: 0x1C = 28 bytes of info, 0x1F = 28 + 3 with the bytes in front of them,
// 0x23 = 31 + 4. Of the 28 bytes only version, address and length are set; the other 16 stay zero.
Bytes FirmwareInfo(std::uint32_t version, std::uint32_t address, std::uint32_t length) {
    Bytes report = Report({0x00, 0x23, 0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00});
    for (int i = 0; i < 4; ++i) {
        report[9 + i] = static_cast<std::uint8_t>(version >> (8 * i));
        report[13 + i] = static_cast<std::uint8_t>(address >> (8 * i));
        report[17 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    return report;
}

// Same nesting as in FirmwareInfo, worked out from the data: a block of 32 gives 0x27, 0x23 and
// 0x20. The data starts at byte 9.
Bytes FirmwareData(const Bytes& data) {
    const auto d = static_cast<std::uint8_t>(data.size());
    Bytes report = Report({0x00, static_cast<std::uint8_t>(d + 7), 0x00, 0x16,
                           static_cast<std::uint8_t>(d + 3), 0x00, 0x00, d, 0x00});
    std::copy(data.begin(), data.end(), report.begin() + 9);
    return report;
}

// Steps of 7 modulo 256 repeat only after 256 bytes, so a block that is shifted, swapped or sent
// twice doesn't compare equal. Pattern(5, 200) is 200, 207, 214, 221, 228.
Bytes Pattern(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

class PadTest : public ::testing::Test {
protected:
    // Starts a pad with `options` and connects one client to it.
    void Serve(PadOptions options) {
        // A test may call Serve() again: the assignment destroys the previous pad before the new
        // one starts in the same directory. The options come by value, so the test can go on
        // changing its own.
        pad_ = std::make_unique<PadEmulator>(dir_.Path(), std::move(options));
        std::string error;
        ASSERT_TRUE(pad_->Start(&error)) << error;
        client_ = std::make_unique<RawClient>(pad_->SocketPath());
        ASSERT_TRUE(client_->Connected());
    }

    // Sends one request and returns the next report the pad sends.
    std::optional<Bytes> Exchange(const Bytes& request) {
        // EXPECT and not ASSERT: an ASSERT returns without a value, which doesn't compile in a
        // function that returns one.
        EXPECT_TRUE(client_->Send(request));
        return client_->Receive();
    }

    // The directory's order is unspecified, so the result is only good for comparing with one name
    // or none.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Declared first and so destroyed last: the client goes, then the pad, and the directory only
    // after both.
    TempDir dir_;
    std::unique_ptr<PadEmulator> pad_;
    std::unique_ptr<RawClient> client_;
};

TEST_F(PadTest, InfoQueryAnswersTheRecordInBothForms) {
    PadOptions options = PadOptions::ForRow(2);
    options.info.sub_pid = 2;
    options.info.version = 0x0004007B;
    options.info.uid = {1, 2, 3};
    options.info.boot_id = {0x11223344, 0, 0xFFFFFFFF};
    options.info.application_version_flash_address = 0x0107FFF0;
    options.info.revision = 5;
    Serve(options);
    EXPECT_EQ(Entries(), std::vector<std::string>{"6b3e-1a30.sock"});

    // 46 (0x2E) bytes, low byte first: 0x1A30, sub_pid, version, three uid words, three boot_id
    // words, two addresses that the row brings along (0x01000000 and 0x01020000), the version's
    // flash address and the revision.
    const Bytes record{0x30, 0x1A, 0x02, 0x00, 0x7B, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,
                       0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11,
                       0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01,
                       0x00, 0x00, 0x02, 0x01, 0xF0, 0xFF, 0x07, 0x01, 0x05, 0x00};
    // A head of 19 bytes and the 46 of the record fill the 65-byte report exactly.
    const Bytes full = Concat({{0x00, 0x00, 0x05, 0x00, 0x00, 0xC0, 0x00, 0x2E, 0x00, 0x00, 0x00,
                                0x2E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                               record});
    EXPECT_EQ(Hex(Exchange(kInfoQuery)), HexBytes(full));
    // The short re-send differs only in the echoed total_len; the record is the same.
    Bytes short_answer = full;
    short_answer[11] = 0x00;
    EXPECT_EQ(Hex(Exchange(kInfoQueryShort)), HexBytes(short_answer));
    EXPECT_TRUE(pad_->Faults().empty());
}

TEST_F(PadTest, EraseWriteAndFlashModel) {
    PadOptions options = PadOptions::ForRow(2);
    // Two busy answers per erase, so each erase below takes three identical requests.
    options.erase_busy_count = 2;
    Serve(options);

    // Busy twice for the same erase, then done; the answer echoes the request's fields.
    const Bytes busy =
        BootAnswer(0x10, 0x04, {0, 0, 0, 0, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01});
    // Differs from the busy answer in the status alone, 0x00 for 0x10. The list is len 0, total
    // 0x18000 and address 0x01020000.
    const Bytes done =
        BootAnswer(0x00, 0x04, {0, 0, 0, 0, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01});
    EXPECT_EQ(Hex(Exchange(kEraseExample)), HexBytes(busy));
    EXPECT_EQ(Hex(Exchange(kEraseExample)), HexBytes(busy));
    EXPECT_EQ(Hex(Exchange(kEraseExample)), HexBytes(done));

    // The answer's len is 0 although the request's was 3; total and address come back as sent.
    EXPECT_EQ(Hex(Exchange(kWriteExample)),
              HexBytes(BootAnswer(0x00, 0x03,
                                  {0x00, 0, 0, 0, 0x00, 0x01, 0, 0, 0x2E, 0x00, 0x02, 0x01})));
    // Reads one byte on either side too: both are still 0xFF, so the write touched its three bytes
    // only.
    EXPECT_EQ(pad_->ReadFlash(0x0102002D, 5), (Bytes{0xFF, 0xAA, 0xBB, 0xCC, 0xFF}));
    EXPECT_EQ(pad_->WrittenImage(Mcu::kMain), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(pad_->Counts().flash_overwrites, 0u);

    // Bit 31 selects the ATmcu: same low address, other flash.
    ASSERT_TRUE(Exchange(WriteRequest(0x02, 0x8102002E, {0x11, 0x22})));
    EXPECT_EQ(pad_->ReadFlash(0x8102002E, 2), (Bytes{0x11, 0x22}));
    EXPECT_EQ(pad_->ReadFlash(0x0102002E, 2), (Bytes{0xAA, 0xBB}));

    // Writing the same bytes again without an erase is a recorded fault (the write happens).
    ASSERT_TRUE(Exchange(WriteRequest(0x03, 0x0102002F, {0x55})));
    // Counts this write alone: the earlier ones, on either MCU, went to flash never written
    // before.
    EXPECT_EQ(pad_->Counts().flash_overwrites, 1u);
    EXPECT_EQ(pad_->ReadFlash(0x0102002F, 1), Bytes{0x55});
    ASSERT_EQ(pad_->Faults().size(), 1u);

    // The erase covers its whole 0x8000 regions, nothing beyond and not the other MCU.
    ASSERT_TRUE(Exchange(WriteRequest(0x03, 0x01038000, {0x77})));
    ASSERT_TRUE(Exchange(kEraseExample));  // busy count restarts for a new erase
    ASSERT_TRUE(Exchange(kEraseExample));
    EXPECT_EQ(Hex(Exchange(kEraseExample)), HexBytes(done));
    EXPECT_EQ(pad_->ReadFlash(0x0102002E, 2), (Bytes{0xFF, 0xFF}));
    // 0x01020000 + 0x18000 = 0x01038000, the first byte after the erased range.
    EXPECT_EQ(pad_->ReadFlash(0x01038000, 1), Bytes{0x77});
    EXPECT_EQ(pad_->ReadFlash(0x8102002E, 2), (Bytes{0x11, 0x22}));
    ASSERT_TRUE(Exchange(kWriteExample));
    // Still 1: after the erase the same write is no overwrite.
    EXPECT_EQ(pad_->Counts().flash_overwrites, 1u);
}

TEST_F(PadTest, MalformedBootRequestsAreFaultsAndOversizedWritesGoUnanswered) {
    Serve(PadOptions::ForRow(2));
    Bytes too_long = WriteRequest(0x03, 0x01020000, Pattern(46, 1));
    // Claims one byte more than the 46 of data, while total_len still says 46.
    too_long[6] = 47;
    ASSERT_TRUE(client_->Send(too_long));
    Bytes unrounded_erase = kEraseExample;
    unrounded_erase[10] = 0x01;  // total_len 0x10001: the tool forgot to round up
    unrounded_erase[11] = 0x00;
    // Answered all the same: the next report is the erase's, not the write's.
    EXPECT_EQ(Hex(Exchange(unrounded_erase)),
              HexBytes(BootAnswer(0x00, 0x04,
                                  {0, 0, 0, 0, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01})));
    Bytes wrong_id = kInfoQuery;
    wrong_id[0] = 0x81;
    ASSERT_TRUE(client_->Send(wrong_id));
    // Only 20 of the 65 bytes, a report cut short.
    ASSERT_TRUE(client_->Send(Bytes(kInfoQuery.begin(), kInfoQuery.begin() + 20)));
    // The answer read here may be the one to the query with the wrong ID: wait
    // until the pad has taken the last request too before counting.
    EXPECT_TRUE(Exchange(kInfoQuery));
    EXPECT_TRUE(pad_->WaitFor([&] { return pad_->Counts().answers_produced >= 3u; },
                              std::chrono::seconds(10)));
    // The four are the write with length 47, the unrounded erase, the query with the wrong ID and
    // the cut query.
    EXPECT_EQ(pad_->Counts().protocol_faults, 4u);
    // One for the erase and two for the full-length queries; the long write and the cut query got
    // none.
    EXPECT_EQ(pad_->Counts().answers_produced, 3u);
}

TEST_F(PadTest, ResetLeavesAndComesBackWithTheVersionWritten) {
    PadOptions options = PadOptions::ForRow(2);
    options.name = "left";
    options.come_back_after_reset = true;
    options.come_back_delay = 50ms;
    // Row 0 is another device type, so the pad returns under another product ID and with other
    // framing.
    options.come_back_row = 0;
    Serve(options);
    const std::uint32_t version_address = options.info.application_version_flash_address;
    ASSERT_TRUE(Exchange(WriteRequest(0x02, version_address, {0x96, 0x00, 0x02, 0x00})));
    EXPECT_EQ(pad_->VersionWord(), 0x00020096u);

    EXPECT_EQ(Hex(Exchange(kReset)), HexBytes(BootAnswer(0x00, 0x07)));
    // Waiting for the close first makes sure that the next wait sees the pad's return and not its
    // presence before the reset.
    EXPECT_TRUE(client_->WaitClosed());
    ASSERT_TRUE(pad_->WaitUntilPresent(kPatience));
    // The name given in the options stays; the product ID in front of it is now row 0's.
    EXPECT_EQ(Entries(), std::vector<std::string>{"6b3e-1a01-left.sock"});
    EXPECT_EQ(pad_->Counts().departures, 1u);

    // DeviceType 1 now: 64-byte reports with report ID 0x81.
    RawClient again(pad_->SocketPath());
    ASSERT_TRUE(again.Send(Report({0x81, 0x05, 0x00, 0x16, 0x01, 0x00, 0x04}, 64)));
    // The last four bytes are 0x00020096, written to the flash in boot mode: the pad kept it over
    // the reset and reports it as its application version.
    EXPECT_EQ(
        Hex(again.Receive()),
        HexBytes(Report(
            {0x81, 0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0x96, 0x00, 0x02, 0x00}, 64)));
    pad_->Stop();
    EXPECT_TRUE(Entries().empty());
}

TEST_F(PadTest, ApplicationFirmwareLeadsATransfer) {
    PadOptions options = PadOptions::ForRow(3);
    options.application_version = 0x000300C8;
    Serve(options);
    EXPECT_EQ(Hex(Exchange(kVersionQuery)),
              HexBytes(Report(
                  {0x00, 0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0xC8, 0x00, 0x03, 0x00})));
    // Command 0x1A is answered with 0x19.
    EXPECT_EQ(Hex(Exchange(kStartRequest)), HexBytes(Report({0x00, 0x05, 0x00, 0x19, 0x01})));

    // desLen 40: two 32-byte blocks (the second runs past the image), then the end command.
    const Bytes payload = Pattern(64, 3);
    EXPECT_EQ(Hex(Exchange(FirmwareInfo(0x96, 0x01020000, 40))), HexBytes(kSetFirmwareData));
    ASSERT_TRUE(client_->Send(kPoll));  // a poll asks nothing again
    // The poll before got no answer, so the report read here belongs to the block. If the pad had
    // asked again on the poll, the requests counted below would be one too many.
    EXPECT_EQ(Hex(Exchange(FirmwareData(Bytes(payload.begin(), payload.begin() + 32)))),
              HexBytes(kSetFirmwareData));
    EXPECT_EQ(Hex(Exchange(FirmwareData(Bytes(payload.begin() + 32, payload.end())))),
              HexBytes(kSetFirmwareData));
    ASSERT_TRUE(client_->Send(kFirmwareEnd));
    // The end command gets no answer, so the pad's own state is what tells that it has been taken.
    ASSERT_TRUE(pad_->WaitFor([&] { return pad_->Transfer().ended; }, kPatience));

    const AppTransfer transfer = pad_->Transfer();
    ASSERT_TRUE(transfer.info);
    EXPECT_EQ(transfer.info->des_len, 40u);
    // All 64 bytes received are kept, also the 24 past desLen 40.
    EXPECT_EQ(transfer.image, payload);
    const PadCounts counts = pad_->Counts();
    EXPECT_EQ(counts.polls, 1u);
    // One request after the firmware info and one after each of the two blocks.
    EXPECT_EQ(counts.data_requests_sent, 3u);
    EXPECT_TRUE(pad_->Faults().empty()) << pad_->TranscriptText();
}

TEST_F(PadTest, ModeSwitchAndUnansweredVersionQueryAreCounted) {
    PadOptions options = PadOptions::ForRow(1);
    options.answer_version_query = false;
    Serve(options);
    ASSERT_TRUE(client_->Send(Report({0x00, 0x05, 0x00, 0x50, 0x01})));
    ASSERT_TRUE(client_->Send(kVersionQuery));
    ASSERT_TRUE(client_->Send(kPoll));
    // None of the three is answered, so there is no report to wait for; without this the counts
    // could be read too early.
    ASSERT_TRUE(pad_->WaitForReportsReceived(3, kPatience));
    const PadCounts counts = pad_->Counts();
    EXPECT_EQ(counts.mode_switch_requests, 1u);
    EXPECT_EQ(counts.version_queries, 1u);
    EXPECT_EQ(counts.polls, 1u);
    EXPECT_EQ(counts.answers_produced, 0u);
}

TEST_F(PadTest, UnsupportedPadAnswersNothing) {
    // Not taken from ForRow(): the IDs are set by hand to a pair the tool doesn't support.
    PadOptions options;
    options.vendor_id = 0x1234;
    options.product_id = 0xABCD;
    Serve(options);
    EXPECT_EQ(Entries(), std::vector<std::string>{"1234-abcd.sock"});
    ASSERT_TRUE(client_->Send(kInfoQuery));
    ASSERT_TRUE(client_->Send(kVersionQuery));
    ASSERT_TRUE(pad_->WaitForReportsReceived(2, kPatience));
    EXPECT_EQ(pad_->Counts().answers_produced, 0u);
}

TEST_F(PadTest, EveryConnectionGetsEveryReportAndAFullOneNeverBlocks) {
    Serve(PadOptions::ForRow(2));
    RawClient silent(pad_->SocketPath());  // never reads, like the tool's write handle
    ASSERT_TRUE(silent.Connected());
    // Both must be connected before the first answer, so that the silent one is sent every report
    // from the start.
    ASSERT_TRUE(pad_->WaitFor([&] { return pad_->Counts().connections_accepted == 2; }, kPatience));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(Exchange(kInfoQuery)) << "answer " << i;
    // The losses are the silent client's: the other one has received all 300 answers.
    EXPECT_GT(pad_->Counts().reports_lost, 0u);
    // What reached the silent client before its socket was full can still be read.
    EXPECT_TRUE(silent.Receive());
}

// Each fault, seen from the socket.
class FaultTest : public PadTest {};

TEST_F(FaultTest, AnswerDelayHoldsEveryAnswer) {
    PadOptions options = PadOptions::ForRow(2);
    options.faults.answer_delay = 150ms;
    Serve(options);
    // Taken before the send, so the measured time can only be longer than the delay; there is no
    // upper bound that a slow machine could miss.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(Exchange(kInfoQuery));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
}

TEST_F(FaultTest, DroppedAnswerIsNeverSent) {
    PadOptions options = PadOptions::ForRow(2);
    // Answers are counted from 1, here and in the other faults that take numbers.
    options.faults.drop_answers.numbers = {1};
    Serve(options);
    ASSERT_TRUE(client_->Send(kInfoQuery));
    // 17 characters are the first six bytes: report ID, 00, 05, the status in two bytes and
    // cmd_params. The 03 shows that the write's answer came first and the query's never did.
    EXPECT_EQ(Hex(Exchange(kWriteExample)).substr(0, 17), "00 00 05 00 00 03");
    EXPECT_EQ(pad_->Counts().answers_dropped, 1u);
}

TEST_F(FaultTest, WrongCmdParamsFlipsBitZeroOfTheChosenAnswers) {
    PadOptions options = PadOptions::ForRow(2);
    options.faults.wrong_cmd_params.numbers = {1};
    Serve(options);
    // 0x03 with bit 0 flipped is 0x02; the second answer isn't chosen and keeps its 0x03.
    EXPECT_EQ(Hex(Exchange(kWriteExample)).substr(0, 17), "00 00 05 00 00 02");
    EXPECT_EQ(Hex(Exchange(kWriteExample)).substr(0, 17), "00 00 05 00 00 03");
}

TEST_F(FaultTest, LateAnswerIsOvertakenByTheAnswersToLaterRequests) {
    PadOptions options = PadOptions::ForRow(2);
    options.faults.late_answers.numbers = {1};
    options.faults.late_answer_delay = 300ms;
    Serve(options);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client_->Send(kInfoQuery));
    // The query's answer is being held, so the write's overtakes it.
    EXPECT_EQ(Hex(Exchange(kWriteExample)).substr(0, 17), "00 00 05 00 00 03");
    EXPECT_EQ(Hex(client_->Receive()).substr(0, 17), "00 00 05 00 00 c0");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);

    // By count: in front of the second answer produced after it.
    options.faults.late_answer_behind = 2;
    Serve(options);
    ASSERT_TRUE(client_->Send(kInfoQuery));
    EXPECT_EQ(Hex(Exchange(kWriteExample)).substr(0, 17), "00 00 05 00 00 03");
    // The second write produces the second answer after the held one, which therefore goes out in
    // front of it; the write's own answer is read next.
    EXPECT_EQ(Hex(Exchange(kWriteExample)).substr(0, 17), "00 00 05 00 00 c0");
    EXPECT_EQ(Hex(client_->Receive()).substr(0, 17), "00 00 05 00 00 03");
}

TEST_F(FaultTest, RepeatedAnswerGoesOutAgainInFrontOfTheNextOrAfterItsDelay) {
    PadOptions options = PadOptions::ForRow(2);
    options.faults.repeated_answers.numbers = {1};
    Serve(options);
    EXPECT_EQ(Hex(Exchange(kInfoQuery)).substr(0, 17), "00 00 05 00 00 c0");
    // The write's answer pushes the copy out ahead of itself, so both are read after one request.
    EXPECT_EQ(Hex(Exchange(kWriteExample)).substr(0, 17), "00 00 05 00 00 c0") << "the copy";
    EXPECT_EQ(Hex(client_->Receive()).substr(0, 17), "00 00 05 00 00 03");
    EXPECT_EQ(pad_->Counts().answers_repeated, 1u);

    options.faults.repeat_answer_delay = 100ms;
    Serve(options);
    EXPECT_EQ(Hex(Exchange(kInfoQuery)).substr(0, 17), "00 00 05 00 00 c0");
    // With a delay set, the copy comes by itself, without another request.
    EXPECT_EQ(Hex(client_->Receive()).substr(0, 17), "00 00 05 00 00 c0") << "the copy";
}

TEST_F(FaultTest, RefusedWriteAnswersItsStatusAndWritesNothing) {
    PadOptions options = PadOptions::ForRow(2);
    options.faults.refused_writes.numbers = {2};
    options.faults.refuse_status = 0x0021;
    Serve(options);
    const Bytes first = WriteRequest(0x03, 0x01020000, {0x11, 0x22});
    // Command 0x02 here and 0x03 above: both kinds count as writes, so this one is number 2.
    const Bytes second = WriteRequest(0x02, 0x01020010, {0x33, 0x44});
    EXPECT_EQ(Hex(Exchange(first)).substr(0, 17), "00 00 05 00 00 03");
    // The status 0x0021 goes low byte first, as 21 00.
    EXPECT_EQ(Hex(Exchange(second)).substr(0, 17), "00 00 05 21 00 02");
    EXPECT_EQ(pad_->ReadFlash(0x01020000, 2), (Bytes{0x11, 0x22}));
    EXPECT_EQ(pad_->ReadFlash(0x01020010, 2), (Bytes{0xFF, 0xFF}));
    // The same request again is write number 3 and goes through.
    EXPECT_EQ(Hex(Exchange(second)).substr(0, 17), "00 00 05 00 00 02") << "only write 2";
    EXPECT_EQ(pad_->ReadFlash(0x01020010, 2), (Bytes{0x33, 0x44}));
    EXPECT_EQ(pad_->Counts().writes_refused, 1u);
}

TEST_F(FaultTest, RefusedEraseAnswersItsStatusAndErasesNothing) {
    PadOptions options = PadOptions::ForRow(2);
    options.faults.refused_erases.numbers = {2};
    options.faults.refuse_status = 0x0021;
    Serve(options);
    const Bytes write = WriteRequest(0x03, 0x01020000, {0x11, 0x22});
    EXPECT_EQ(Hex(Exchange(kEraseExample)).substr(0, 17), "00 00 05 00 00 04");
    EXPECT_EQ(Hex(Exchange(write)).substr(0, 17), "00 00 05 00 00 03");
    EXPECT_EQ(Hex(Exchange(kEraseExample)).substr(0, 17), "00 00 05 21 00 04");
    // The refused erase covers this address, yet the bytes written before it remain.
    EXPECT_EQ(pad_->ReadFlash(0x01020000, 2), (Bytes{0x11, 0x22}));
    EXPECT_EQ(Hex(Exchange(kEraseExample)).substr(0, 17), "00 00 05 00 00 04") << "only erase 2";
    EXPECT_EQ(pad_->ReadFlash(0x01020000, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(pad_->Counts().erases_refused, 1u);
}

// Set in a signal handler and read by the test, hence volatile and sig_atomic_t.
volatile std::sig_atomic_t g_Interrupted = 0;

// The other end is this very process: its handler notes the signal, which has
// come by the time the held answer does. This thread, which waits for the
// answer, leaves the signal to the others.
TEST_F(FaultTest, InterruptSignalsTheOtherEndBeforeItsAnswer) {
    struct sigaction noted {};
    noted.sa_handler = [](int) { g_Interrupted = 1; };
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &noted, &old), 0);
    g_Interrupted = 0;
    PadOptions options = PadOptions::ForRow(2);
    // The second report sets off the signal, so the first exchange must leave the flag at 0.
    options.faults.interrupt_after_reports = 2;
    options.faults.interrupt_signal = SIGUSR1;
    options.faults.interrupt_hold = 150ms;
    Serve(options);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Done after Serve() on purpose: a new thread inherits the signal mask of its creator, and if
    // the pad's threads had it blocked too, none would be left to take the signal.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    ASSERT_TRUE(Exchange(kInfoQuery));
    EXPECT_EQ(g_Interrupted, 0);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(Hex(Exchange(kWriteExample)).substr(0, 17), "00 00 05 00 00 03");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
    EXPECT_EQ(g_Interrupted, 1);
    ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    ::sigaction(SIGUSR1, &old, nullptr);
    // The message, and with it front(), is evaluated only on failure, when the list isn't empty.
    EXPECT_TRUE(pad_->Faults().empty()) << pad_->Faults().front();
}

TEST_F(FaultTest, EraseBusyForever) {
    PadOptions options = PadOptions::ForRow(2);
    options.faults.erase_busy_forever = true;
    Serve(options);
    // Five busy answers to the same erase, with no final one as erase_busy_count would give.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Hex(Exchange(kEraseExample)).substr(0, 17), "00 00 05 10 00 04");
}

TEST_F(FaultTest, GarbageBeforeEachAnswerIsNoBootResponseNorFrame) {
    PadOptions options = PadOptions::ForRow(2);
    options.faults.garbage_before_answer = 2;
    Serve(options);
    ASSERT_TRUE(client_->Send(kInfoQuery));
    for (int i = 0; i < 2; ++i) {
        const auto garbage = client_->Receive();
        ASSERT_TRUE(garbage);
        EXPECT_EQ(garbage->size(), 65u);
        // A boot answer has 00 05 in these two bytes, so EE EE can't be taken for one.
        EXPECT_EQ((*garbage)[1], 0xEE);
        EXPECT_EQ((*garbage)[2], 0xEE);
    }
    EXPECT_EQ(Hex(client_->Receive()).substr(0, 17), "00 00 05 00 00 c0");
}

TEST_F(FaultTest, DisconnectAfterReportsVanishesWithoutAnswering) {
    PadOptions options = PadOptions::ForRow(2);
    options.faults.disconnect_after_reports = 2;
    Serve(options);
    ASSERT_TRUE(Exchange(kInfoQuery));
    ASSERT_TRUE(client_->Send(kInfoQuery));
    EXPECT_TRUE(client_->WaitClosed());
    EXPECT_TRUE(Entries().empty());
    // Only the first query was answered; the second is the report that made the pad leave.
    EXPECT_EQ(pad_->Counts().answers_produced, 1u);
}

TEST_F(FaultTest, FailureCommandAfterBlocks) {
    PadOptions options = PadOptions::ForRow(0);
    options.faults.failure_after_blocks = 1;
    options.faults.failure_command = 21;
    Serve(options);
    // The builders make 65-byte reports with ID 0x00, while row 0 uses 64 bytes with ID 0x81. The
    // byte cut off is unused padding.
    const auto frame = [](Bytes report) {
        report[0] = 0x81;
        report.resize(64);
        return report;
    };
    // 20 characters are seven bytes, so the last one shown is the command: 0x14 asks for a block.
    EXPECT_EQ(Hex(Exchange(frame(FirmwareInfo(1, 0x01020000, 64)))).substr(0, 20),
              "81 05 00 16 01 00 14");
    // 64 bytes were announced and 32 sent, so another 0x14 would be due; the fault sends 21 (0x15)
    // instead.
    EXPECT_EQ(Hex(Exchange(frame(FirmwareData(Pattern(32, 0))))).substr(0, 20),
              "81 05 00 16 01 00 15");
    EXPECT_TRUE(pad_->Transfer().failed);
}

TEST(FirmwarePackageTest, VerifiesFlashAgainstThePackage) {
    const Bytes main_payload = Pattern(50, 9);
    const Bytes atmcu_payload = Pattern(5, 200);
    // Builds the 28 bytes in front of each image: version, address and length, low byte first, and
    // at byte 12 the value that selects the target, 0 for the main MCU and 1 for the ATmcu.
    const auto header = [](std::uint32_t version, std::uint32_t address, std::size_t length,
                           std::uint16_t pid) {
        Bytes bytes(28, 0);
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<std::uint8_t>(version >> (8 * i));
            bytes[4 + i] = static_cast<std::uint8_t>(address >> (8 * i));
            bytes[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        }
        bytes[12] = static_cast<std::uint8_t>(pid);
        return bytes;
    };
    // An all-zero header closes the package; it doesn't count as a third image.
    const Bytes file = Concat({header(0x96, 0x01020000, 50, 0), main_payload,
                               header(0x12, 0x00004000, 5, 1), atmcu_payload, Bytes(28, 0)});
    std::vector<PackageImage> images;
    std::string error;
    ASSERT_TRUE(ParsePackage(file, images, error)) << error;
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].target, ImageTarget::kAtmcu);
    // 77 bytes are one short of the first image's end at 28 + 50 = 78.
    EXPECT_FALSE(ParsePackage(Bytes(file.begin(), file.begin() + 77), images, error));
    EXPECT_EQ(error, "image 1 at 0x0: desLen 0x32 runs 0x1 bytes past the end of the file");
    // Parsed again, so that the images compared below are the whole package's, whatever the failed
    // parse left.
    ASSERT_TRUE(ParsePackage(file, images, error));

    TempDir dir;
    PadOptions options = PadOptions::ForRow(2);
    PadEmulator pad(dir.Path(), options);
    ASSERT_TRUE(pad.Start());
    RawClient client(pad.SocketPath());
    const auto write = [&](std::uint32_t address, const Bytes& data) {
        ASSERT_TRUE(client.Send(WriteRequest(0x03, address, data)));
        ASSERT_TRUE(client.Receive());
    };
    write(0x01020000, Bytes(main_payload.begin(), main_payload.begin() + 46));
    write(0x0102002E, Bytes(main_payload.begin() + 46, main_payload.end()));
    // The package has 0x00004000; bit 31 is added to reach the ATmcu's flash.
    write(0x80004000, atmcu_payload);
    // All image bytes are in place by now, but the version word was never written and reads as
    // erased flash.
    EXPECT_EQ(VerifyPackage(pad, true, images).text,
              "mismatch: image 1 (main MCU): version word 0xffffffff, package 0x96");
    write(options.info.application_version_flash_address, {0x96, 0, 0, 0});
    const Verdict verdict = VerifyPackage(pad, true, images);
    EXPECT_TRUE(verdict.match) << verdict.text;
    // Overwrites offset 2 of the ATmcu image, where the pattern has 200 + 2 * 7 = 214 = 0xd6.
    write(0x80004002, {0x00});
    EXPECT_EQ(VerifyPackage(pad, true, images).text,
              "mismatch: image 2 (ATmcu) at 0x80004000: first difference at offset 0x2: pad "
              "0x00, package 0xd6");
}

// A gadget pad's descriptor decides how the kernel frames every report: the
// report ID byte and the counts must add up to the framing the tool writes.
TEST(GadgetDescriptorTest, FramesEachDeviceTypeAsTheToolDoes) {
    for (const int type : {1, 2, 3, 4}) {
        SCOPED_TRACE(type);
        const std::vector<std::uint8_t> descriptor = GadgetReportDescriptor(type);
        // Stays -1 if the descriptor has no Report ID item, which means unnumbered reports.
        int report_id = -1;
        unsigned size_bits = 0;
        std::vector<unsigned> counts;
        std::vector<std::uint8_t> mains;  // Input 0x80, Output 0x90
        unsigned count = 0;
        for (std::size_t i = 0; i < descriptor.size();) {
            const std::uint8_t prefix = descriptor[i];
            // In a HID short item the low two bits of the prefix give the data length and the
            // upper six its kind.
            const std::size_t length = prefix & 0x03u;
            ASSERT_LE(i + 1 + length, descriptor.size()) << "item cut at " << i;
            unsigned value = 0;
            for (std::size_t b = 0; b < length; ++b) value |= descriptor[i + 1 + b] << (8 * b);
            // 0x84 is Report ID, 0x74 Report Size, 0x94 Report Count, 0x80 Input and 0x90 Output.
            switch (prefix & 0xFCu) {
                case 0x84:
                    report_id = static_cast<int>(value);
                    break;
                case 0x74:
                    size_bits = value;
                    break;
                case 0x94:
                    count = value;
                    break;
                case 0x80:
                case 0x90:
                    mains.push_back(prefix & 0xFCu);
                    // A count holds for the main items after it, so the one in force is noted at
                    // each Input and Output.
                    counts.push_back(count);
                    break;
                default:
                    break;
            }
            i += 1 + length;
        }
        EXPECT_EQ(mains, (std::vector<std::uint8_t>{0x80, 0x90}));
        EXPECT_EQ(size_bits, 8u);
        const bool numbered = type == 1;
        EXPECT_EQ(report_id, numbered ? 0x81 : -1);
        // On the wire the report ID counts in the report; the tool's unnumbered
        // framing has a 0x00 in front that never reaches the wire.
        const std::size_t wire = ReportLengthOf(type) - (numbered ? 0 : 1);
        // For type 1, 63 data bytes and the ID make 64; for type 4, 65 less the leading 0x00
        // leaves 64 data bytes.
        for (const unsigned each : counts) EXPECT_EQ(each + (numbered ? 1u : 0u), wire);
        EXPECT_EQ(descriptor.back(), 0xC0) << "the collection is closed";
    }
}

}  // namespace
}  // namespace pademu::testing
