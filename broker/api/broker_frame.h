// Library-wide pieces of the broker library's frame that its other modules use.
#pragma once

#include <cstdint>

namespace vorna::broker {

// The product version ("1.0.0") and the build version text of vorna_broker_get_version.
const char* broker_product_version();
const char* broker_build_version();

// Initialises the smart-card resource manager the library carries; the first successful
// vorna_broker_create in a process calls it, later ones do not. The library's own card access
// (PC/SC through the platform) needs nothing, so by default nothing is initialised; a resource
// manager that needs it installs its initialiser here, and tests install a counting one.
using SmartCardInitialiser = int32_t (*)();
void broker_set_smart_card_initialiser(SmartCardInitialiser initialiser);
// Lets the next creation initialise again; tests only.
void broker_reset_smart_card_initialisation_for_tests();

}  // namespace vorna::broker
