/*
 * Running the boot-mode update here does nothing but refresh the update button.
 */
#include "app/UpdateController.h"

void UpdateController::RunBootModeUpdate() {
    RefreshUpdateButton();
}
