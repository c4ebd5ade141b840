// korvex-pad-emulator: one scriptable pad on the tool's emulator interface.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FirmwarePackage.h"
#include "PadEmulator.h"
#include "Replay.h"

namespace {

using namespace pademu;

// main prints this for --help and nothing parses it: an option works because SetSwitch or one of
// the Parse functions below names it. The defaults quoted are plain text too, while those in force
// come from PadOptions and PadFaults, so a changed default has to be changed in both places.
const char kUsage[] = R"(Usage: korvex-pad-emulator [OPTION]...
Serves one emulated pad as a socket VVVV-PPPP[-NAME].sock in a directory, for the tool to find
through KORVEX_HID_EMULATOR_DIR. Numbers take decimal or 0x-prefixed hex.

Identity
  --dir DIR                directory of the socket (default: $KORVEX_HID_EMULATOR_DIR)
  --row N                  supported-device row: 0 = 6b3e:1a01 (DeviceType 1), 1 = 6b3e:1a02 (2),
                           2 = 6b3e:1a30 (3, bootloader; the default), 3 = 4f7d:1a30 (4)
  --vid ID --pid ID        any vendor and product ID; an unsupported pair answers nothing
  --name NAME              tells pads with the same IDs apart in the file name
  --tcp                    serve loopback TCP instead: VVVV-PPPP[-NAME].tcp holds the port,
                           each report goes as a 2-byte little-endian length and its bytes
                           (the interface the tool's Windows build uses)
  --usb-gadget             Linux, as root, in place of --dir: present the pad as a USB device
                           through configfs (libcomposite, the HID function) on the first free
                           USB device controller, with a vendor-defined report descriptor of
                           the row's framing; a reset is an unbind and a bind with the new IDs
                           on the same controller, a disconnect an unbind

Bootloader (DeviceType 3): the GAMEAPD_INFO_T it answers, and the erase
  --info-pid N             pid (default 0x1a30)
  --info-sub-pid N         sub_pid (default 1)
  --info-version N         version word (default 150; 0xffffffff = none)
  --info-revision N        revision (default 1; 0xffff = none)
  --info-uid A,B,C         the three uid words
  --info-boot-id A,B,C     the three boot_id words
  --info-boot-id-address N         boot_id_flash_address (default 0x01000000)
  --info-app-id-address N          application_id_flash_address (default 0x01020000)
  --info-version-address N         application_version_flash_address (default 0x0107fff0)
  --erase-busy N           answer each erase busy N times before it is done (default 0)
  --come-back-after-reset MS       after BOOT_CMD_RESET, come back MS later as an application
                           pad whose version is the word written at the version address
  --come-back-row N        row of the pad that comes back (default 0)
  --flash-version-word N   the main flash holds N at the version address when the pad starts,
                           as on a pad updated before (default: erased)

Application firmware (DeviceType 1, 2, 4)
  --version N              version word answered to APP_CMD_VERSION (default 150)
  --no-version-answer      never answer the version query
  --resend-after-polls N   repeat an unanswered SET_FIRMWARE_DATA after N polls in a row
                           (default 0: never, so a lost request stalls the transfer)
  --old-version-after-end N        after APP_CMD_FIRMWARE_END, answer N version queries with
                           the old version before the one received (default 0)

Replay
  --replay FILE            play back a recording of the tool's channel (korvex-update-cli --record,
                           KORVEX_HID_RECORD): appear with the ids of its first report, answer each
                           report the tool writes with the reports read after it in the recording,
                           and come back under new ids where the recording does; ends once every
                           answered request was answered (status 0) or at the first request that
                           differs from the recording, naming it and its byte (status 5). A
                           recording of several interfaces (flash --all) is played by one pad
                           each, named NAME1, NAME2... in the order they were first written to

Faults
  --answer-delay MS        wait MS before every answer
  --drop-answer K[,K...]|all       lose these answers (numbered from 1): do what their
                           request asks, a write or an erase included, and never send them
  --wrong-cmd-params K[,K...]|all  boot answers with bit 0 of cmd_params flipped
  --late-answer K[,K...]|all       send these answers late (see --late-answer-delay); answers
                           to later requests overtake them
  --late-answer-delay MS   how long after its request a late answer leaves (default 2000: after
                           the tool has given up on one write)
  --late-answer-behind N   send each late answer instead right in front of the N-th answer
                           produced after it (the tool has given up on it by then)
  --repeat-answer K[,K...]|all     send these answers twice: the copy right in front of the
                           pad's next answer (see --repeat-answer-delay)
  --repeat-answer-delay MS send each copy MS after its original instead
  --refuse-write K[,K...]|all      bootloader: refuse these write requests (0x02 and 0x03
                           together, numbered from 1): write nothing, answer --refuse-status
  --refuse-erase K[,K...]|all      bootloader: refuse these erase requests (numbered from 1,
                           re-sends included): erase nothing, answer --refuse-status
  --refuse-status N        the status of a refused write, erase or reset (default 0x0001)
  --refuse-reset           bootloader: refuse BOOT_CMD_RESET, answering --refuse-status, and stay
  --erase-busy-forever     answer every erase busy
  --vanish-before-end      application mode: vanish right after asking for the block after
                           the last, so the end command finds nobody
  --garbage N              send N reports that are no boot response nor frame before each answer
  --disconnect-after N     vanish right after receiving the N-th report, without answering it
  --stop-reading-after N   stop reading the connections right after answering the N-th report,
                           staying present: what the tool writes queues up until its writes wait
  --fail-after-blocks N    answer the N-th data block with APP_CMD_UPDATE_FAILED
                           (0 = answer APP_CMD_FIRMWARE_INFO with it)
  --failure-command C      the failure command, 21 or 24 (default 24)
  --fail-end               application mode: answer APP_CMD_FIRMWARE_END with the failure command
                           and keep the old firmware and version
  --ask-before-start-answer N      application mode: answer the start request with N
                           SET_FIRMWARE_DATA requests before the start answer, as a pad still
                           inside an earlier, interrupted transfer
  --repeat-start-answer-after N    application mode: after the N-th data block send the start
                           answer again before asking for the next block; the pad keeps its
                           transfer (a description before its end is a fault, not a new start)
  --repeat-start-answer-every K    with --repeat-start-answer-after: ask for no more blocks and
                           repeat the start answer after every K polls in a row, for ever
  --jam-before-block N     application mode: ask for data block N only once the tool's writes
                           find no room (stop reading until then; Unix sockets only), and read
                           again --jam-for MS later: the tool's write of block N fails
  --jam-for MS             see --jam-before-block (default 2500)
  --break-stream-after N   TCP only: right after the N-th report send a length prefix no report
                           has, so that every later read of the tool's stream fails
  --interrupt-after N      Unix sockets only: right after receiving the N-th report, before
                           answering it, send a signal to the process at the other end of its
                           connection, as a user's Ctrl-C at that moment, and hold its answers
                           back --interrupt-hold MS so that the tool has taken the signal first
  --interrupt-signal SIG   the signal's number (default 2, SIGINT)
  --interrupt-hold MS      see --interrupt-after (default 200)

Outputs, written when the program ends
  --transcript FILE        every report both ways with a time stamp; - for stderr
  --dump-main FILE         main-MCU bytes written by BOOT_CMD_WRITE_IMAGE, lowest to highest
                           address written (unwritten gaps read 0xff)
  --dump-atmcu FILE        the same for the ATmcu (address bit 31)
  --dump-image FILE        the application image received in data blocks
  --dump-flash FILE        every 32 KiB erase region that holds a written byte, one a line: its
                           address in hex (bit 31 for the ATmcu), a space, its bytes in hex
  --verify-package FILE    compare the flash (bootloader) or the received application image with
                           the package and print one verdict line on stdout; the exit status is
                           0 only on a match

Ending (SIGINT and SIGTERM also end it cleanly; the socket file, or the whole gadget, is always
removed)
  --exit-after-reset       end once the pad has answered BOOT_CMD_RESET and left
  --exit-after-end         end once APP_CMD_FIRMWARE_END has arrived
  --timeout SEC            end after SEC seconds; exit status 3 if an --exit-after condition was
                           not met by then
  --help                   this text
)";

// Base 0 lets strtoull take the prefix into account: 0x1a is 26, and a leading zero means octal,
// so 010 is 8. `value` is written even when the text is refused, so a caller must look at the
// result before using it.
bool ParseNumber(const char* text, unsigned long long max, unsigned long long& value) {
    // strtoull sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    // Four refusals besides the range: overflow, no digits at all, something left behind the
    // digits as in 12ms, and a leading minus, which strtoull would otherwise turn into a huge
    // unsigned number instead of an error.
    return errno == 0 && end != text && *end == '\0' && text[0] != '-' && value <= max;
}

// Takes a number only if it fits T, and leaves `value` alone otherwise. A 16-bit T therefore
// refuses 0x10000 instead of cutting it down to 0. T has to be unsigned, because the limit below
// is built from a value with every bit set.
template <typename T>
bool ParseInto(const char* text, T& value) {
    unsigned long long parsed = 0;
    // For a type narrower than int, ~ works on the promoted int and gives -1; the inner cast
    // brings that back to T's largest value, 0xffff for 16 bits, before it is widened for the
    // comparison.
    if (!ParseNumber(text, static_cast<unsigned long long>(static_cast<T>(~T{0})), parsed))
        return false;
    value = static_cast<T>(parsed);
    return true;
}

// Takes exactly three comma-separated numbers. Words read before a bad one stay written, which
// does no harm here because ParseArguments gives up on a false result.
bool ParseWords(const char* text, std::array<std::uint32_t, 3>& words) {
    std::string rest = text;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t comma = rest.find(',');
        // A comma has to be there after the first two words and missing after the third. So "1,2"
        // fails at i = 1, where no comma is left, and "1,2,3,4" fails at i = 2, where one still
        // is.
        if ((comma == std::string::npos) != (i == 2)) return false;
        if (!ParseInto(rest.substr(0, comma).c_str(), words[i])) return false;
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return true;
}

// Fills a set of positions counted from 1, or marks it as covering them all. Numbers are added to
// what is there, so giving the same option twice with 2 and then 5 selects both.
bool ParseAnswerSet(const char* text, AnswerSet& set) {
    if (std::strcmp(text, "all") == 0) {
        set.all = true;
        return true;
    }
    std::string rest = text;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        unsigned number = 0;
        // Zero is refused because counting starts at 1 and it could match nothing. An empty item,
        // as in "1,,2", fails too, since ParseInto finds no digits in it.
        if (!ParseInto(rest.substr(0, comma).c_str(), number) || number == 0) return false;
        set.numbers.insert(number);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    // An empty argument skips the loop and is caught here, so an option that selects nothing is
    // reported as a bad value.
    return !set.numbers.empty();
}

// A failed open leaves the stream in a failed state, which the write then keeps, so one test at
// the end reports either. Empty `bytes` still create the file, or truncate an old one.
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// What the command line decides. `options` describes the pad and is copied for each interface when
// replaying; the rest steers this program's own run. An empty path means that the output or input
// was not asked for. The time-out is optional rather than 0 for none, because 0 is a valid value
// that ends the run at the first check.
struct Settings {
    std::string dir;
    PadOptions options;
    std::string transcript, dump_main, dump_atmcu, dump_image, dump_flash, verify_package, replay;
    bool exit_after_reset = false;
    bool exit_after_end = false;
    std::optional<unsigned> timeout_seconds;
};

// The options without a value; false for any other.
bool SetSwitch(const std::string& flag, Settings& settings) {
    PadOptions& options = settings.options;
    if (flag == "--no-version-answer") {
        options.answer_version_query = false;
    } else if (flag == "--tcp") {
        options.tcp = true;
    } else if (flag == "--usb-gadget") {
        options.usb_gadget = true;
    } else if (flag == "--erase-busy-forever") {
        options.faults.erase_busy_forever = true;
    } else if (flag == "--vanish-before-end") {
        options.faults.vanish_before_end = true;
    } else if (flag == "--refuse-reset") {
        options.faults.refuse_reset = true;
    } else if (flag == "--fail-end") {
        options.faults.fail_end = true;
    } else if (flag == "--exit-after-reset") {
        settings.exit_after_reset = true;
    } else if (flag == "--exit-after-end") {
        settings.exit_after_end = true;
    } else {
        // ParseArguments takes this as a sign that the option needs a value, so a new switch
        // missing from the chain above would swallow the argument after it.
        return false;
    }
    return true;
}

// Each group of valued options as --help lists them: nullopt when `flag` is
// not one of the group's, else whether `value` was taken.
std::optional<bool> ParseIdentity(const std::string& flag, const char* value, Settings& settings) {
    PadOptions& options = settings.options;
    unsigned number = 0;
    if (flag == "--dir") {
        settings.dir = value;
        return true;
    }
    if (flag == "--row") {
        // The range test comes before SetRow, so SetRow is called only with an index inside
        // kSupportedRows, and a refused row leaves the options as they were.
        const bool ok = ParseInto(value, number) && number < kSupportedRows.size();
        if (ok) options.SetRow(static_cast<int>(number));
        return ok;
    }
    if (flag == "--vid") return ParseInto(value, options.vendor_id);
    if (flag == "--pid") return ParseInto(value, options.product_id);
    if (flag == "--name") {
        options.name = value;
        // The name becomes part of the socket's file name, where a slash would point into another
        // directory.
        return options.name.find('/') == std::string::npos;
    }
    return std::nullopt;
}

std::optional<bool> ParseBootloader(const std::string& flag, const char* value,
                                    PadOptions& options) {
    // A reference, so the --info options below write straight into the record held by `options`.
    InfoRecord& info = options.info;
    unsigned number = 0;
    if (flag == "--info-pid") return ParseInto(value, info.pid);
    if (flag == "--info-sub-pid") return ParseInto(value, info.sub_pid);
    if (flag == "--info-version") return ParseInto(value, info.version);
    if (flag == "--info-revision") return ParseInto(value, info.revision);
    if (flag == "--info-uid") return ParseWords(value, info.uid);
    if (flag == "--info-boot-id") return ParseWords(value, info.boot_id);
    if (flag == "--info-boot-id-address") return ParseInto(value, info.boot_id_flash_address);
    if (flag == "--info-app-id-address") return ParseInto(value, info.application_id_flash_address);
    if (flag == "--info-version-address")
        return ParseInto(value, info.application_version_flash_address);
    if (flag == "--erase-busy") return ParseInto(value, options.erase_busy_count);
    if (flag == "--come-back-after-reset") {
        // Giving the option is what turns the return on, so a delay of 0 still brings the pad
        // back. The fields are set even after a bad number, but ParseArguments then ends with an
        // error and they go unused.
        const bool ok = ParseInto(value, number);
        options.come_back_after_reset = true;
        options.come_back_delay = std::chrono::milliseconds(number);
        return ok;
    }
    if (flag == "--come-back-row") {
        // Row 2 is the bootloader's row, while the pad that comes back is an application pad, so
        // that one index is refused although it lies inside the table.
        const bool ok = ParseInto(value, number) && number < kSupportedRows.size() && number != 2;
        options.come_back_row = static_cast<int>(number);
        return ok;
    }
    if (flag == "--flash-version-word") {
        std::uint32_t word = 0;
        const bool ok = ParseInto(value, word);
        options.flash_version_word = word;
        return ok;
    }
    return std::nullopt;
}

std::optional<bool> ParseApplication(const std::string& flag, const char* value,
                                     PadOptions& options) {
    if (flag == "--version") return ParseInto(value, options.application_version);
    if (flag == "--resend-after-polls") return ParseInto(value, options.resend_request_after_polls);
    if (flag == "--old-version-after-end")
        return ParseInto(value, options.old_version_answers_after_end);
    return std::nullopt;
}

// Answers, writes, erases, reports and blocks are given here as plain numbers or lists and stored
// as they are; the counting happens in the pad. Delays go through `number` first because the
// fields are chrono durations, which ParseInto cannot fill. After a bad value `number` is still 0,
// and the false result stops the program.
std::optional<bool> ParseFault(const std::string& flag, const char* value, PadFaults& faults) {
    unsigned number = 0;
    if (flag == "--answer-delay") {
        const bool ok = ParseInto(value, number);
        faults.answer_delay = std::chrono::milliseconds(number);
        return ok;
    }
    if (flag == "--drop-answer") return ParseAnswerSet(value, faults.drop_answers);
    if (flag == "--wrong-cmd-params") return ParseAnswerSet(value, faults.wrong_cmd_params);
    if (flag == "--late-answer") return ParseAnswerSet(value, faults.late_answers);
    if (flag == "--late-answer-delay") {
        const bool ok = ParseInto(value, number);
        faults.late_answer_delay = std::chrono::milliseconds(number);
        return ok;
    }
    if (flag == "--late-answer-behind") return ParseInto(value, faults.late_answer_behind);
    if (flag == "--repeat-answer") return ParseAnswerSet(value, faults.repeated_answers);
    if (flag == "--repeat-answer-delay") {
        const bool ok = ParseInto(value, number);
        faults.repeat_answer_delay = std::chrono::milliseconds(number);
        return ok;
    }
    if (flag == "--refuse-write") return ParseAnswerSet(value, faults.refused_writes);
    if (flag == "--refuse-erase") return ParseAnswerSet(value, faults.refused_erases);
    if (flag == "--refuse-status") return ParseInto(value, faults.refuse_status);
    if (flag == "--garbage") return ParseInto(value, faults.garbage_before_answer);
    if (flag == "--disconnect-after") return ParseInto(value, faults.disconnect_after_reports);
    if (flag == "--stop-reading-after") return ParseInto(value, faults.stop_reading_after_reports);
    if (flag == "--fail-after-blocks") {
        // 0 is a real choice here, not a way to switch the fault off: by the help text it moves
        // the failure from a data block to the answer to APP_CMD_FIRMWARE_INFO.
        const bool ok = ParseInto(value, number);
        faults.failure_after_blocks = number;
        return ok;
    }
    if (flag == "--ask-before-start-answer")
        return ParseInto(value, faults.data_requests_before_start_answer);
    if (flag == "--repeat-start-answer-after")
        return ParseInto(value, faults.repeat_start_answer_after_blocks);
    if (flag == "--repeat-start-answer-every")
        return ParseInto(value, faults.repeat_start_answer_every_polls);
    if (flag == "--jam-before-block") return ParseInto(value, faults.jam_before_block);
    if (flag == "--jam-for") {
        const bool ok = ParseInto(value, number);
        faults.jam_for = std::chrono::milliseconds(number);
        return ok;
    }
    if (flag == "--break-stream-after") return ParseInto(value, faults.break_stream_after_reports);
    if (flag == "--interrupt-after") return ParseInto(value, faults.interrupt_after_reports);
    if (flag == "--interrupt-signal") {
        // Signal 0 is refused because sending it only tests whether the process exists and
        // delivers nothing; NSIG is one past the highest number. The field changes only for an
        // accepted value, so it does not take on a number outside the range.
        const bool ok = ParseInto(value, number) && number >= 1 && number < NSIG;
        if (ok) faults.interrupt_signal = static_cast<int>(number);
        return ok;
    }
    if (flag == "--interrupt-hold") {
        const bool ok = ParseInto(value, number);
        faults.interrupt_hold = std::chrono::milliseconds(number);
        return ok;
    }
    if (flag == "--failure-command")
        return ParseInto(value, faults.failure_command) &&
               (faults.failure_command == 21 || faults.failure_command == 24);
    return std::nullopt;
}

// Replay, the outputs and the time-out.
std::optional<bool> ParseRun(const std::string& flag, const char* value, Settings& settings) {
    // Pairs each file option with the member that receives it, so a new one needs just a row here
    // and a string in Settings. Paths are stored unchecked: the inputs are opened before a pad
    // starts, the outputs after the pads have stopped.
    const std::pair<const char*, std::string*> files[] = {
        {"--replay", &settings.replay},
        {"--transcript", &settings.transcript},
        {"--dump-main", &settings.dump_main},
        {"--dump-atmcu", &settings.dump_atmcu},
        {"--dump-image", &settings.dump_image},
        {"--dump-flash", &settings.dump_flash},
        {"--verify-package", &settings.verify_package},
    };
    for (const auto& [name, file] : files) {
        if (flag != name) continue;
        *file = value;
        return true;
    }
    if (flag == "--timeout") {
        unsigned number = 0;
        const bool ok = ParseInto(value, number);
        // Assigning makes the optional hold a value, which is what WaitForTheEnd tests before it
        // looks at the clock.
        settings.timeout_seconds = number;
        return ok;
    }
    return std::nullopt;
}

// What the options leave open or contradictory once all are read; 0 or 1.
int CheckSettings(Settings& settings) {
    // This case comes before the environment is read: with --usb-gadget the variable is ignored,
    // so having it set in the shell does not count as a clash. An explicit --dir does.
    if (settings.options.usb_gadget) {
        if (!settings.dir.empty() || settings.options.tcp) {
            std::fprintf(stderr,
                         "korvex-pad-emulator: --usb-gadget takes the place of --dir and --tcp\n");
            return 1;
        }
    } else if (settings.dir.empty()) {
        const char* env = std::getenv("KORVEX_HID_EMULATOR_DIR");
        // The test for null is needed because getenv returns null for an unset variable, and a
        // std::string must not be assigned from a null pointer. A variable set to nothing leaves
        // `dir` empty and ends in the complaint below.
        if (env != nullptr) settings.dir = env;
    }
    if (settings.dir.empty() && !settings.options.usb_gadget) {
        std::fprintf(stderr,
                     "korvex-pad-emulator: no directory: give --dir or set "
                     "KORVEX_HID_EMULATOR_DIR\n");
        return 1;
    }
    // The two cannot be combined because the exit condition waits until the pad is gone after its
    // reset. A pad that returns quickly could leave and reappear between two looks of
    // WaitForTheEnd, and the run would not end.
    if (settings.exit_after_reset && settings.options.come_back_after_reset) {
        std::fprintf(stderr,
                     "korvex-pad-emulator: --exit-after-reset and --come-back-after-reset "
                     "exclude each other\n");
        return 1;
    }
    return 0;
}

// 0 on success, 1 for a usage error, 2 for --help.
int ParseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Help wins as soon as it is reached: later arguments are not looked at, but an error in
        // an earlier one has already been reported.
        if (flag == "--help" || flag == "-h") return 2;
        // Switches are tried before the test for a following argument, so that one can stand last
        // on the command line. An unknown option in last place is therefore reported as needing a
        // value.
        if (SetSwitch(flag, settings)) continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "korvex-pad-emulator: %s needs a value\n", flag.c_str());
            return 1;
        }
        // The next argument is taken whatever it looks like, so "--name --tcp" names the pad
        // "--tcp" and does not turn TCP on. Stepping i here keeps the loop from reading the value
        // as an option.
        const char* value = argv[++i];
        std::optional<bool> ok = ParseIdentity(flag, value, settings);
        // These tests ask whether the optional holds anything, not what it holds. The first group
        // that knows the flag ends the search, even with false, which means a bad value; an
        // optional still empty after the five groups means an unknown option.
        if (!ok) ok = ParseBootloader(flag, value, settings.options);
        if (!ok) ok = ParseApplication(flag, value, settings.options);
        if (!ok) ok = ParseFault(flag, value, settings.options.faults);
        if (!ok) ok = ParseRun(flag, value, settings);
        if (!ok) {
            std::fprintf(stderr, "korvex-pad-emulator: unknown option %s (see --help)\n",
                         flag.c_str());
            return 1;
        }
        if (!*ok) {
            std::fprintf(stderr, "korvex-pad-emulator: bad value for %s: %s\n", flag.c_str(),
                         value);
            return 1;
        }
    }
    // Contradictions are looked for only after the last argument, so the order in which the
    // options were given does not matter to them.
    return CheckSettings(settings);
}

// One pad, or while replaying one per interface of the recording; nullopt
// after a complaint.
std::optional<std::vector<PadOptions>> PadsToServe(const Settings& settings) {
    std::vector<PadOptions> pad_options;
    // Without a recording the settings describe the one pad completely, and it keeps the IDs and
    // the name from the command line.
    if (settings.replay.empty()) {
        pad_options.push_back(settings.options);
        return pad_options;
    }
    Recording recording;
    std::string error;
    if (!ReadRecording(settings.replay, recording, error)) {
        std::fprintf(stderr, "korvex-pad-emulator: %s\n", error.c_str());
        return std::nullopt;
    }
    // A tool run that wrote to several interfaces needs one pad for each, since every pad compares
    // the reports it gets with its own part of the recording.
    const std::vector<Recording> split = SplitByInterface(recording);
    for (std::size_t i = 0; i < split.size(); ++i) {
        // Each pad starts as a full copy of the command line's options, faults included. The IDs
        // of the first recorded report then replace those from --row, --vid and --pid. front()
        // needs at least one step in each part. With --name left, two interfaces give left1 and
        // left2, while a single one stays left.
        PadOptions options = settings.options;
        options.vendor_id = split[i].steps.front().vendor_id;
        options.product_id = split[i].steps.front().product_id;
        // Pads with the same ids need names apart.
        if (split.size() > 1) options.name += std::to_string(i + 1);
        // The pad gets its own shared copy, because `split` is a local that is gone when this
        // function returns, long before the pad has finished replaying.
        options.replay = std::make_shared<const Recording>(split[i]);
        pad_options.push_back(std::move(options));
    }
    return pad_options;
}

using Pads = std::vector<std::unique_ptr<PadEmulator>>;

// Stops at the first pad that fails the test, and is true for an empty list, as std::all_of is.
bool AllPads(const Pads& pads, const std::function<bool(const PadEmulator&)>& test) {
    return std::all_of(pads.begin(), pads.end(), [&](const auto& each) { return test(*each); });
}

// A named function rather than a lambda because both WaitForTheEnd and main hand it to AllPads.
bool NoFaults(const PadEmulator& pad) {
    return pad.Faults().empty();
}

// Until an ending condition, the time-out or a signal; true when the
// condition that was waited for was met. The ending conditions other than a
// replay's are the first pad's.
bool WaitForTheEnd(const Settings& settings, const Pads& pads, const sigset_t& signals) {
    // front() needs at least one pad in the list; main adds one for each entry PadsToServe
    // returned.
    const PadEmulator& pad = *pads.front();
    // The steady clock does not jump when the system time is set, so the time-out measures real
    // elapsed time.
    const auto start = std::chrono::steady_clock::now();
    const bool replaying = !settings.replay.empty();
    for (;;) {
        // A replay ends when the last pad has finished or as soon as one has a fault, without
        // waiting for the others. Both cases leave through the same return, whose value tells them
        // apart: with two pads, a mismatch on one gives false even if the other played its part to
        // the end.
        if (replaying &&
            (AllPads(pads, [](const PadEmulator& each) { return each.ReplayComplete(); }) ||
             !AllPads(pads, NoFaults)))
            return AllPads(pads, NoFaults);
        // Both halves are needed: the reset count alone could end the run while the pad is still
        // there, and absence alone would also fit a pad that vanished for another reason.
        if (settings.exit_after_reset && pad.Counts().resets > 0 && !pad.IsPresent()) return true;
        if (settings.exit_after_end && pad.Transfer().ended) return true;
        // Checked after the conditions, so one that is met in the same round as the time-out still
        // counts as met.
        if (settings.timeout_seconds && std::chrono::steady_clock::now() - start >=
                                            std::chrono::seconds(*settings.timeout_seconds)) {
            return false;
        }
        const timespec tick{0, 50'000'000};
        // Serves as both the pause and the signal check: it waits up to 50 ms, returns a signal's
        // number if one is pending, and -1 when the time runs out, which starts the next round. It
        // relies on main having blocked these signals; otherwise their default action would end
        // the process before any cleanup.
        if (sigtimedwait(&signals, nullptr, &tick) > 0) return false;
    }
}

// The transcript, the dumps, the faults and the package's verdict, all of the
// first pad but the transcript and the faults; the exit status after them.
int WriteOutputs(const Settings& settings, const Pads& pads,
                 const std::vector<PackageImage>& package, int status) {
    // `status` arrives with the result of the run and is raised here only while it is still 0, so
    // the earliest problem decides the exit status. A replay that ended with 5 stays 5 even if a
    // dump cannot be written as well.
    const PadEmulator& pad = *pads.front();
    if (!settings.transcript.empty()) {
        std::string text;
        // With several pads their transcripts follow one another in pad order; they are not merged
        // by time.
        for (const auto& each : pads) text += each->TranscriptText();
        if (settings.transcript == "-") {
            std::fputs(text.c_str(), stderr);
        } else {
            std::ofstream file(settings.transcript, std::ios::trunc);
            file << text;
            if (!file) status = status == 0 ? 1 : status;
        }
    }
    // Captures by reference because it changes `status`. An empty path means the dump was not
    // asked for, so the calls below need no tests of their own. One failed file does not keep the
    // next from being tried.
    const auto dump = [&](const std::string& path, const std::vector<std::uint8_t>& bytes) {
        if (!path.empty() && !WriteFile(path, bytes)) {
            std::fprintf(stderr, "korvex-pad-emulator: cannot write %s\n", path.c_str());
            if (status == 0) status = 1;
        }
    };
    dump(settings.dump_main, pad.WrittenImage(Mcu::kMain));
    dump(settings.dump_atmcu, pad.WrittenImage(Mcu::kAtmcu));
    dump(settings.dump_image, pad.Transfer().image);
    if (!settings.dump_flash.empty()) {
        std::string text;
        // Eight hex digits, a space and the terminating zero take 10 of the 16 bytes.
        char address[16];
        static const char kDigits[] = "0123456789abcdef";
        for (const auto& [first, bytes] : pad.WrittenRegions()) {
            std::snprintf(address, sizeof address, "%08x ", first);
            text += address;
            for (const std::uint8_t byte : bytes) {
                // High half first: 0x3f gives kDigits[3] and kDigits[15], so "3f". The shift and
                // the mask keep both indexes between 0 and 15.
                text += kDigits[byte >> 4];
                text += kDigits[byte & 0x0F];
            }
            text += '\n';
        }
        // The text is copied into bytes so that it goes through the same writing and error
        // handling as the binary dumps.
        dump(settings.dump_flash, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    // Faults are printed for every pad and in any mode, but they do not touch the status here;
    // main has already turned those of a replay into 5.
    for (const auto& each : pads) {
        for (const std::string& fault : each->Faults()) {
            std::fprintf(stderr, "korvex-pad-emulator: fault: %s\n", fault.c_str());
        }
    }
    if (!settings.verify_package.empty()) {
        // Device type 3 is the bootloader, where the package is compared with the flash; for the
        // others it is compared with the application image received in data blocks.
        const bool boot_mode = settings.options.DeviceType() == 3;
        const Verdict verdict = VerifyPackage(pad, boot_mode, package);
        std::printf("%s\n", verdict.text.c_str());
        // The verdict line is printed either way, while a mismatch becomes status 4 only if
        // nothing went wrong earlier.
        if (!verdict.match && status == 0) status = 4;
    }
    return status;
}

}  // namespace

// The arguments, the package and the recording are read before a pad exists, so a mistake in them
// ends the program before a tool could find a socket. After that the order is fixed: block the
// signals, start the pads, wait, stop them, and write the outputs.
int main(int argc, char** argv) {
    Settings settings;
    const int parsed = ParseArguments(argc, argv, settings);
    if (parsed == 2) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (parsed != 0) return 1;

    std::vector<PackageImage> package;
    if (!settings.verify_package.empty()) {
        std::string error;
        if (!ReadPackageFile(settings.verify_package, package, error)) {
            std::fprintf(stderr, "korvex-pad-emulator: %s\n", error.c_str());
            return 1;
        }
    }
    const std::optional<std::vector<PadOptions>> pad_options = PadsToServe(settings);
    if (!pad_options) return 1;

    // Blocked before the serving thread starts, so only the wait below ever takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A new thread inherits the mask of the thread that creates it, so this has to come before
    // Start. A signal that arrives while the pads are starting stays pending, and WaitForTheEnd
    // picks it up.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Pads pads;
    for (const PadOptions& options : *pad_options) {
        // Held through a pointer so that a pad keeps its address when the vector grows. If a later
        // pad fails to start, the return destroys the ones before it.
        pads.push_back(std::make_unique<PadEmulator>(settings.dir, options));
        std::string error;
        if (!pads.back()->Start(&error)) {
            std::fprintf(stderr, "korvex-pad-emulator: %s\n", error.c_str());
            return 1;
        }
    }

    const bool replaying = !settings.replay.empty();
    const bool waiting_for_exit = settings.exit_after_reset || settings.exit_after_end || replaying;
    const bool condition_met = WaitForTheEnd(settings, pads, signals);
    // Stopped before the status is worked out and the outputs are written, so that both describe
    // the finished run.
    for (const auto& each : pads) each->Stop();

    // Only a run that was waiting for something can miss it: a plain run ended by --timeout or a
    // signal gives 0, while the same end with --exit-after-end gives 3.
    int status = waiting_for_exit && !condition_met ? 3 : 0;
    // A mismatch also makes WaitForTheEnd return false, so the line above has already set 3, and
    // this replaces it with the more exact 5. A replay cut short by the time-out without a fault
    // keeps 3.
    if (replaying && !AllPads(pads, NoFaults)) status = 5;
    return WriteOutputs(settings, pads, package, status);
}
