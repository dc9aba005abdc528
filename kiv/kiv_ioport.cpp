// Opening the port-I/O driver.
#include "kiv.h"
#include "port/port.h"

// May be called repeatedly: a port driver already open is left alone.
void kiv_ioport_init() {
    if (kiv_port_is_open()) return;
    if (!kiv_port_open()) handle_error_func(1, __FILE__, __LINE__, "Cannot Open TVicPort driver\n");
}
