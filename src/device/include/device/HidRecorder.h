#pragma once

// A recording of the channel: every report the tool writes and reads, appended
// to a file as JSON lines, so that a session with a real pad can be replayed by
// the pad emulator as a test. The line format is in docs/emulator-interface.md.

#include <memory>
#include <string>

#include "device/HidBackend.h"

// The file to record into; empty leaves it to KORVEX_HID_RECORD.
void SetHidRecordFile(std::string path);

// `backend` with every report on its connections recorded when a record file is
// set, `backend` itself otherwise.
std::unique_ptr<HidBackend> RecordedBackend(std::unique_ptr<HidBackend> backend);
