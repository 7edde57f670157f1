// Interface choice of the media socket, apart from the system's list so that tests can feed it.
#pragma once

#include <cstdint>

#include "core/transport/sock.h"

// The index of the first usable entry of `family` (QUIL_AF_INET or QUIL_AF_INET6) among the
// first 25 entries, or -1. Wildcard addresses are never chosen.
int32_t vgmac_pick_interface(const quil_sock_intf* entries, uint32_t count, int32_t family);
