#pragma once

// Resource and control identifiers, shared by korvex-update.rc and the code.
#define IDD_UPDATE_DIALOG 102
#define IDR_MAINFRAME 152
#define IDC_PROGRESS 1003
#define IDC_UPDATE_BUTTON 1007
#define IDC_HINT_TEXT 1008
