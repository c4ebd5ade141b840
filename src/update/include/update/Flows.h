#pragma once

// The update's flows, each an object over the pad context it is handed: the
// pad query, the application-mode run and the boot-mode run. They reach the
// user through the FrontEndLink in their FlowContext and end by returning an
// UpdateOutcome; none of them knows who started it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "appmode/AppSession.h"
#include "package/Package.h"
#include "support/Result.h"
#include "update/CoreThreads.h"
#include "update/FrontEndLink.h"
#include "update/PadContext.h"
#include "update/UpdateOutcome.h"

// What a flow is handed: the pad, the user through the link, the package of
// the run under way, and the stops to heed. One per pad, kept by whoever runs
// the flows.
struct FlowContext {
    FlowContext(PadContext& padContext, FrontEndLink& frontEndLink)
        : pad(padContext), link(frontEndLink) {}
    FlowContext(const FlowContext&) = delete;
    FlowContext& operator=(const FlowContext&) = delete;

    // The user's stop (the pad's UpdateIdle) or the front end's: looked at
    // before each command that erases or writes.
    bool StopRequested() const {
        return pad.UpdateIdle.load() == UpdateRun::Idle || (frontEndStopped && frontEndStopped());
    }

    PadContext& pad;
    FrontEndLink& link;
    // A stop that the front end holds itself: a signal a handler noted, a
    // window that has ended. Set before the first run; called from any thread.
    std::function<bool()> frontEndStopped;
    // The file the user chose, for the messages that name it.
    std::string packagePath;
    // The package of the run under way, read once when it was chosen: the
    // check, the question, the writes and what the run reports all come from
    // this one copy, never from the file again. Set by the choice before the
    // run sends anything to the pad.
    PackagePtr package;
    // A package the front end read itself before the run (the command line):
    // taken in place of the file dialog. Set before the run starts.
    PackagePtr chosenPackage;
    // Repeats the mode switch of a pad that only takes that, while an
    // application-mode transfer runs.
    PeriodicThread modeSwitchTimer;
    // The title shows the boot-mode pad's device information.
    std::atomic<bool> versionShown{false};
    // A query is to stop after the read under way (the window closes).
    std::atomic<bool> queryStop{false};
};

// The version confirmation's text for a package and a pad version word.
std::string FormatVersionPrompt(std::uint32_t packageVersion, std::uint32_t deviceVersion);
// The confirmation for a checked package: the version prompt, or for a package
// that writes the ATmcu alone, its version and the pad's, which stays.
std::string FormatConfirmation(const PackageCheck& fit, std::uint32_t deviceVersion);
// A package check as a run's result: accepted, or refused with the check's words.
UpdateOutcome PackageCheckOutcome(const PackageCheck& check, const std::string& path);
// Whether the package can be sent to this pad as it is: in boot mode whole
// (its images must tile it) and against the version address of the record
// read from the pad.
PackageCheck CheckPackageForPad(const PadContext& pad, const Package& package);
// Firmware choice and confirmation: accepted when the user chose a package
// that fits and confirmed it, which is then the flow's package; cancelled or
// refused otherwise.
UpdateOutcome ChooseFirmwarePackage(FlowContext& flow);

// Why a channel did not open, as a result: another program holds the pad
// (refused, with its process ID: nothing was written), or the open failed
// with the backend's words `openError`.
UpdateOutcome ChannelNotOpened(const CHid& hid, const std::string& openError);

// What is asked of a pad once it is found: its device information in boot
// mode, its version in application mode.
class PadQuery {
public:
    explicit PadQuery(FlowContext& flow) : m_Flow(flow), m_Pad(flow.pad) {}

    // The device-found steps: open the channel, then ask. The outcome, and
    // whether the pad is usable (false when its channel would not open or its
    // device information did not come).
    struct Result {
        UpdateOutcome outcome;
        bool usable = false;
    };
    Result Run();
    // The device information and its title (boot mode): answered, or failed
    // when the pad did not answer; the failure is shown only with showFailure.
    UpdateOutcome ReadBootDeviceInfo(bool showFailure = true);

private:
    FlowContext& m_Flow;
    PadContext& m_Pad;
};

// The application-mode update: the pad leads, asking for the firmware one
// block at a time; the run answers each request from the package's first
// image. Which frame means what in which phase is the session's (appmode);
// the run reads the reports, asks the user, reads the package and says how it
// ended. Its frames also carry the version the query asks for.
class AppModeRun {
public:
    explicit AppModeRun(FlowContext& flow)
        : m_Flow(flow), m_Pad(flow.pad), m_Link(flow.link), m_Session(flow.pad.Hid) {}

    // The whole run, from the start request to the pad's last request.
    UpdateOutcome Run();
    // The version query.
    UpdateOutcome QueryVersion();

private:
    Result RunReadCycle();
    // Reacts to the frame in the pad's receive buffer, as the session reads it.
    void DispatchAppFrame();
    void ChooseAndAnnounce();
    // The image's `length` bytes from `offset`, for the pad's data request.
    void SendFirmwareBlock(std::uint32_t offset, std::uint32_t length);
    void SendEnd();
    // After the end command: the pad's failure frame in answer to it, or the
    // run's success.
    void AfterTheEnd();
    void TakeVersion(std::uint32_t version);
    void StartModeSwitchTimer();
    void StopTransfer();
    // Stops the transfer, ends the run with `outcome` and shows text 7 with
    // the outcome's reason under it.
    void ReportTransferFailure(UpdateOutcome outcome);
    // The same for a frame that could not be written.
    void ReportNotWritten(const Result& written);
    UpdateOutcome TransferOutcome(OutcomeKind kind,
                                  std::optional<ReasonSlot> cause = std::nullopt) const;

    FlowContext& m_Flow;
    PadContext& m_Pad;
    FrontEndLink& m_Link;
    AppSession m_Session;
    // Frames the run has sent since it began: what restarts its bound.
    unsigned m_Progress = 0;
    // The user chose and confirmed this run's package: the image's length is known.
    bool m_Chosen = false;
    // How the run ends, once a frame has decided it.
    std::optional<UpdateOutcome> m_End;
    // The end command went out.
    bool m_EndSent = false;
};

// The boot-mode run: choose and check a package, then erase, write and
// version every image in file order, and reset the pad.
UpdateOutcome RunBootModeUpdate(FlowContext& flow);
