#pragma once

// A pad that plays back a recording of the tool's channel: each report the tool
// writes is compared with the next one it wrote in the recording and answered
// with the reports it read after that one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PadState.h"

namespace pademu {

// One written report of a recording and the reports read after it.
struct ReplayStep {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::vector<std::uint8_t> request;
    std::vector<std::vector<std::uint8_t>> answers;
    unsigned line = 0;  // of the written report in the file
    // Where the interface was attached (empty in recordings made before it was written).
    std::string iface;
};

struct Recording {
    std::vector<ReplayStep> steps;
};

// Reads a recording's JSON lines; false with the line and what is wrong with it.
bool ReadRecording(const std::string& path, Recording& recording, std::string& error);
bool ParseRecording(const std::string& text, Recording& recording, std::string& error);

// One recording per interface, in the order each first wrote: a run that updated several pads
// is played back by as many pads.
std::vector<Recording> SplitByInterface(const Recording& recording);

class ReplayFirmware {
public:
    explicit ReplayFirmware(std::shared_ptr<const Recording> recording)
        : recording_(std::move(recording)) {}

    // `report` is the whole datagram as the tool wrote it.
    void Handle(const std::vector<std::uint8_t>& report, Reaction& reaction);

    // Every answered request of the recording has been written and answered.
    bool Complete() const;
    bool Mismatched() const { return mismatched_; }

private:
    std::size_t NextAnswered() const;

    std::shared_ptr<const Recording> recording_;
    std::size_t next_ = 0;
    bool mismatched_ = false;
};

}  // namespace pademu
