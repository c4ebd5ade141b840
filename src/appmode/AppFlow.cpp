/*
 * Controller steps for application mode; Usb_UpdateThread does its work by refreshing the update
 * button.
 */
#include "app/UpdateController.h"

void UpdateController::QueryAppVersion() {}
void UpdateController::Usb_UpdateThread() { RefreshUpdateButton(); }
void UpdateController::DispatchAppFrame() {}
void UpdateController::HandleFirmwareFrame() {}
