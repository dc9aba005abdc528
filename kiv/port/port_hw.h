// Linux hardware backend of the port layer: kiv_port_hw_ops (port.h).
#pragma once

#include "port.h"

// The resource file of a BAR that refused the last physical mapping, or null when none did.
const char *kiv_port_hw_refused_file();
