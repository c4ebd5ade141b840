#pragma once

// What the pad has seen and done, as tests read it.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pademu {

// Report bytes after the report-ID byte, zero-padded to the longest framing.
using Payload = std::array<std::uint8_t, 64>;

struct PadCounts {
    unsigned reports_received = 0;
    unsigned answers_produced = 0;  // the numbering that AnswerSet faults refer to
    unsigned answers_sent = 0;
    unsigned answers_dropped = 0;
    unsigned answers_repeated = 0;  // copies sent of repeated_answers
    unsigned garbage_sent = 0;
    unsigned reports_lost = 0;  // a connection's queue was full
    unsigned connections_accepted = 0;
    unsigned appearances = 0;  // times the socket file was put in place
    unsigned departures = 0;   // times the socket file was removed while serving

    // Boot mode.
    std::map<std::uint16_t, unsigned> boot_commands;  // by request cmd
    unsigned erase_busy_answers = 0;
    unsigned resets = 0;
    unsigned flash_overwrites = 0;  // write requests that touched bytes not erased since written
    unsigned writes_received = 0;   // BOOT_CMD_WRITE_BLOCK and BOOT_CMD_WRITE_IMAGE requests
    unsigned writes_refused = 0;
    unsigned erases_received = 0;  // BOOT_CMD_ERASE requests, re-sends included
    unsigned erases_refused = 0;

    // Application mode.
    unsigned start_requests = 0;
    unsigned polls = 0;
    unsigned mode_switch_requests = 0;
    unsigned version_queries = 0;
    unsigned data_requests_sent = 0;  // SET_FIRMWARE_DATA frames produced
    unsigned failures_sent = 0;

    // Requests that broke the protocol; the messages are in PadEmulator::Faults().
    unsigned protocol_faults = 0;
};

struct FirmwareInfo {
    std::uint32_t version = 0;
    std::uint32_t des_address = 0;
    std::uint32_t des_len = 0;
};

// The application-mode transfer as the pad received it.
struct AppTransfer {
    std::optional<FirmwareInfo> info;
    std::vector<std::uint8_t> image;  // data blocks back to back, extra trailing bytes included
    unsigned blocks = 0;
    bool ended = false;   // APP_CMD_FIRMWARE_END arrived after desLen bytes
    bool failed = false;  // the pad sent APP_CMD_UPDATE_FAILED
};

// What one request makes the pad do.
struct Reaction {
    struct Answer {
        Payload payload{};
        bool boot_response = false;  // cmd_params faults apply only to these
    };
    std::vector<Answer> answers;
    // Whole reports sent as they are, after the answers (a replay's recorded ones).
    std::vector<std::vector<std::uint8_t>> reports;
    std::vector<std::string> faults;
    // What the pad understood, for the transcript.
    std::vector<std::string> notes;
    bool leave = false;  // after the answers: reset, as a real pad re-enumerates
    // How much later than usual the answers leave (PadFaults::interrupt_hold).
    std::chrono::milliseconds hold{0};
    // At once, before the answers go out: the tool's next write fails as it
    // would on a pad that is gone, however soon after the answers it comes.
    bool stop_reading = false;
    // The answers wait until the tool's writes find no room, and the pad reads nothing from
    // now until a while after they went (PadFaults::jam_before_block).
    bool jam = false;
    // After leaving, come back under these vendor and product IDs.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> come_back_as;
};

}  // namespace pademu
