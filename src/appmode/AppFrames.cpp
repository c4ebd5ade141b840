#include "appmode/AppFrames.h"

#include "app/UpdateState.h"
#include "device/Hid.h"

int SendAppCommand(CHid&, std::uint8_t, std::uint8_t) { return 0; }
int SendFirmwarePacket(CHid&, std::uint8_t, const std::uint8_t*, int) { return 0; }
int SendFirmwareInfo(CHid&, const UpdateStateRecord&) { return 0; }
int SendModeSwitch(CHid&) { return 0; }
