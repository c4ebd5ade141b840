#include "boot/BootPacket.h"

std::array<std::uint8_t, 64> g_RecvBuffer{};
std::atomic<std::uint32_t> g_McuAddressBit{0};
