// flash: the package checked once, then one pad or, with --all, every pad;
// Ctrl-C and SIGTERM stop the run rather than the program.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "PadCommands.h"
#include "support/LangStrings.h"
#include "support/Trace.h"

namespace korvex::cli {

namespace {

// The signal that interrupted flash, 0 while none has. A lock-free atomic: the
// handler may run on any thread, and the waiting thread reads it.
std::atomic<int> g_Interrupted{0};
// A handler can interrupt the very thread that holds an atomic's internal lock and then wait for
// it forever; lock-free atomics have none.
static_assert(std::atomic<int>::is_always_lock_free);

// Only stores the number, since little else is allowed in a signal handler. Printing and stopping
// are left to the code that polls Signal(). A later signal replaces an earlier one.
extern "C" void NoteInterrupt(int signal) {
    g_Interrupted = signal;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    // Cleared before the handlers go in: a signal left from an earlier run in this process must
    // not stop this one, and one that arrives after installation must not be wiped. The variable
    // is shared, so a second watch would also clear the first one's signal.
    g_Interrupted = 0;
#if defined(_WIN32)
    m_OldInt = std::signal(SIGINT, NoteInterrupt);
    m_OldTerm = std::signal(SIGTERM, NoteInterrupt);
#else
    // The empty braces leave sa_flags at 0, without SA_RESTART, so a blocking read is interrupted
    // by the signal instead of being resumed.
    struct sigaction action {};
    action.sa_handler = NoteInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &m_OldInt);
    ::sigaction(SIGTERM, &action, &m_OldTerm);
#endif
}

// Puts back the handlers that the constructor saved, so watches that overlap must end in reverse
// order.
InterruptWatch::~InterruptWatch() {
#if defined(_WIN32)
    std::signal(SIGINT, m_OldInt);
    std::signal(SIGTERM, m_OldTerm);
#else
    ::sigaction(SIGINT, &m_OldInt, nullptr);
    ::sigaction(SIGTERM, &m_OldTerm, nullptr);
#endif
}

int InterruptWatch::Signal() const {
    return g_Interrupted;
}

int FlashOne(const FlashPlan& plan, const std::string& pathFilter, const CliIo& io,
             FlashReport& report) {
    // Declared before the pad that uses it, and so destroyed after it.
    InterruptWatch interrupt;
    PadFlash pad(
        plan, io, interrupt, [&io](const std::string& text) { Complain(io, text); }, report);
    if (!pad.Find(pathFilter)) {
        report.noPad = true;
        return ReportNoPad(pad.Controller().ListSupportedInterfaces(), pathFilter, io,
                           &report.result);
    }
    // A value means that the flash ends here with that status; an empty optional lets it go on.
    if (const std::optional<int> ended = pad.Check()) return *ended;

    // Listed before Update(), while the pads are still where they started; the same list shows
    // whether there was a choice of pads.
    const std::vector<SupportedInterface> atStart = pad.Controller().ListSupportedInterfaces();
    if (pathFilter.empty() && atStart.size() > 1)
        Complain(io, "several pads are present; updating " + pad.PadPath() +
                         " (choose one with --path)");
    pad.SetComeBack(atStart);
    pad.Announce();
    return pad.Update();
}

// Usage errors found here return before any JSON is written. From the package check on, --json
// prints a document whatever the status.
int RunFlash(const std::vector<std::string>& args, const CliIo& io) {
    const auto parsed =
        ParseArgs(args, {"--yes", "--no-verify", "--json", "--all"}, {"--path", "--wait-back"}, io);
    if (!parsed) return kExitUsage;
    if (parsed->positionals.size() != 1) return UsageError(io, "flash takes one FILE");
    const bool all = parsed->Has("--all");
    if (all && parsed->Has("--path"))
        return UsageError(io, "--all updates every pad, --path one of them: give only one");
    auto waitBack = std::chrono::milliseconds(10000);
    if (parsed->Has("--wait-back")) {
        const std::string& text = parsed->values.at("--wait-back");
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        // The range is written as a negation so that "nan", which strtod accepts, fails it too.
        // The test of *end refuses trailing text such as "5x", and empty text needs its own test
        // because strtod stops at its terminator.
        if (text.empty() || *end != '\0' || !(seconds >= 0 && seconds <= 600))
            return UsageError(io, "--wait-back " + text + ": give seconds, 0 to 600");
        // Fractions of a millisecond are cut off: 2.5 gives 2500, and 0.0004 gives 0.
        waitBack = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }

    FlashPlan plan;
    plan.started = Clock::now();
    plan.packageName = parsed->positionals.front();
    std::error_code ignored;
    plan.packagePath = std::filesystem::absolute(plan.packageName, ignored).string();
    plan.assumeYes = parsed->Has("--yes");
    plan.noVerify = parsed->Has("--no-verify");
    plan.waitBack = waitBack;
    const bool json = parsed->Has("--json");
    const auto seconds = [&plan] {
        return std::chrono::duration<double>(Clock::now() - plan.started).count();
    };

    // Read and checked once, before any pad is touched.
    std::uint32_t packageVersion = kVersionUnknown;
    int status = kExitOk;
    PackageRead read = ReadPackageFile(plan.packagePath);
    // A file that could not be read brings its own refusal, so both failures take the same way out
    // below.
    const PackageCheck check = read.package ? CheckPackage(*read.package) : read.refusal;
    std::optional<UpdateOutcome> refusal;
    if (check.verdict != PackageVerdict::Usable) {
        Complain(io, plan.packageName +
                         ": package not accepted: " + PackageRefusal(read.package.get(), check));
        refusal = PackageCheckOutcome(check, plan.packagePath);
        status = kExitPackageUnusable;
    } else {
        // After a refusal plan.package stays null, which is why both branches below flash only
        // while status is kExitOk.
        plan.package = std::move(read.package);
        packageVersion = plan.package->Images().front().header.version;
    }

    if (!all) {
        FlashReport report;
        report.packageFile = plan.packagePath;
        report.packageVersion = packageVersion;
        // Set even when no flash follows, so that the JSON carries the reason.
        report.result = refusal;
        if (status == kExitOk)
            status = FlashOne(plan, parsed->Has("--path") ? parsed->values.at("--path") : "", io,
                              report);
        if (json) std::fputs(report.Json(status, seconds()).c_str(), io.out);
        return status;
    }

    std::vector<FlashReport> reports;
    if (status == kExitOk) status = FlashAll(plan, io, reports);
    if (json) {
        std::string pads;
        for (const FlashReport& report : reports) {
            if (!pads.empty()) pads += ',';
            // FlashAll() has removed each document's line end, so they join into one array. After
            // a refused package there are none, and "pads" is an empty array.
            pads += report.document;
        }
        std::fprintf(io.out,
                     "{\"package\":{\"file\":%s,\"version\":%s},\"pads\":[%s],"
                     "\"exitStatus\":%d,\"seconds\":%.3f}\n",
                     JsonString(plan.packagePath).c_str(), VersionJson(packageVersion).c_str(),
                     pads.c_str(), status, seconds());
    }
    return status;
}

}  // namespace korvex::cli
