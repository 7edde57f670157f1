// What the API layer asks of the keyboard/mouse and collaboration managers.
#pragma once

#include <cstdint>

// The capability word negotiated by the keyboard/mouse manager: 0, or -503 while the
// manager is not initialised or its session channel is not open.
int32_t get_negotiated_caps(uint32_t* caps);

// The collaboration feature flag of the current session.
bool quil_mgmt_collab_is_feature_enabled();
