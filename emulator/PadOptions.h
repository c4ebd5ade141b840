#pragma once

// What one emulated pad is: its USB identity, the bootloader's information record, the
// application firmware's version, and the faults it is told to commit.

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pademu {

struct Recording;

struct SupportedRow {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    int device_type;
};

// The tool's supported-device table, row by row.
inline constexpr std::array<SupportedRow, 4> kSupportedRows{{
    {0x6B3E, 0x1A01, 1},
    {0x6B3E, 0x1A02, 2},
    {0x6B3E, 0x1A30, 3},
    {0x4F7D, 0x1A30, 4},
}};

// DeviceType of a vendor:product pair, 0 for a pair the tool does not support.
int DeviceTypeOf(std::uint16_t vendor_id, std::uint16_t product_id);

// Report length on the wire, report-ID byte included: 64 for DeviceType 1, 65 otherwise.
std::size_t ReportLengthOf(int device_type);

// The HID report descriptor a USB gadget pad of this DeviceType presents: vendor-defined,
// one 64-byte report each way on the wire, numbered with report ID 0x81 for DeviceType 1.
std::vector<std::uint8_t> GadgetReportDescriptor(int device_type);

// GAMEAPD_INFO_T as the bootloader answers it, 46 bytes little-endian.
struct InfoRecord {
    static constexpr std::size_t kSize = 46;

    std::uint16_t pid = 0x1A30;
    std::uint8_t sub_pid = 1;
    std::uint8_t unused = 0;
    std::uint32_t version = 150;
    std::array<std::uint32_t, 3> uid{0x30313233, 0x34353637, 0x38393A3B};
    std::array<std::uint32_t, 3> boot_id{0x00000001, 0x00000002, 0x00000003};
    std::uint32_t boot_id_flash_address = 0x01000000;
    std::uint32_t application_id_flash_address = 0x01020000;
    // Far enough into the main application area that no image of a realistic size overlaps it.
    std::uint32_t application_version_flash_address = 0x0107FFF0;
    std::uint16_t revision = 1;

    std::array<std::uint8_t, kSize> Encode() const;
};

// Which answers a fault applies to, numbered from 1 in the order the pad produces them.
struct AnswerSet {
    bool all = false;
    std::set<unsigned> numbers;

    bool Contains(unsigned number) const { return all || numbers.contains(number); }
    bool Empty() const { return !all && numbers.empty(); }
};

struct PadFaults {
    // Every answer (and every garbage report before it) leaves this long after its request.
    std::chrono::milliseconds answer_delay{0};
    // Answers that are lost: the pad does what their request asks, but never sends them.
    AnswerSet drop_answers;
    // BOOT_CMD_ERASE answers busy for ever.
    bool erase_busy_forever = false;
    // Application mode: the pad asks for the block after the last one, as it does before the
    // end command, and vanishes right after, so the end command finds nobody.
    bool vanish_before_end = false;
    // Application mode: the pad answers a start request with this many SET_FIRMWARE_DATA
    // requests before the start answer, as a pad still inside an earlier, interrupted transfer
    // asks again.
    unsigned data_requests_before_start_answer = 0;
    // Application mode: after this many data blocks the pad sends the start answer again before
    // it asks for the next block, as a pad that repeats a late frame; 0 = never. It stays in its
    // transfer: a description that comes before the end is a fault, not a new start.
    unsigned repeat_start_answer_after_blocks = 0;
    // With repeat_start_answer_after_blocks: 0 = the start answer comes once, followed by the
    // request for the next block; K > 0 = the pad asks for no more blocks and repeats the start
    // answer after every K polls in a row, for ever, as a pad stuck on a frame.
    unsigned repeat_start_answer_every_polls = 0;
    // Application mode: the pad asks for data block N (numbered from 1) only once the tool's
    // writes to it find no room (it stops reading until then, Unix sockets only), and reads again
    // jam_for later: the tool's write of that block fails after its send time-out, while later
    // writes go through. 0 = never.
    unsigned jam_before_block = 0;
    std::chrono::milliseconds jam_for{2500};
    // TCP only: right after receiving this many reports the pad sends a length prefix no report
    // has, so the tool's stream loses its framing and every later read of it fails, while the
    // pad goes on reading. 0 = never.
    unsigned break_stream_after_reports = 0;
    // Boot answers that carry the answered command with bit 0 flipped in cmd_params.
    AnswerSet wrong_cmd_params;
    // Reports that are neither boot responses nor application frames, sent before every answer.
    unsigned garbage_before_answer = 0;
    // The pad vanishes (connections closed, socket file removed) right after receiving this
    // many reports, without answering the last one; 0 = never.
    unsigned disconnect_after_reports = 0;
    // Application mode: after this many data blocks the pad answers APP_CMD_UPDATE_FAILED
    // (failure_command, 21 or 24) instead of asking for the next block; 0 blocks = as the answer
    // to APP_CMD_FIRMWARE_INFO.
    std::optional<unsigned> failure_after_blocks;
    std::uint8_t failure_command = 24;
    // Answers that leave late_answer_delay after their request instead of answer_delay, and
    // overtake nothing: answers to later requests go out before them. The default lies after
    // the tool's longest poll for one write (100 polls of a 5 ms pause and a 10 ms read, 1.5 s),
    // so the tool has given up on them and may have sent the next request.
    AnswerSet late_answers;
    std::chrono::milliseconds late_answer_delay{2000};
    // With N > 0, a late answer goes out instead right in front of the N-th answer the pad
    // produces after it: after the tool's bound whatever its pace, since the tool sends no
    // further request before it has given up on this one.
    unsigned late_answer_behind = 0;
    // Boot mode: write requests (BOOT_CMD_WRITE_BLOCK and BOOT_CMD_WRITE_IMAGE together,
    // numbered from 1 in the order the pad receives them) that the pad refuses: it writes
    // nothing and answers refuse_status for the command.
    AnswerSet refused_writes;
    // Boot mode: erase requests (numbered from 1 in the order the pad receives them, re-sends
    // included) that the pad refuses: it erases nothing and answers refuse_status for the
    // command.
    AnswerSet refused_erases;
    std::uint16_t refuse_status = 0x0001;
    // Boot mode: BOOT_CMD_RESET is refused, answered refuse_status, and the pad stays in its
    // bootloader.
    bool refuse_reset = false;
    // Application mode: APP_CMD_FIRMWARE_END is answered with APP_CMD_UPDATE_FAILED
    // (failure_command), and the pad keeps the firmware and version it had.
    bool fail_end = false;
    // Answers the pad sends twice. The copy goes out right in front of the pad's next answer,
    // as a pad that sends its last answer again before the next one; with repeat_answer_delay,
    // that long after the original instead.
    AnswerSet repeated_answers;
    std::optional<std::chrono::milliseconds> repeat_answer_delay;
    // The pad is gone (socket file removed, connections closed) right after accepting this many
    // connections, and back unchanged vanish_for later; 0 = never. Set to the number of opens
    // the tool's detection makes (one per supported row up to the pad's own), a tool that found
    // the pad cannot open its channel right after; fewer can hide the pad from the detection
    // itself, depending on how soon the pad accepts.
    unsigned vanish_after_connections = 0;
    std::chrono::milliseconds vanish_for{200};
    // The pad stops reading its connections right after receiving (and answering) this many
    // reports, while it stays present and keeps them open, as a pad whose firmware hangs: what
    // the tool writes queues up until its writes find no room. 0 = never.
    unsigned stop_reading_after_reports = 0;
    // Cuts the file at shrink_path to shrink_to bytes when the pad receives its
    // shrink_at_report-th report, before it reacts: a package replaced or cut while the tool
    // reads it. With replace_with set, the file is rewritten with those bytes instead (another
    // package put in its place). 0 = never.
    unsigned shrink_at_report = 0;
    std::string shrink_path;
    std::uint64_t shrink_to = 0;
    std::optional<std::vector<std::uint8_t>> replace_with;
    // Right after receiving this many reports, before it reacts to the last one, the pad
    // interrupts the tool as a user's Ctrl-C at that moment would: it sends interrupt_signal to
    // the process at the other end of that report's connection (Unix sockets only), or, when
    // set, calls interrupt_tool instead (a pad served inside the tool's own process; called on
    // the pad's thread with its state locked, so it must not call the pad's accessors). Its
    // answers to that report leave interrupt_hold later than they would, so that the tool has
    // taken the signal before it reads them. 0 = never.
    unsigned interrupt_after_reports = 0;
    int interrupt_signal = SIGINT;
    std::chrono::milliseconds interrupt_hold{200};
    std::function<void()> interrupt_tool;
};

struct PadOptions {
    std::uint16_t vendor_id = 0x6B3E;
    std::uint16_t product_id = 0x1A30;
    // Tells pads with the same IDs apart in the socket's file name; empty = none.
    std::string name;
    // Serve loopback TCP (a VVVV-PPPP[-NAME].tcp file holding the port, length-prefixed
    // reports) instead of a Unix sequenced-packet socket, for tools built for Windows.
    bool tcp = false;
    // Present the pad as a USB device instead (Linux): a configfs gadget with one HID
    // function on the first free USB device controller, read and written through its
    // /dev/hidgN; the directory is not used. Needs root, configfs and libcomposite.
    bool usb_gadget = false;

    InfoRecord info;
    // The word the main flash holds at the record's version address when the pad starts, as on
    // a pad updated before; none = erased. An update that writes no main-MCU image leaves it.
    std::optional<std::uint32_t> flash_version_word;
    // BOOT_CMD_ERASE requests answered busy for one erase before it is done.
    unsigned erase_busy_count = 0;

    std::uint32_t application_version = 150;
    bool answer_version_query = true;
    // Application mode: the tool polls after every read that brought nothing. With N > 0 the pad
    // repeats its last SET_FIRMWARE_DATA request after N polls in a row without an answer; with 0
    // it never repeats one, so a lost request stalls the transfer until the tool gives up.
    unsigned resend_request_after_polls = 0;
    // Application mode: after APP_CMD_FIRMWARE_END the pad stays where it is and answers this
    // many version queries with its old version before the new one, as a pad that takes its
    // time to restart into the firmware it received.
    unsigned old_version_answers_after_end = 0;

    bool come_back_after_reset = false;
    std::chrono::milliseconds come_back_delay{500};
    int come_back_row = 0;

    PadFaults faults;

    // Play this recording back instead of being a bootloader or a firmware; the
    // identity above should be that of its first report.
    std::shared_ptr<const Recording> replay;

    // Options of a pad with the IDs of a supported-device row (0..3).
    static PadOptions ForRow(int row);
    void SetRow(int row);
    int DeviceType() const { return DeviceTypeOf(vendor_id, product_id); }
};

// File name of the socket: VVVV-PPPP[-NAME].sock in lower-case hex (.tcp with `tcp`).
std::string SocketFileName(std::uint16_t vendor_id, std::uint16_t product_id,
                           const std::string& name, bool tcp = false);

}  // namespace pademu
