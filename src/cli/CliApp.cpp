/*
 * Runs one command line from its arguments to its exit status. RunCli takes out the options that
 * hold for the whole run, sets up tracing and recording for as long as the call lasts, and hands
 * what is left to a command from a table. ParseArgs sorts arguments by the option lists its caller
 * passes in. The status a command ends with goes through CheckOutput, which flushes both streams
 * and can turn a success into a failure when output was lost. Results and messages go to the
 * streams in CliIo, so a caller decides where they land.
 */
#include "cli/CliApp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>

#include "cli/Commands.h"
#include "device/HidRecorder.h"
#include "support/Trace.h"

#ifndef KORVEX_VERSION
// A build that defines no version still compiles, and --version then prints this word.
#define KORVEX_VERSION "unknown"
#endif

namespace korvex::cli {

namespace {

// Printed as it stands with fputs, so a percent sign needs no doubling. Nothing ties this text to
// the code: a changed option, default or exit status has to be changed here by hand as well.
const char kHelp[] = R"(Usage: korvex-update-cli [--trace] [--record FILE] COMMAND [OPTION]...
       korvex-update-cli --version | --help
Updates the firmware of a supported USB gamepad from a terminal or a script, with
the same steps as the korvex-update window.

Commands
  list [--json]            every interface of a supported pad, one a line, tab-separated:
                           row, vendor:product, DeviceType, mode (boot or application), path,
                           and "ok" or why it cannot be opened
  info [--path P] [--json]
                           the pad's version as the window shows it, as key=value lines; for
                           a pad in boot mode every field of its information record
  inspect FILE [--json]    the images of a package (offset, version, beta, desAddress, desLen,
                           pid, target), the payload total, and whether the updater accepts
                           the package and if not, why
  pack OUT.dat IMAGE...    writes a package; each IMAGE is
                             --image PAYLOAD --version X.YY [--beta N] [--address A] [--pid N]
                           in package order; --address defaults to 0x01020000 (main MCU);
                           --pid 1 makes an ATmcu image
  flash FILE [--yes] [--path P] [--no-verify] [--wait-back SEC] [--json]
                           updates the pad found, in boot or application mode, with FILE:
                           asks to confirm the version change, shows the progress, then
                           waits for the pad to come back and checks its version
  flash FILE --all [--yes] [--no-verify] [--wait-back SEC] [--json]
                           updates every connected pad at once: the question asked once per
                           version found, one progress line per pad, each pad's result, and
                           the worst of their exit statuses

Options
  --path P        use only the interface P (a path as `list` prints it)
  --all           flash: every connected pad, each by a worker of its own (not with --path)
  --yes           confirm the version change without asking
  --no-verify     flash: do not wait for the pad to come back nor check its version
  --wait-back SEC flash: how long to wait for the pad to come back (default 10)
  --json          list, info, inspect, flash: one JSON document on standard output
                  (flash: the pad, the package, the versions before and after, the
                  outcome and the seconds taken; flash --all: the package, an array
                  of those for every pad, the exit status and the seconds)
  --trace         show the core's trace lines on standard error (hidden by default)
  --record FILE   append every report written to and read from the pad to FILE as
                  JSON lines, which korvex-pad-emulator --replay plays back; FILE must
                  be a regular file (a link, a FIFO or a device is refused, status 2)

Results (list, info, inspect, flash --json) go to standard output; messages, the
confirmation and the progress to standard error. Without a terminal to ask on, flash
needs --yes.

Exit status
  0  success
  1  the update failed, or another operation failed (pack could not read or write, the
     command ran out of memory)
  2  usage error, or a --record FILE that is not a regular file
  3  no pad: none found, none that could be opened, or the pad did not answer
  4  package unusable (the updater would not accept it)
  5  cancelled: the version change was not confirmed
  6  after the update the pad did not come back, came back with another version, or
     could not be asked for its version (it could not be opened)
  7  the command did what it was for (flash: the pad was updated), but its output
     could not be written: a full disk, a reader that has gone
  130, 143  interrupted by SIGINT or SIGTERM: the update was stopped
  flash --all ends with the worst status of its pads, in this order: an interrupt,
  1, 6, 4, 3, 5, 0 (a pad left mid-update first, a declined question last)

Environment
  KORVEX_HID_EMULATOR_DIR  talk to pad emulators in this directory, not to real pads
  KORVEX_HID_RECORD        record as --record does, into this file
  LANGUAGE, LC_ALL, LC_MESSAGES, LANG  zh_CN shows the pad's texts in Chinese
)";

// Trace lines are the window's debugger output; a terminal user asks for them.
class TraceRouting {
public:
    // The destructor does not restore an earlier setting but turns the trace on, so between two
    // runs in one process trace lines go to standard error whatever the last run asked for.
    explicit TraceRouting(bool show) { SetTraceToStderr(show); }
    ~TraceRouting() { SetTraceToStderr(true); }
    TraceRouting(const TraceRouting&) = delete;
    TraceRouting& operator=(const TraceRouting&) = delete;
};

// The recording belongs to this one run: tests call RunCli many times in a process.
class RecordRouting {
public:
    // Start is called with an empty path too, when no --record was given, and the destructor ends
    // the recording even if the start was refused. Copying is ruled out because the copy's
    // destructor would end the recording while the first object is still in use.
    explicit RecordRouting(const std::string& path) : m_Refused(StartHidRecording(path)) {}
    ~RecordRouting() { EndHidRecording(); }
    RecordRouting(const RecordRouting&) = delete;
    RecordRouting& operator=(const RecordRouting&) = delete;

    // Why the file asked for cannot be recorded into; empty when it can, or
    // when none was asked for.
    const std::string& Refused() const { return m_Refused; }

private:
    const std::string m_Refused;
};

// What an output that could not be written is called in the complaint.
const char* StreamName(const CliIo& io, std::FILE* stream) {
    return stream == io.out ? "standard output" : "standard error";
}

// As the core utilities do: output that could not be written, a result or a
// message, is said and turns a success into status 7. It changes nothing the
// run did, and a flash says what that was, since its messages may be the
// output that was lost.
int CheckOutput(const CliIo& io, const std::string& command, bool all, int status) {
    // The recording is an output the user asked for too.
    std::string failed = HidRecordingStopped();
    // Both streams are checked even if the first has failed, and the complaint joins the reasons
    // with "; ".
    for (std::FILE* stream : {io.out, io.err}) {
        // fflush sets errno on failure but does not clear it on success, so a value left by an
        // earlier call could pass for this one's reason.
        errno = 0;
        const bool flushed = std::fflush(stream) == 0;
        // Saved at once, since the calls that follow may overwrite errno.
        const int error = errno;
        // A flush can succeed with nothing left to write although an earlier write failed; the
        // stream's error mark still shows that one.
        if (flushed && std::ferror(stream) == 0) continue;
        if (!failed.empty()) failed += "; ";
        failed += StreamName(io, stream);
        // A write that failed earlier left no reason behind; the last flush may.
        failed += error != 0 && !flushed ? FormatText(": write error: %s", std::strerror(error))
                                         : std::string(": write error");
    }
    if (failed.empty()) return status;
    std::string pad;
    if (command == "flash") {
        // For example, a flash that went well but lost its output ends with 7 and says that the
        // pad was updated, while one that ended with 6 keeps its 6 and has it put into words.
        pad = status == kExitOk
                  ? FormatText("; %s, and the exit status is %d for the lost output alone",
                               all ? "every pad was updated" : "the pad was updated",
                               kExitOutputFailed)
                  : FormatText("; the exit status %d is the flash's: %s", status,
                               FlashStatusWords(status));
    }
    // The reasons are already collected in `failed`, so the mark can go before the complaint is
    // tried on this same stream.
    std::clearerr(io.err);
    Complain(io, failed + pad);
    // A failure of the command outranks the lost output: only kExitOk is replaced.
    return status == kExitOk ? kExitOutputFailed : status;
}

}  // namespace

// The text is passed as an argument and not as the format, so a percent sign in a path or message
// does no harm. The flush gets the message out before the run goes on, even if io.err is a
// buffered stream.
void Complain(const CliIo& io, const std::string& text) {
    std::fprintf(io.err, "%s: %s\n", kProgram, LineText(text).c_str());
    std::fflush(io.err);
}

// Returns the status so that a caller can complain and return in one statement.
int UsageError(const CliIo& io, const std::string& text) {
    Complain(io, text);
    std::fprintf(io.err, "Try '%s --help'.\n", kProgram);
    return kExitUsage;
}

// An empty result means that the complaint has already been printed; the caller only has to end
// with a usage status. Flags are stored with an empty value, so test for the key and not for its
// text. Positionals keep their order, and of an option given twice the last value counts.
std::optional<ParsedArgs> ParseArgs(const std::vector<std::string>& args,
                                    const std::vector<std::string>& flags,
                                    const std::vector<std::string>& valued, const CliIo& io) {
    const auto contains = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    ParsedArgs parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "-" and "-x" count as positionals. A bare "--" does not: it is looked up like an option
        // and is no end-of-options mark.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            parsed.positionals.push_back(arg);
        } else if (contains(flags, arg)) {
            parsed.values[arg] = "";
        } else if (contains(valued, arg)) {
            if (i + 1 >= args.size()) {
                UsageError(io, arg + " needs a value");
                return std::nullopt;
            }
            // Takes the next argument whatever it looks like: in "--path --json" the path is
            // "--json". The increment keeps the value from being read again as an argument. Names
            // are compared whole, so "--path=P" does not match "--path".
            parsed.values[arg] = args[++i];
        } else {
            UsageError(io, "unknown option " + arg);
            return std::nullopt;
        }
    }
    return parsed;
}

int RunCli(const std::vector<std::string>& args, const CliIo& io) {
    std::vector<std::string> rest;
    bool trace = false;
    std::string record;
    // These two options may stand anywhere, before or after the command, which never sees them:
    // "flash a.dat --record r.txt --yes" leaves "flash a.dat --yes". A second --record replaces
    // the first.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--trace") {
            trace = true;
        } else if (args[i] == "--record") {
            if (i + 1 >= args.size()) return UsageError(io, "--record needs a value");
            record = args[++i];
        } else {
            rest.push_back(args[i]);
        }
    }
    // Both objects live until RunCli returns. CheckOutput is evaluated in the return statements,
    // before they are destroyed, so it asks about the recording before the destructor ends it.
    const TraceRouting routing(trace);
    const RecordRouting recording(record);
    // Comes before the command is even looked at, so a refused file also stops --help, and no pad
    // is touched.
    if (!recording.Refused().empty()) {
        Complain(io, "cannot record: " + recording.Refused() + "; nothing was done");
        return kExitUsage;
    }

    if (rest.empty()) return UsageError(io, "no command given");
    const std::string command = rest.front();
    // From here on `rest` holds just the command's own arguments.
    rest.erase(rest.begin());
    // --help wins wherever it stands, so "flash a.dat --help" prints the text and flashes nothing;
    // -h counts only in the command's place. The test precedes the table lookup, so an unknown
    // command with --help gets the text as well.
    if (command == "--help" || command == "-h" ||
        std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
        std::fputs(kHelp, io.out);
        return CheckOutput(io, command, false, kExitOk);
    }
    // Tested only in the command's place, because pack has a --version option of its own that must
    // reach it.
    if (command == "--version") {
        std::fprintf(io.out, "%s %s\n", kProgram, KORVEX_VERSION);
        return CheckOutput(io, command, false, kExitOk);
    }

    // Built on the first call that gets this far and reused by later ones in the same process.
    // Names must match exactly. A new command needs its entry here and its lines in kHelp.
    static const std::map<std::string,
                          std::function<int(const std::vector<std::string>&, const CliIo&)>>
        commands = {{"list", RunList},
                    {"info", RunInfo},
                    {"inspect", RunInspect},
                    {"pack", RunPack},
                    {"flash", RunFlash}};
    const auto found = commands.find(command);
    if (found == commands.end()) return UsageError(io, "unknown command " + command);
    // Starts as a failure, so that a command ended by one of the exceptions below, which never
    // assigns a status, still reports one and still has its output checked. Exceptions of other
    // types are not caught here.
    int status = kExitFailed;
    try {
        status = found->second(rest, io);
    } catch (const std::bad_alloc&) {
        // A package may take 16 MiB, read whole: under a limit on memory
        // (ulimit -v) that is what runs out, and a crash would say nothing.
        Complain(io, command + ": out of memory: this process may not have the memory the " +
                         "command needs (ulimit -v); it ended there");
    } catch (const std::system_error& error) {
        // A thread the system would not start, for want of memory or of threads.
        Complain(io, command + ": the system refused what the command needs: " + error.what() +
                         "; it ended there");
    }
    // --all is looked up again in the raw arguments just for the wording of the complaint, "every
    // pad" or "the pad"; it has no effect on the status.
    return CheckOutput(io, command, std::find(rest.begin(), rest.end(), "--all") != rest.end(),
                       status);
}

}  // namespace korvex::cli
