// Linux hardware backend of the port layer: kiv_port_hw_ops (port.h).
#pragma once

#include "port.h"
