// flash --all: one pad per place a pad is attached, each step on every pad at
// once, one question per version text, and the worst status as the exit status.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "PadCommands.h"
#include "cli/SharedTerminal.h"
#include "support/LangStrings.h"
#include "support/Trace.h"

namespace korvex::cli {

namespace {

// The exit status of several pads: the one that most needs the user. An
// interrupt first, as for one pad; then a failed update, which may have left a
// pad in its bootloader; a pad written but not back with the package's
// version; a pad the package does not fit; a pad that did not answer; a
// version change the user declined; success last.
int WorstStatus(const std::vector<int>& statuses) {
    const auto rank = [](int status) {
        switch (status) {
            case kExitOk:
                return 0;
            case kExitCancelled:
                return 1;
            case kExitNoPad:
                return 2;
            case kExitPackageUnusable:
                return 3;
            case kExitNotBack:
                return 4;
            case kExitFailed:
                return 5;
            default:
                return 6;  // 128 + a signal
        }
    };
    int worst = kExitOk;
    for (const int status : statuses)
        if (rank(status) > rank(worst)) worst = status;
    return worst;
}

// One pad per place a pad is attached. A real pad with several interfaces
// shows each under its one USB port: only the first is updated, as the
// one-pad flash would choose it, since two channels writing into one
// bootloader would ruin it. Where the backend cannot tell attachments each
// interface counts as a pad. Empty with a complaint when two different pads
// share a place: their come-backs could not be told apart.
//
// An interface that cannot be opened is a pad that is not updated, with its
// reason (openError), unless it is one more interface of a pad that is: at
// the same place with the same IDs.
struct PadSlot {
    std::string path;
    std::string openError;
    const SupportedInterface* entry = nullptr;
};
std::optional<std::vector<PadSlot>> SelectPads(const std::vector<SupportedInterface>& interfaces,
                                               const CliIo& io) {
    std::map<std::string, const SupportedInterface*> byPlace;
    const auto placeOf = [](const SupportedInterface& entry) {
        return entry.attachment.empty() ? entry.info.path : entry.attachment;
    };
    for (const SupportedInterface& entry : interfaces) {
        if (!entry.openable) continue;
        const auto [known, added] = byPlace.try_emplace(placeOf(entry), &entry);
        if (added) continue;
        const HidInterfaceInfo& first = known->second->info;
        if (first.vendorId != entry.info.vendorId || first.productId != entry.info.productId) {
            Complain(io, "the pads at " + first.path + " and " + entry.info.path +
                             " are attached at one place as far as this tool can tell, so they "
                             "could not be told apart when they come back; flash each with "
                             "--path");
            return std::nullopt;
        }
    }
    std::vector<PadSlot> slots;
    std::map<std::string, const SupportedInterface*> unopenedByPlace;
    for (const SupportedInterface& entry : interfaces) {
        if (entry.openable) {
            if (byPlace.at(placeOf(entry)) == &entry)
                slots.push_back({entry.info.path, {}, &entry});
            continue;
        }
        const auto samePad = [&](const std::map<std::string, const SupportedInterface*>& places) {
            const auto known = places.find(placeOf(entry));
            return known != places.end() && known->second->info.vendorId == entry.info.vendorId &&
                   known->second->info.productId == entry.info.productId;
        };
        if (samePad(byPlace) || samePad(unopenedByPlace)) continue;
        unopenedByPlace.try_emplace(placeOf(entry), &entry);
        slots.push_back({entry.info.path,
                         entry.openError.empty() ? "no reason given" : entry.openError, &entry});
    }
    return slots;
}

// The pads that could be opened, each on a thread of its own at every step;
// `statuses` holds the others' already.
void UpdateEveryPad(const FlashPlan& plan, const CliIo& io, const InterruptWatch& interrupt,
                    const std::vector<SupportedInterface>& interfaces,
                    const std::vector<std::string>& paths,
                    const std::vector<std::string>& openedPaths, std::vector<FlashReport>& reports,
                    std::vector<std::optional<int>>& statuses) {
    const std::size_t count = paths.size();
    SharedTerminal terminal(io, plan.assumeYes, openedPaths);
    ClaimedPaths claims;
    std::vector<std::unique_ptr<PadFlash>> pads(count);
    for (std::size_t i = 0, line = 0; i < count; ++i) {
        if (statuses[i]) continue;
        pads[i] = std::make_unique<PadFlash>(
            plan, io, interrupt,
            [&terminal, path = paths[i]](const std::string& text) {
                terminal.Say(path + ": " + text);
            },
            reports[i]);
        pads[i]->Ui().ShareTerminal(terminal, line++);
    }
    // Each step on every pad at once: a pad that is slow to answer holds no other.
    const auto onEveryPad = [&](const std::function<void(std::size_t)>& step) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < count; ++i)
            if (!statuses[i]) threads.emplace_back(step, i);
        for (std::thread& thread : threads) thread.join();
    };

    onEveryPad([&](std::size_t i) {
        if (!pads[i]->Find(paths[i])) {
            const std::string none = "no supported pad at " + paths[i];
            terminal.Say(none);
            reports[i].noPad = true;
            reports[i].result = CommandOutcome(OutcomeKind::Failed, OutcomeStep::None, none);
            statuses[i] = kExitNoPad;
            return;
        }
        pads[i]->SetComeBack(interfaces, &claims, i);
        statuses[i] = pads[i]->Check();
    });
    for (std::size_t i = 0; i < count; ++i)
        if (!statuses[i]) pads[i]->Announce();

    // Asked here, once per distinct text for all the pads it applies to, so
    // that no question interrupts the progress; each worker then finds its answer.
    std::vector<std::pair<std::string, std::string>> questions;  // text, the pads' paths
    for (std::size_t i = 0; i < count; ++i) {
        const std::string text = statuses[i] ? std::string() : pads[i]->Confirmation();
        if (text.empty()) continue;
        const auto same = std::find_if(questions.begin(), questions.end(),
                                       [&](const auto& q) { return q.first == text; });
        if (same == questions.end())
            questions.emplace_back(text, paths[i]);
        else
            same->second += ", " + paths[i];
    }
    for (const auto& [text, forPads] : questions)
        terminal.Confirm(text, forPads, [&interrupt] { return interrupt.Signal() != 0; });

    terminal.Begin();
    onEveryPad([&](std::size_t i) { statuses[i] = pads[i]->Update(); });
    terminal.End();
}

}  // namespace

const char* FlashStatusWords(int status) {
    switch (status) {
        case kExitOk:
            return "updated";
        case kExitFailed:
            return "update failed";
        case kExitNoPad:
            return "did not answer";
        case kExitPackageUnusable:
            return "package not accepted";
        case kExitCancelled:
            return "cancelled, not changed";
        case kExitNotBack:
            return "written, not back with the package's version";
        default:
            return "interrupted";
    }
}

int FlashAll(const FlashPlan& plan, const CliIo& io, std::vector<FlashReport>& reports) {
    InterruptWatch interrupt;
    CHid hid;
    const std::vector<SupportedInterface> interfaces = hid.ListSupportedInterfaces();
    const std::optional<std::vector<PadSlot>> slots = SelectPads(interfaces, io);
    if (!slots) return kExitUsage;
    const std::size_t count = slots->size();
    reports.resize(count);
    std::vector<std::optional<int>> statuses(count);
    std::vector<std::string> paths;
    std::vector<std::string> openedPaths;
    bool permission = false;
    for (std::size_t i = 0; i < count; ++i) {
        const PadSlot& slot = (*slots)[i];
        paths.push_back(slot.path);
        reports[i].packageFile = plan.packagePath;
        reports[i].packageVersion = plan.package->Images().front().header.version;
        if (slot.openError.empty()) {
            openedPaths.push_back(slot.path);
            continue;
        }
        const SupportedDevice& row = SUPPORTED_DEVICES[static_cast<std::size_t>(slot.entry->row)];
        reports[i].pad =
            FormatText("{\"path\":%s,\"device\":\"%04x:%04x\",\"deviceType\":%d,\"mode\":\"%s\"}",
                       JsonString(slot.path).c_str(), row.vendorId, row.productId, row.DeviceType,
                       ModeOf(slot.entry->row));
        reports[i].openError = slot.openError;
        UpdateOutcome notOpened =
            MakeOutcome(OutcomeKind::Failed, OutcomeStep::Open, REASON_NOT_OPENED);
        notOpened.detail = slot.openError;
        reports[i].result = notOpened;
        statuses[i] = kExitNoPad;
        Complain(io, "cannot open " + slot.path + ": " + slot.openError);
        permission = permission || slot.openError.find(kUdevHintMarker) != std::string::npos;
    }
    if (permission) Complain(io, kUdevFix);
    if (count == 0) {
        Complain(io, "no supported pad found");
        return kExitNoPad;
    }
    if (!openedPaths.empty())
        UpdateEveryPad(plan, io, interrupt, interfaces, paths, openedPaths, reports, statuses);

    std::vector<int> results;
    for (std::size_t i = 0; i < count; ++i) {
        results.push_back(*statuses[i]);
        const double seconds = std::chrono::duration<double>(Clock::now() - plan.started).count();
        reports[i].document = reports[i].Json(*statuses[i], seconds);
        reports[i].document.pop_back();  // the line end
    }
    const int worst = WorstStatus(results);
    for (std::size_t i = 0; i < count; ++i) {
        std::string words = reports[i].openError.empty()
                                ? std::string(FlashStatusWords(results[i]))
                                : "not updated, cannot be opened: " + reports[i].openError;
        if (reports[i].result && PadInUse(*reports[i].result))
            words = "not updated, " + OutcomeReason(*reports[i].result);
        Complain(io, FormatText("%s: %s (%d)", paths[i].c_str(), words.c_str(), results[i]));
    }
    Complain(io, FormatText(
                     "%zu of %zu pads updated; exit status %d, the worst of them",
                     static_cast<std::size_t>(std::count(results.begin(), results.end(), kExitOk)),
                     count, worst));
    return worst;
}

}  // namespace korvex::cli
