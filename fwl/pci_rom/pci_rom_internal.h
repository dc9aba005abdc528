// Records of the PCI expansion-ROM format as PCI defines it (the PCI Local Bus standard; PCI Firmware 3.0
// for revision 3 of the data structure). All fields are little-endian; code reads them through
// pci_rom_le16 at the offsets of these records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pci_rom.h"

#define PCI_ROM_SIGNATURE 0xAA55
#define PCI_ROM_IMAGE_UNIT 512
#define PCI_ROM_LAST_IMAGE 0x80
#define PCI_ROM_CODE_X86 0
#define PCI_ROM_CODE_EFI 3
#define PCI_ROM_PC_CHECKSUM_FIXUP 0x06 // image byte the merge adjusts to keep a PC image's checksum

// Header common to all images.
struct pci_rom {
    uint16_t ROM_Signature;
    uint8_t Reserved[22];
    uint16_t Pointer_to_PCI_data_structure;
};

// Header of a PC-compatible (x86) image.
struct pci_rom_pc {
    uint16_t ROM_Signature;
    uint8_t Initialization_Size;
    uint8_t Entry[3];
    uint8_t Reserved[18];
    uint16_t Pointer_to_PCI_data_structure;
};

// Header of an EFI image.
struct pci_rom_efi {
    uint16_t ROM_Signature;
    uint16_t Initialization_Size;
    uint8_t Signature[4];
    uint16_t Subsystem;
    uint16_t Machine;
    uint16_t Compression;
    uint8_t Reserved[8];
    uint16_t Offset_to_EFI_Image;
    uint16_t Pointer_to_PCI_data_structure;
};

// PCI Data Structure.
struct pci {
    char Signature[4]; // "PCIR"
    uint16_t Vendor_Identification;
    uint16_t Device_Identification;
    uint16_t Reserved;
    uint16_t PCI_Data_Structure_Length;
    uint8_t PCI_Data_Structure_Revision;
    uint8_t Class_Code[3];
    uint16_t Image_Length; // 512-byte units
    uint16_t Revision_Level_of_Code_Data;
    uint8_t Code_Type;
    uint8_t Indicator; // bit 7: last image
    uint16_t Reserved2;
};

// PCI Data Structure, revision 3.
struct pci_rev3 {
    char Signature[4];
    uint16_t Vendor_Identification;
    uint16_t Device_Identification;
    uint16_t Device_List_Pointer;
    uint16_t PCI_Data_Structure_Length;
    uint8_t PCI_Data_Structure_Revision;
    uint8_t Class_Code[3];
    uint16_t Image_Length;
    uint16_t Revision_Level;
    uint8_t Code_Type;
    uint8_t Last_Image_Indicator;
    uint16_t Maximum_Run_time_Image_Length;
    uint16_t Pointer_to_Configuration_Utility_Code_Header;
    uint16_t Pointer_to_DMTF_CLP_Entry_Point;
};

static_assert(sizeof(pci_rom) == 26);
static_assert(offsetof(pci_rom, Reserved) == 0x02);
static_assert(offsetof(pci_rom, Pointer_to_PCI_data_structure) == 0x18);
static_assert(sizeof(pci_rom_pc) == 26);
static_assert(offsetof(pci_rom_pc, Initialization_Size) == 0x02);
static_assert(offsetof(pci_rom_pc, Entry) == 0x03);
static_assert(offsetof(pci_rom_pc, Reserved) == PCI_ROM_PC_CHECKSUM_FIXUP);
static_assert(offsetof(pci_rom_pc, Pointer_to_PCI_data_structure) == 0x18);
static_assert(sizeof(pci_rom_efi) == 26);
static_assert(offsetof(pci_rom_efi, Initialization_Size) == 0x02);
static_assert(offsetof(pci_rom_efi, Signature) == 0x04);
static_assert(offsetof(pci_rom_efi, Subsystem) == 0x08);
static_assert(offsetof(pci_rom_efi, Machine) == 0x0A);
static_assert(offsetof(pci_rom_efi, Compression) == 0x0C);
static_assert(offsetof(pci_rom_efi, Reserved) == 0x0E);
static_assert(offsetof(pci_rom_efi, Offset_to_EFI_Image) == 0x16);
static_assert(offsetof(pci_rom_efi, Pointer_to_PCI_data_structure) == 0x18);
static_assert(sizeof(pci) == 24);
static_assert(offsetof(pci, Vendor_Identification) == 0x04);
static_assert(offsetof(pci, Device_Identification) == 0x06);
static_assert(offsetof(pci, Reserved) == 0x08);
static_assert(offsetof(pci, PCI_Data_Structure_Length) == 0x0A);
static_assert(offsetof(pci, PCI_Data_Structure_Revision) == 0x0C);
static_assert(offsetof(pci, Class_Code) == 0x0D);
static_assert(offsetof(pci, Image_Length) == 0x10);
static_assert(offsetof(pci, Revision_Level_of_Code_Data) == 0x12);
static_assert(offsetof(pci, Code_Type) == 0x14);
static_assert(offsetof(pci, Indicator) == 0x15);
static_assert(offsetof(pci, Reserved2) == 0x16);
static_assert(sizeof(pci_rev3) == 28);
static_assert(offsetof(pci_rev3, Device_List_Pointer) == 0x08);
static_assert(offsetof(pci_rev3, Last_Image_Indicator) == 0x15);
static_assert(offsetof(pci_rev3, Maximum_Run_time_Image_Length) == 0x16);
static_assert(offsetof(pci_rev3, Pointer_to_Configuration_Utility_Code_Header) == 0x18);
static_assert(offsetof(pci_rev3, Pointer_to_DMTF_CLP_Entry_Point) == 0x1A);

inline unsigned pci_rom_le16(const uint8_t *p) {
    return (unsigned)p[0] | (unsigned)p[1] << 8;
}

// Offset of an image's PCI Data Structure.
inline unsigned pci_rom_pcids_off(const uint8_t *img) {
    return pci_rom_le16(img + offsetof(pci_rom, Pointer_to_PCI_data_structure));
}
// Length in bytes of the image whose PCI Data Structure is at d.
inline size_t pci_rom_image_len(const uint8_t *d) {
    return (size_t)pci_rom_le16(d + offsetof(pci, Image_Length)) * PCI_ROM_IMAGE_UNIT;
}
