# Debian packages by CPack (cpack -G DEB in the build directory):
#   kiv       the programs, their manual pages and completions, the GDB target description, sample machines,
#             the Ansible collection kiv.nic with its playbooks
#   kiv-dev   the board-access library with headers, CMake package and pkg-config file; the simulated
#             machine's library
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the library goes to the multiarch directory.
set(KIV_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages (their version is PROJECT_VERSION-REVISION)")
set(KIV_MAINTAINER "kiv maintainers <maintainers@kiv.example.org>" CACHE STRING "Maintainer field of the packages")

# Each package's copyright file and Debian changelog (dated by the last commit) in its doc directory.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%aD OUTPUT_VARIABLE KIV_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT KIV_CHANGELOG_DATE)
  string(TIMESTAMP KIV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${CMAKE_SOURCE_DIR}/doc/changelog.Debian.in ${CMAKE_BINARY_DIR}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.Debian.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/changelog.Debian
  VERBATIM)
add_custom_target(kiv_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
foreach(pkg_component kiv:Runtime kiv-dev:Development)
  string(REPLACE ":" ";" pc ${pkg_component})
  list(GET pc 0 pkg)
  list(GET pc 1 component)
  install(FILES ${CMAKE_SOURCE_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR "kiv")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KIV_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT ${KIV_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL Runtime Development Simulator)
set(CPACK_COMPONENT_RUNTIME_GROUP runtime)
set(CPACK_COMPONENT_DEVELOPMENT_GROUP dev)
set(CPACK_COMPONENT_SIMULATOR_GROUP dev)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kiv.example.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kiv)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
# bash-completion loads the programs' completions (share/bash-completion/completions) by their names.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "gdb-multiarch, pciutils")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "firmware upgrade and diagnostics for Vorn PCI Express network cards
kiv services Vorn PCI and PCI Express network cards from a Linux host:
nicflash upgrades the firmware in a card's EEPROM and verifies it,
nicdbgd lets GDB read and write the card processor's memory, memsweep,
ramcheck, mmiorate and linkfix test the card's memory, its programmed-I/O
rate and the chipset's PCI Express links. kivscan shows the bus as the
programs see it; kivsim creates simulated machines on which every program
runs without hardware; kivbundle builds and checks firmware bundle files.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME kiv-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "zlib1g-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "board-access library for Vorn PCI Express network cards (development)
The static library kiv, on which the kiv programs stand: PCI configuration
access, bus scan, card selection and opening, card memory and EEPROM
access. It comes with its headers, a CMake package (find_package(kiv))
and a pkg-config file (kiv), and with the library of the simulated machine
(find_package(kiv COMPONENTS sim)) that stands in for the hardware.")

# The Ansible collection's tarball and playbooks in share/kiv/ansible/ of the kiv package.
include(${CMAKE_SOURCE_DIR}/cmake/ansible-collection.cmake)

include(CPack)
