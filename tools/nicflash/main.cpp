// nicflash: the program (nicflash.cpp holds its options and steps, the other parts its work).
#include "nicflash.h"

int main(int argc, char **argv) {
    return nicflash_main(argc, argv);
}
