#pragma once

// The one small interface through which the core reaches the user: the window
// implements it with widgets, the command line with a terminal, tests with a
// script. Calls may come from the worker thread; an implementation carries them
// out on its own UI thread and returns when they are done.

#include <cstdint>
#include <functional>
#include <string>

#include "update/FrontEnd.h"

class UpdateUi {
public:
    virtual ~UpdateUi() = default;

    // Progress bar position, 0 to 100.
    virtual void SetProgress(int percent) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void EnableUpdateButton(bool enable) = 0;
    // The "Firmware upgraded!" notice.
    virtual void ShowDoneText(bool show) = 0;
    // Timer `id` fires every periodMs on the UI thread and calls the core's OnTimer.
    virtual void SetTimer(unsigned id, unsigned periodMs) = 0;
    virtual void KillTimer(unsigned id) = 0;

    // A message box owned by the window; an empty caption stands for the
    // application's name. Closing the box answers Cancel.
    virtual UserAnswer ShowMessage(const std::string& text, const std::string& caption,
                                   MessageButtons buttons) = 0;
    // The file-open dialog: filter in the "label|pattern||" form, the folder it
    // opens in. Returns false when the user cancels; the full path otherwise.
    virtual bool ChooseFile(const std::string& filter, const std::string& initialDirectory,
                            std::string& chosenPath) = 0;

    // Serve a descriptor on the UI event loop: call onReadable whenever it is
    // readable. Used for hot-plug notifications; a front end without an event
    // loop may ignore it.
    virtual void WatchDescriptor(int fd, std::function<void()> onReadable) = 0;

    // Runs `call` on the UI thread later, without waiting for it; dropped once
    // the front end has ended. A front end without an event loop of its own
    // runs it at once on the calling thread.
    virtual void Post(std::function<void()> call) { call(); }

    // Runs `task` later on the UI thread without waiting for it; dropped when the
    // window has ended. A front end without an event loop drops it at once: it
    // looks at the pad itself when it needs to.
    virtual void PostToUiThread(std::function<void()> task) { static_cast<void>(task); }
};
