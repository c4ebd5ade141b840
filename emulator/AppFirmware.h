#pragma once

// The running firmware of a DeviceType 1, 2 or 4 pad: answers the application-mode frames and
// leads a firmware transfer by asking for one block after another.

#include <cstdint>
#include <span>

#include "PadOptions.h"
#include "PadState.h"

namespace pademu {

inline constexpr std::uint8_t kAppFrameFirmware = 22;
inline constexpr std::uint8_t kAppFrameStartAnswer = 25;
inline constexpr std::uint8_t kAppFrameStartRequest = 26;
inline constexpr std::uint8_t kAppFramePoll = 29;
inline constexpr std::uint8_t kAppFrameModeSwitch = 80;

inline constexpr std::uint8_t kAppCmdFirmwareData = 0;
inline constexpr std::uint8_t kAppCmdFirmwareInfo = 1;
inline constexpr std::uint8_t kAppCmdFirmwareEnd = 2;
inline constexpr std::uint8_t kAppCmdVersion = 4;
inline constexpr std::uint8_t kSetFirmwareData = 20;

class AppFirmware {
public:
    AppFirmware(const PadOptions& options, int device_type, std::uint32_t version,
                PadCounts& counts, AppTransfer& transfer)
        : options_(options),
          device_type_(device_type),
          version_(version),
          counts_(counts),
          transfer_(transfer) {}

    void Handle(const Payload& request, Reaction& reaction);

    std::uint32_t Version() const { return version_; }

private:
    void HandleFirmwareFrame(const Payload& request, std::uint16_t body_length, Reaction& reaction);
    void RequestBlock(Reaction& reaction);
    void SendStartAnswer(Reaction& reaction);
    void SendFailure(Reaction& reaction);

    const PadOptions& options_;
    int device_type_;
    std::uint32_t version_;
    PadCounts& counts_;
    AppTransfer& transfer_;
    // The version received, while old_version_answers_after_end still holds it back.
    std::uint32_t next_version_ = 0;
    unsigned old_answers_left_ = 0;
    bool request_outstanding_ = false;
    unsigned polls_in_a_row_ = 0;
    bool jammed_ = false;
    // Repeats the start answer and asks for nothing (repeat_start_answer_every_polls).
    bool stuck_ = false;
};

// A payload holding one frame of type `type` with `body`: the length byte, then the frame.
Payload AppFrame(std::uint8_t type, std::span<const std::uint8_t> body);
// A type-22 frame with a firmware command and its data (none when empty).
Payload AppFirmwareFrame(std::uint8_t command, std::span<const std::uint8_t> data);

}  // namespace pademu
