#include "appmode/AppFrames.h"

#include "device/Hid.h"

int SendModeSwitch(CHid&) { return 0; }
