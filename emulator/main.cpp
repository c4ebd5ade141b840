// korvex-pad-emulator: one scriptable pad on the tool's emulator interface.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FirmwarePackage.h"
#include "PadEmulator.h"
#include "Replay.h"

namespace {

using namespace pademu;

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
  --drop-answer K[,K...]|all       produce but never send these answers (numbered from 1)
  --wrong-cmd-params K[,K...]|all  boot answers with bit 0 of cmd_params flipped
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
  --ask-before-start-answer N      application mode: answer the start request with N
                           SET_FIRMWARE_DATA requests before the start answer, as a pad still
                           inside an earlier, interrupted transfer

Outputs, written when the program ends
  --transcript FILE        every report both ways with a time stamp; - for stderr
  --dump-main FILE         main-MCU bytes written by BOOT_CMD_WRITE_IMAGE, lowest to highest
                           address written (unwritten gaps read 0xff)
  --dump-atmcu FILE        the same for the ATmcu (address bit 31)
  --dump-image FILE        the application image received in data blocks
  --verify-package FILE    compare the flash (bootloader) or the received application image with
                           the package and print one verdict line on stdout; the exit status is
                           0 only on a match

Ending (SIGINT and SIGTERM also end it cleanly; the socket file is always removed)
  --exit-after-reset       end once the pad has answered BOOT_CMD_RESET and left
  --exit-after-end         end once APP_CMD_FIRMWARE_END has arrived
  --timeout SEC            end after SEC seconds; exit status 3 if an --exit-after condition was
                           not met by then
  --help                   this text
)";

bool ParseNumber(const char* text, unsigned long long max, unsigned long long& value) {
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-' && value <= max;
}

template <typename T>
bool ParseInto(const char* text, T& value) {
    unsigned long long parsed = 0;
    if (!ParseNumber(text, static_cast<unsigned long long>(static_cast<T>(~T{0})), parsed))
        return false;
    value = static_cast<T>(parsed);
    return true;
}

bool ParseWords(const char* text, std::array<std::uint32_t, 3>& words) {
    std::string rest = text;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t comma = rest.find(',');
        if ((comma == std::string::npos) != (i == 2)) return false;
        if (!ParseInto(rest.substr(0, comma).c_str(), words[i])) return false;
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return true;
}

bool ParseAnswerSet(const char* text, AnswerSet& set) {
    if (std::strcmp(text, "all") == 0) {
        set.all = true;
        return true;
    }
    std::string rest = text;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        unsigned number = 0;
        if (!ParseInto(rest.substr(0, comma).c_str(), number) || number == 0) return false;
        set.numbers.insert(number);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return !set.numbers.empty();
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

struct Settings {
    std::string dir;
    PadOptions options;
    std::string transcript, dump_main, dump_atmcu, dump_image, verify_package, replay;
    bool exit_after_reset = false;
    bool exit_after_end = false;
    std::optional<unsigned> timeout_seconds;
};

// 0 on success, 1 for a usage error, 2 for --help.
int ParseArguments(int argc, char** argv, Settings& settings) {
    PadOptions& options = settings.options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") return 2;
        if (flag == "--no-version-answer") {
            options.answer_version_query = false;
            continue;
        }
        if (flag == "--tcp") {
            options.tcp = true;
            continue;
        }
        if (flag == "--erase-busy-forever") {
            options.faults.erase_busy_forever = true;
            continue;
        }
        if (flag == "--vanish-before-end") {
            options.faults.vanish_before_end = true;
            continue;
        }
        if (flag == "--exit-after-reset") {
            settings.exit_after_reset = true;
            continue;
        }
        if (flag == "--exit-after-end") {
            settings.exit_after_end = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "korvex-pad-emulator: %s needs a value\n", flag.c_str());
            return 1;
        }
        const char* value = argv[++i];
        bool ok = true;
        unsigned number = 0;
        if (flag == "--dir") {
            settings.dir = value;
        } else if (flag == "--row") {
            ok = ParseInto(value, number) && number < kSupportedRows.size();
            if (ok) options.SetRow(static_cast<int>(number));
        } else if (flag == "--vid") {
            ok = ParseInto(value, options.vendor_id);
        } else if (flag == "--pid") {
            ok = ParseInto(value, options.product_id);
        } else if (flag == "--name") {
            options.name = value;
            ok = options.name.find('/') == std::string::npos;
        } else if (flag == "--info-pid") {
            ok = ParseInto(value, options.info.pid);
        } else if (flag == "--info-sub-pid") {
            ok = ParseInto(value, options.info.sub_pid);
        } else if (flag == "--info-version") {
            ok = ParseInto(value, options.info.version);
        } else if (flag == "--info-revision") {
            ok = ParseInto(value, options.info.revision);
        } else if (flag == "--info-uid") {
            ok = ParseWords(value, options.info.uid);
        } else if (flag == "--info-boot-id") {
            ok = ParseWords(value, options.info.boot_id);
        } else if (flag == "--info-boot-id-address") {
            ok = ParseInto(value, options.info.boot_id_flash_address);
        } else if (flag == "--info-app-id-address") {
            ok = ParseInto(value, options.info.application_id_flash_address);
        } else if (flag == "--info-version-address") {
            ok = ParseInto(value, options.info.application_version_flash_address);
        } else if (flag == "--erase-busy") {
            ok = ParseInto(value, options.erase_busy_count);
        } else if (flag == "--come-back-after-reset") {
            ok = ParseInto(value, number);
            options.come_back_after_reset = true;
            options.come_back_delay = std::chrono::milliseconds(number);
        } else if (flag == "--come-back-row") {
            ok = ParseInto(value, number) && number < kSupportedRows.size() && number != 2;
            options.come_back_row = static_cast<int>(number);
        } else if (flag == "--version") {
            ok = ParseInto(value, options.application_version);
        } else if (flag == "--resend-after-polls") {
            ok = ParseInto(value, options.resend_request_after_polls);
        } else if (flag == "--old-version-after-end") {
            ok = ParseInto(value, options.old_version_answers_after_end);
        } else if (flag == "--answer-delay") {
            ok = ParseInto(value, number);
            options.faults.answer_delay = std::chrono::milliseconds(number);
        } else if (flag == "--drop-answer") {
            ok = ParseAnswerSet(value, options.faults.drop_answers);
        } else if (flag == "--wrong-cmd-params") {
            ok = ParseAnswerSet(value, options.faults.wrong_cmd_params);
        } else if (flag == "--garbage") {
            ok = ParseInto(value, options.faults.garbage_before_answer);
        } else if (flag == "--disconnect-after") {
            ok = ParseInto(value, options.faults.disconnect_after_reports);
        } else if (flag == "--stop-reading-after") {
            ok = ParseInto(value, options.faults.stop_reading_after_reports);
        } else if (flag == "--fail-after-blocks") {
            ok = ParseInto(value, number);
            options.faults.failure_after_blocks = number;
        } else if (flag == "--ask-before-start-answer") {
            ok = ParseInto(value, options.faults.data_requests_before_start_answer);
        } else if (flag == "--flash-version-word") {
            std::uint32_t word = 0;
            ok = ParseInto(value, word);
            options.flash_version_word = word;
        } else if (flag == "--failure-command") {
            ok = ParseInto(value, options.faults.failure_command) &&
                 (options.faults.failure_command == 21 || options.faults.failure_command == 24);
        } else if (flag == "--replay") {
            settings.replay = value;
        } else if (flag == "--transcript") {
            settings.transcript = value;
        } else if (flag == "--dump-main") {
            settings.dump_main = value;
        } else if (flag == "--dump-atmcu") {
            settings.dump_atmcu = value;
        } else if (flag == "--dump-image") {
            settings.dump_image = value;
        } else if (flag == "--verify-package") {
            settings.verify_package = value;
        } else if (flag == "--timeout") {
            ok = ParseInto(value, number);
            settings.timeout_seconds = number;
        } else {
            std::fprintf(stderr, "korvex-pad-emulator: unknown option %s (see --help)\n",
                         flag.c_str());
            return 1;
        }
        if (!ok) {
            std::fprintf(stderr, "korvex-pad-emulator: bad value for %s: %s\n", flag.c_str(),
                         value);
            return 1;
        }
    }
    if (settings.dir.empty()) {
        const char* env = std::getenv("KORVEX_HID_EMULATOR_DIR");
        if (env != nullptr) settings.dir = env;
    }
    if (settings.dir.empty()) {
        std::fprintf(stderr,
                     "korvex-pad-emulator: no directory: give --dir or set "
                     "KORVEX_HID_EMULATOR_DIR\n");
        return 1;
    }
    if (settings.exit_after_reset && options.come_back_after_reset) {
        std::fprintf(stderr,
                     "korvex-pad-emulator: --exit-after-reset and --come-back-after-reset "
                     "exclude each other\n");
        return 1;
    }
    return 0;
}

}  // namespace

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

    // One pad, or while replaying one per interface of the recording.
    std::vector<PadOptions> pad_options;
    if (!settings.replay.empty()) {
        Recording recording;
        std::string error;
        if (!ReadRecording(settings.replay, recording, error)) {
            std::fprintf(stderr, "korvex-pad-emulator: %s\n", error.c_str());
            return 1;
        }
        const std::vector<Recording> split = SplitByInterface(recording);
        for (std::size_t i = 0; i < split.size(); ++i) {
            PadOptions options = settings.options;
            options.vendor_id = split[i].steps.front().vendor_id;
            options.product_id = split[i].steps.front().product_id;
            // Pads with the same ids need names apart.
            if (split.size() > 1) options.name += std::to_string(i + 1);
            options.replay = std::make_shared<const Recording>(split[i]);
            pad_options.push_back(std::move(options));
        }
    } else {
        pad_options.push_back(settings.options);
    }

    // Blocked before the serving thread starts, so only the wait below ever takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const bool boot_mode = settings.options.DeviceType() == 3;
    std::vector<std::unique_ptr<PadEmulator>> pads;
    for (const PadOptions& options : pad_options) {
        pads.push_back(std::make_unique<PadEmulator>(settings.dir, options));
        std::string error;
        if (!pads.back()->Start(&error)) {
            std::fprintf(stderr, "korvex-pad-emulator: %s\n", error.c_str());
            return 1;
        }
    }
    // The outputs and the ending conditions other than a replay's are one pad's.
    PadEmulator& pad = *pads.front();
    const auto all_pads = [&](auto test) {
        return std::all_of(pads.begin(), pads.end(), [&](const auto& each) { return test(*each); });
    };
    const auto no_faults = [](const PadEmulator& each) { return each.Faults().empty(); };

    const auto start = std::chrono::steady_clock::now();
    const bool replaying = !settings.replay.empty();
    const bool waiting_for_exit = settings.exit_after_reset || settings.exit_after_end || replaying;
    bool condition_met = false;
    for (;;) {
        if (replaying && (all_pads([](const PadEmulator& each) { return each.ReplayComplete(); }) ||
                          !all_pads(no_faults))) {
            condition_met = all_pads(no_faults);
            break;
        }
        if (settings.exit_after_reset && pad.Counts().resets > 0 && !pad.IsPresent()) {
            condition_met = true;
            break;
        }
        if (settings.exit_after_end && pad.Transfer().ended) {
            condition_met = true;
            break;
        }
        if (settings.timeout_seconds && std::chrono::steady_clock::now() - start >=
                                            std::chrono::seconds(*settings.timeout_seconds)) {
            break;
        }
        const timespec tick{0, 50'000'000};
        if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
    }
    for (const auto& each : pads) each->Stop();

    int status = waiting_for_exit && !condition_met ? 3 : 0;
    if (replaying && !all_pads(no_faults)) status = 5;
    if (!settings.transcript.empty()) {
        std::string text;
        for (const auto& each : pads) text += each->TranscriptText();
        if (settings.transcript == "-") {
            std::fputs(text.c_str(), stderr);
        } else {
            std::ofstream file(settings.transcript, std::ios::trunc);
            file << text;
            if (!file) status = status == 0 ? 1 : status;
        }
    }
    const auto dump = [&](const std::string& path, const std::vector<std::uint8_t>& bytes) {
        if (!path.empty() && !WriteFile(path, bytes)) {
            std::fprintf(stderr, "korvex-pad-emulator: cannot write %s\n", path.c_str());
            if (status == 0) status = 1;
        }
    };
    dump(settings.dump_main, pad.WrittenImage(Mcu::kMain));
    dump(settings.dump_atmcu, pad.WrittenImage(Mcu::kAtmcu));
    dump(settings.dump_image, pad.Transfer().image);
    for (const auto& each : pads) {
        for (const std::string& fault : each->Faults()) {
            std::fprintf(stderr, "korvex-pad-emulator: fault: %s\n", fault.c_str());
        }
    }
    if (!settings.verify_package.empty()) {
        const Verdict verdict = VerifyPackage(pad, boot_mode, package);
        std::printf("%s\n", verdict.text.c_str());
        if (!verdict.match && status == 0) status = 4;
    }
    return status;
}
