#include "boot/DeviceInfo.h"

#include "app/UpdateController.h"

GAMEAPD_INFO_T g_Info;

void UpdateController::ReadBootDeviceInfo() {}
