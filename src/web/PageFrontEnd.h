#pragma once

// The page as a front end: it renders into the page through the host object
// and asks its dialogs there. The page has one thread and no event loop of the
// core's: every call is carried out at once, and a question waits for the
// user's answer by yielding to the browser (Asyncify).

#include <optional>
#include <string>

#include "update/FrontEnd.h"

class PageFrontEnd final : public FrontEnd {
public:
    void Render(const ViewState& state) override;
    UserAnswer Answer(const MessageRequest& request) override;
    // The page hands its package over before the press; a run that still asks
    // for a file is answered as a cancelled choice.
    std::optional<std::string> Answer(const FileRequest& request) override;
    bool Wake() override { return false; }
};

// The state as the host object takes it (docs/web.md).
std::string ViewStateJson(const ViewState& state);
