#pragma once

// A scripted stand-in for the hidapi functions the tool calls, so that the
// hidapi backend runs in a test without a HID device. Each case sets the
// interfaces, what an open does, and what each read returns; what the backend
// wrote and the time-outs it asked for are kept for the test to check.
//
// Pads in a bridge directory are served by pad emulators' sockets instead, and
// their reads behave as hidraw's do: the report-ID byte of a pad without
// numbered reports is not handed over.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace fakehid {

struct Interface {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// What one hid_read_timeout call does with a scripted interface.
struct ReadStep {
    int result = 0;                   // bytes returned, 0 for nothing, -1 for an error
    std::vector<std::uint8_t> bytes;  // the bytes returned when result > 0
    int error = 0;                    // errno left by an error
    bool removeNode = false;          // the node at the interface's path vanishes first
};

struct Script {
    std::vector<Interface> interfaces;  // listed in this order, duplicates kept
    int openError = 0;                  // errno of a refused hid_open_path, 0 opens
    std::deque<ReadStep> reads;         // then: no report until the time-out has passed
    // Every pad emulator socket in this directory is listed after the interfaces
    // above, and opening it connects to the pad; empty for none.
    std::string bridgeDirectory;

    // Seen by the fake.
    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<int> readTimeouts;
    int enumerations = 0;
    int enumerationsFreed = 0;
    int opens = 0;
    int closes = 0;
};

// The one script all fake functions follow; reset before each case.
Script& Current();
void Reset();

}  // namespace fakehid
