// <windows.h> first, then the core: a core name that one of its macros takes
// (IDOK, IDCANCEL, MessageBox) stops this file from compiling, whatever order
// a front end or a backend includes its headers in.

#include <gtest/gtest.h>
#include <windows.h>

#include "support/ScriptedUi.h"
#include "update/UpdateController.h"

#if !defined(MessageBox) || !defined(IDOK) || !defined(IDCANCEL)
#error "<windows.h> no longer defines the macros this file guards against"
#endif

namespace {

// A fresh controller counts as running until its start, so closing asks first.
TEST(WindowsNames, TheCloseQuestionIsAnsweredBesideWindowsH) {
    for (const UserAnswer answer : {UserAnswer::Cancel, UserAnswer::Ok}) {
        SCOPED_TRACE(answer == UserAnswer::Ok ? "OK" : "Cancel");
        ScriptedUi ui;
        UpdateController controller(ui);
        ui.QueueAnswer(answer);
        EXPECT_EQ(controller.OnCloseRequest(), answer == UserAnswer::Ok);
        ASSERT_EQ(ui.Messages().size(), 1u);
        EXPECT_EQ(ui.Messages()[0].buttons, MessageButtons::OkCancel);
        EXPECT_EQ(controller.RunState(),
                  answer == UserAnswer::Ok ? UpdateRun::Idle : UpdateRun::Running);
    }
}

}  // namespace
