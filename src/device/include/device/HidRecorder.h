#pragma once

// A recording of the channel: every report the tool writes and reads, appended
// to a file as JSON lines, so that a session with a real pad can be replayed by
// the pad emulator as a test. The line format is in docs/emulator-interface.md.

#include <memory>
#include <string>

#include "device/HidBackend.h"

// Starts recording into `path` (empty: KORVEX_HID_RECORD's, none when that is
// unset too), opened now, once, for the whole recording. Only a regular file is
// taken, and never through a link; else the reason, with the path, and nothing
// is recorded. Without a start, the first backend records into KORVEX_HID_RECORD's.
std::string StartHidRecording(std::string path);
// Closes the recording; a later backend looks at KORVEX_HID_RECORD again.
void EndHidRecording();
// Why the recording stopped before its end (a write that failed: a full disk, a
// limit on the file's size), empty while it goes on. A recording that cannot be
// written stops; it never holds the run.
std::string HidRecordingStopped();

// `backend` with every report on its connections recorded when a record file is
// set, `backend` itself otherwise.
std::unique_ptr<HidBackend> RecordedBackend(std::unique_ptr<HidBackend> backend);
