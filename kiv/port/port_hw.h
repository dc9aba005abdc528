// Linux hardware backend of the port layer.
#pragma once

#include <cstddef>
#include <cstdint>

int kiv_hw_port_is_open();
int kiv_hw_port_open();
uint8_t kiv_hw_in8(uint16_t port);
uint16_t kiv_hw_in16(uint16_t port);
uint32_t kiv_hw_in32(uint16_t port);
void kiv_hw_out8(uint16_t port, uint8_t v);
void kiv_hw_out16(uint16_t port, uint16_t v);
void kiv_hw_out32(uint16_t port, uint32_t v);
void *kiv_hw_phys_map(uint64_t addr, size_t len);
