/*
 * Choosing a firmware package returns 0 at once, with no file consulted.
 */
#include "app/UpdateController.h"

int UpdateController::ChooseFirmwarePackage() { return 0; }
