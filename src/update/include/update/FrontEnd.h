#pragma once

// The seam between the core and whatever shows it to the user. The core
// publishes a ViewState, what the user sees, and asks requests, what the user
// answers; a front end renders the one and answers the others, always on its
// own interface thread, and does nothing else. The hand-over from the core's
// threads to that thread is the core's business (FrontEndLink), so that no
// front end writes it again.

#include <cstdint>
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
    // The pad's version word that the title shows, as a number, for a front
    // end that writes its own words around it (the page); none for the plain
    // title.
    std::optional<std::uint32_t> titleVersion;
    // An enabled button is the default button and holds the keyboard focus.
    bool buttonEnabled = false;
    // The progress bar, 0 to 100.
    int progress = 0;
    // The "Firmware upgraded!" notice.
    bool doneShown = false;
    // Why the button stays disabled while a pad is present, in the user's
    // language, beside the instructions: another program holds the pad.
    // Empty when there is nothing to say.
    std::string notice;

    friend bool operator==(const ViewState&, const ViewState&) = default;
};

// What a box asks, so that a front end knows the question from the core's
// word for it, not from its buttons or its text.
enum class MessageKind {
    Notice,           // the user is told something: Ok
    VersionQuestion,  // write the package's version over the pad's? Ok or Cancel
    CloseQuestion,    // end the program in the middle of an update? Ok or Cancel
};

// A message box. An empty caption stands for the application's name. Closing
// the box answers Cancel.
struct MessageRequest {
    MessageKind kind = MessageKind::Notice;
    std::string text;
    std::string caption;

    MessageButtons Buttons() const {
        return kind == MessageKind::Notice ? MessageButtons::Ok : MessageButtons::OkCancel;
    }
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
