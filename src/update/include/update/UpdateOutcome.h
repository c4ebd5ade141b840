#pragma once

// What a run ended with: the update in either mode, the pad's information or
// version query, the package check. Every front end shows this one result,
// the window under its box, the log, the command line and its --json.

#include <cstdint>
#include <optional>
#include <string>

#include "support/LangStrings.h"

enum class OutcomeKind {
    Upgraded,   // the pad took every image and was told the update is over
    Answered,   // the query got its answer
    Accepted,   // the package fits the pad
    Cancelled,  // the user declined; the pad was not changed
    Refused,    // the pad or the package does not allow the update; nothing was written
    Failed,     // a step was not answered or not carried out
    Stopped,    // the user's stop, or a front end's, ended the run
    PadGone,    // the pad was unplugged or its channel closed
};

enum class OutcomeStep {
    None,
    Query,   // the information record or the version
    Open,    // the pad's channel
    Choose,  // the file and the version question
    Check,   // the package against the pad
    Erase,
    Write,    // boot-mode image blocks
    Version,  // the version word
    Reset,
    Start,     // the application-mode start request and its answer
    Transfer,  // application-mode data blocks
    End,       // the application-mode end command
};

// The numbers that matter for the step; a run fills in those it knows.
struct OutcomeNumbers {
    std::optional<std::uint32_t> image;       // 1 for the package's first image
    std::optional<std::uint32_t> offset;      // within the image
    std::optional<std::uint32_t> length;      // of the image, or of the region erased
    std::optional<std::uint32_t> bytesDone;   // of the package, written or sent
    std::optional<std::uint32_t> bytesTotal;  // of the package, to write or send
    std::optional<std::uint32_t> address;     // on the pad
    std::optional<std::uint32_t> status;      // the status word the pad answered
    std::optional<std::uint32_t> fileOffset;  // in the package file
    std::optional<std::uint32_t> fileLength;  // of the package file when it was opened
    std::optional<std::uint32_t> readGot;     // bytes a read of the package returned
    std::optional<std::uint32_t> readWanted;  // bytes it asked for
    std::optional<std::uint32_t> milliseconds;
    std::optional<std::uint32_t> pid;  // of the program that holds the pad
};

struct UpdateOutcome {
    OutcomeKind kind = OutcomeKind::Failed;
    OutcomeStep step = OutcomeStep::None;
    // The text that says why; none for a run that did what it was for.
    std::optional<ReasonSlot> cause;
    OutcomeNumbers numbers;
    // The package, for a cause that names it.
    std::string file;
    // The lower layers' own words, each with its context in front.
    std::string detail;

    bool Succeeded() const {
        return kind == OutcomeKind::Upgraded || kind == OutcomeKind::Answered ||
               kind == OutcomeKind::Accepted;
    }
};

// Another program holds the pad (with its process ID when it could be told).
inline bool PadInUse(const UpdateOutcome& outcome) {
    return outcome.cause == REASON_PAD_IN_USE || outcome.cause == REASON_PAD_HELD;
}

UpdateOutcome MakeOutcome(OutcomeKind kind, OutcomeStep step,
                          std::optional<ReasonSlot> cause = std::nullopt);

// "upgraded", "pad-gone", ...; "erase", "transfer", ...: the names --json uses.
const char* OutcomeKindName(OutcomeKind kind);
const char* OutcomeStepName(OutcomeStep step);

// Why the run ended, in `language` with its numbers, the lower layers' words
// after a colon; empty for a run that did what it was for.
std::string OutcomeReason(const UpdateOutcome& outcome, unsigned language);
// The same in the user's interface language.
std::string OutcomeReason(const UpdateOutcome& outcome);
