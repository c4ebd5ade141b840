/*
 * Builds the result record that an update step hands back and turns it into words. The record
 * keeps the cause as a string slot and the numbers apart from the text, so the sentence is put
 * together only when a reason is asked for, in whichever language is wanted then. The two name
 * functions give fixed words that do not depend on the language. Nothing here keeps state between
 * calls.
 */
#include "update/UpdateOutcome.h"

#include "support/Trace.h"

// Sets only these three fields; the numbers, file and detail keep their defaults until the caller
// fills them in.
UpdateOutcome MakeOutcome(OutcomeKind kind, OutcomeStep step, std::optional<ReasonSlot> cause) {
    UpdateOutcome outcome;
    outcome.kind = kind;
    outcome.step = step;
    outcome.cause = cause;
    return outcome;
}

const char* OutcomeKindName(OutcomeKind kind) {
    switch (kind) {
        case OutcomeKind::Upgraded:
            return "upgraded";
        case OutcomeKind::Answered:
            return "answered";
        case OutcomeKind::Accepted:
            return "accepted";
        case OutcomeKind::Cancelled:
            return "cancelled";
        case OutcomeKind::Refused:
            return "refused";
        case OutcomeKind::Failed:
            return "failed";
        case OutcomeKind::Stopped:
            return "stopped";
        case OutcomeKind::PadGone:
            return "pad-gone";
    }
    // Reached only by a value outside the enumerators, which then reads as a failure rather than a
    // success.
    return "failed";
}

const char* OutcomeStepName(OutcomeStep step) {
    switch (step) {
        case OutcomeStep::None:
            return "none";
        case OutcomeStep::Query:
            return "query";
        case OutcomeStep::Open:
            return "open";
        case OutcomeStep::Choose:
            return "choose";
        case OutcomeStep::Check:
            return "check";
        case OutcomeStep::Erase:
            return "erase";
        case OutcomeStep::Write:
            return "write";
        case OutcomeStep::Version:
            return "version";
        case OutcomeStep::Reset:
            return "reset";
        case OutcomeStep::Start:
            return "start";
        case OutcomeStep::Transfer:
            return "transfer";
        case OutcomeStep::End:
            return "end";
    }
    return "none";
}

namespace {

// The formats take their numbers in the same order in both languages.
std::string Sentence(const UpdateOutcome& outcome, unsigned language) {
    // The cause must be set before this is called, since it is dereferenced unchecked;
    // OutcomeReason tests it first.
    const OutcomeNumbers& n = outcome.numbers;
    // A number that was never recorded prints as 0, so a missing value cannot be told from a real
    // zero in the text.
    const auto get = [](const std::optional<std::uint32_t>& number) { return number.value_or(0); };
    const std::string format = LoadReasonString(*outcome.cause, language);
    // Both pointers borrow from strings that outlive the formatting below: the local format and
    // the caller's outcome.
    const char* text = format.c_str();
    const char* file = outcome.file.c_str();
// Both languages of a format take the same conversions; a test holds them to it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    switch (*outcome.cause) {
        case REASON_VERSION_ADDRESS:
            return FormatText(text, get(n.address));
        case REASON_ERASE:
            return FormatText(text, get(n.image), get(n.address), get(n.length));
        case REASON_WRITE:
            return FormatText(text, get(n.image), get(n.offset), get(n.length));
        case REASON_VERSION_WORD:
            return FormatText(text, get(n.image), get(n.address));
        case REASON_PACKAGE_SHORT:
            // The argument order is fixed by the format: bytes got come before bytes wanted, so a
            // read of 10 out of 64 passes 10, then 64.
            return FormatText(text, file, get(n.readGot), get(n.readWanted), get(n.fileOffset),
                              get(n.offset), get(n.length));
        case REASON_PACKAGE_SHRANK:
            return FormatText(text, file, get(n.fileOffset), get(n.fileLength));
        case REASON_PACKAGE_UNREADABLE:
            return FormatText(text, file, get(n.fileOffset));
        case REASON_PAD_FAILED:
        case REASON_PAD_GONE:
        case REASON_STOPPED:
        case REASON_FRAME_NOT_WRITTEN:
        case REASON_READ_FAILED:
            return FormatText(text, get(n.bytesDone), get(n.bytesTotal));
        case REASON_PAD_IN_USE:
            return FormatText(text, get(n.pid));
        case REASON_PAD_SILENT:
        case REASON_NO_PROGRESS:
            return FormatText(text, get(n.milliseconds), get(n.bytesDone), get(n.bytesTotal));
        default:
            // The text goes out unformatted, so any conversion in it would show literally; a cause
            // whose text takes numbers needs its own case above.
            return format;
    }
#pragma GCC diagnostic pop
}

}  // namespace

std::string OutcomeReason(const UpdateOutcome& outcome, unsigned language) {
    if (!outcome.cause) return outcome.detail;
    const std::string sentence = Sentence(outcome, language);
    // With the sentence "A" and the detail "B" the result is "A: B"; an empty detail leaves no
    // trailing colon.
    return outcome.detail.empty() ? sentence : sentence + ": " + outcome.detail;
}

std::string OutcomeReason(const UpdateOutcome& outcome) {
    return OutcomeReason(outcome, GetUserInterfaceLanguage());
}
