// Opening the port-I/O driver.
#include "kiv.h"
#include "port/port.h"

int kiv_ioport_init(kiv_err_t *err) {
    if (kiv_port_is_open()) return 0;
    if (!kiv_port_open()) return kiv_err(err, "Cannot Open TVicPort driver\n");
    return 0;
}

void kiv_ioport_init() {
    kiv_err_t err;
    if (kiv_ioport_init(&err) != 0) kiv_report(&err);
}
