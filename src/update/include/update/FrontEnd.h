#pragma once

// The seam between the core and whatever shows it to the user. The core
// publishes a ViewState, what the user sees, and asks requests, what the user
// answers; a front end renders the one and answers the others, always on its
// own interface thread, and does nothing else. The hand-over from the core's
// threads to that thread is the core's business (FrontEndLink), so that no
// front end writes it again.

#include <optional>
#include <string>

// Named apart from the platform's message-box macros and constants, so that no
// front end has to mind the order of its system headers.
enum class MessageButtons { Ok, OkCancel };
enum class UserAnswer { Ok, Cancel };

// What the user sees of the window, whole: a front end draws it as it is, with
// no memory of the states before it.
struct ViewState {
    std::string title;
    // An enabled button is the default button and holds the keyboard focus.
    bool buttonEnabled = false;
    // The progress bar, 0 to 100.
    int progress = 0;
    // The "Firmware upgraded!" notice.
    bool doneShown = false;

    friend bool operator==(const ViewState&, const ViewState&) = default;
};

// A message box: a notice (Ok) or a question (OkCancel). An empty caption
// stands for the application's name. Closing the box answers Cancel.
struct MessageRequest {
    std::string text;
    std::string caption;
    MessageButtons buttons = MessageButtons::Ok;
};

// The file-open dialog: the filter in the "label|pattern||" form and the folder
// it opens in.
struct FileRequest {
    std::string filter;
    std::string initialDirectory;
};

class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // Interface thread: show `state`.
    virtual void Render(const ViewState& state) = 0;
    // Interface thread: the user's answer to a box.
    virtual UserAnswer Answer(const MessageRequest& request) = 0;
    // Interface thread: the chosen file's full path, or nothing when the user
    // cancelled.
    virtual std::optional<std::string> Answer(const FileRequest& request) = 0;

    // Any thread: have the interface thread call FrontEndLink::Serve() soon.
    // Returns false for a front end without an event loop of its own (the
    // command line): the link then carries every call out at once on the
    // thread that makes it, one at a time.
    virtual bool Wake() = 0;
};
