# What `cmake --install` puts where, in the layout of a distribution package:
#   sbin/               the six hardware programs (they need root on real hardware)
#   bin/                kivscan, kivsim, kivbundle
#   share/man/man{1,5,8} the manual pages (built from doc/, see doc/CMakeLists.txt)
#   share/bash-completion/completions/   one completion per program
#   share/kiv/          the GDB target description of the card's processor; sample machine descriptions
#   share/doc/kiv/      README.md and the copyright file
#   lib/, include/kiv/  the board-access library with its CMake package (find_package(kiv)) and pkg-config
#                       file; the simulated machine's library is its own component
#
# Components: Runtime (programs, pages, completions, data), Development (library, headers, package files),
# Simulator (the simulated machine's library and headers, for programs that test against it).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_HARDWARE_PROGRAMS nicflash nicdbgd memsweep ramcheck mmiorate linkfix)
set(KIV_OWN_PROGRAMS kivscan kivsim kivbundle)
if(NOT KIV_SIMULATOR)
  # A build without the simulator has no kivsim, no sample machines and no simulator component.
  list(REMOVE_ITEM KIV_OWN_PROGRAMS kivsim)
endif()
set(KIV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)

install(TARGETS ${KIV_HARDWARE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT Runtime)
install(TARGETS ${KIV_OWN_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

install(FILES ${CMAKE_SOURCE_DIR}/tools/gdb/pelix-target.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv
        COMPONENT Runtime)
install(FILES ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kiv COMPONENT Runtime)

if(KIV_SIMULATOR)
# The presets of kivsim as plain descriptions, written by the built kivsim so they are exactly what
# `kivsim create DIR PRESET` writes; a user copies one and edits it.
set(KIV_MACHINES_DIR ${CMAKE_BINARY_DIR}/share/machines)
add_custom_command(
  OUTPUT ${KIV_MACHINES_DIR}/.stamp
  COMMAND ${CMAKE_COMMAND} -DKIVSIM=$<TARGET_FILE:kivsim> -DOUT=${KIV_MACHINES_DIR} -P
          ${CMAKE_SOURCE_DIR}/cmake/write-machines.cmake
  DEPENDS kivsim ${CMAKE_SOURCE_DIR}/cmake/write-machines.cmake
  COMMENT "Writing the sample machine descriptions")
add_custom_target(kiv_machines ALL DEPENDS ${KIV_MACHINES_DIR}/.stamp)
install(DIRECTORY ${KIV_MACHINES_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/machines COMPONENT Runtime
        FILES_MATCHING PATTERN "*.toml")
endif()

# Bash completion: one script serves every program; each program's name is a link to it, as
# bash-completion loads a completion by the command's name.
set(KIV_COMPLETIONS_DIR ${CMAKE_BINARY_DIR}/share/completions)
file(MAKE_DIRECTORY ${KIV_COMPLETIONS_DIR})
configure_file(${CMAKE_SOURCE_DIR}/completion/kiv.bash ${KIV_COMPLETIONS_DIR}/nicflash COPYONLY)
set(KIV_COMPLETION_FILES ${KIV_COMPLETIONS_DIR}/nicflash)
foreach(prog IN LISTS KIV_HARDWARE_PROGRAMS KIV_OWN_PROGRAMS)
  if(NOT prog STREQUAL "nicflash")
    file(CREATE_LINK nicflash ${KIV_COMPLETIONS_DIR}/${prog} SYMBOLIC)
    list(APPEND KIV_COMPLETION_FILES ${KIV_COMPLETIONS_DIR}/${prog})
  endif()
endforeach()
install(FILES ${KIV_COMPLETION_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT Runtime)

# The library. Headers go to include/kiv; a program includes "kiv.h" (with -I.../include/kiv) or
# <kiv/kiv.h>.
target_include_directories(kiv INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kiv>
                                         $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set(KIV_LIBRARIES kiv kivxcalls)
if(KIV_SIMULATOR)
  target_include_directories(kivsim_core INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kiv/sim>)
  set_target_properties(kivsim_core PROPERTIES EXPORT_NAME sim)
  # Installed, kiv::kiv brings the simulated backend (kiv::port_sim, on the simulated machine kiv::sim), as
  # a build with the simulator does for its programs: a program of the user's runs on a KIV_SIM machine.
  set_target_properties(kiv_port_sim PROPERTIES EXPORT_NAME port_sim)
  target_link_libraries(kiv INTERFACE $<INSTALL_INTERFACE:kiv::port_sim>)
  list(APPEND KIV_LIBRARIES kiv_port_sim)
endif()
install(TARGETS ${KIV_LIBRARIES} EXPORT kivTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT Development)
install(FILES kiv/kiv.h kiv/kiv_gen.h kiv/kiv_memtest.h kiv/xcalls.h kiv/kiv_lram.h kiv/kiv_old.h kiv/kiv_jq9.h
              kiv/kiv_cli.h kiv/kiv_link.h kiv/kiv_card.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv COMPONENT Development)
install(FILES kiv/port/port.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv/port COMPONENT Development)
install(EXPORT kivTargets NAMESPACE kiv:: DESTINATION ${KIV_CMAKE_DIR} COMPONENT Development)

# The firmware library beside it: kiv::fwl is the upgrade engine and what is done to a running card
# (fwl/card/), on top of the firmware formats (kiv::fwl_formats: images, bundles, CRC-32, inflate) and the
# option-ROM library (kiv::pci_rom). Its headers go to include/kiv as well.
foreach(lib kivfwl kivfwl_card pci_rom)
  target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kiv>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
set_target_properties(kivfwl_card PROPERTIES EXPORT_NAME fwl)
set_target_properties(kivfwl PROPERTIES EXPORT_NAME fwl_formats)
install(TARGETS kivfwl_card kivfwl pci_rom EXPORT kivFwlTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT Development)
install(FILES fwl/kiv_fwl.h fwl/kiv_fwl_build.h fwl/card/kiv_upgrade.h fwl/card/kiv_backup.h
              fwl/card/kiv_card_id.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv COMPONENT Development)
file(GLOB KIV_FWL_TQ_HEADERS ${CMAKE_SOURCE_DIR}/fwl/tq/*.h)
install(FILES ${KIV_FWL_TQ_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv/tq COMPONENT Development)
install(FILES fwl/pci_rom/pci_rom.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv/pci_rom COMPONENT Development)
install(EXPORT kivFwlTargets NAMESPACE kiv:: DESTINATION ${KIV_CMAKE_DIR} COMPONENT Development)

if(KIV_SIMULATOR)
  install(TARGETS kivsim_core EXPORT kivSimTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Simulator)
  file(GLOB KIV_SIM_HEADERS ${CMAKE_SOURCE_DIR}/sim/*.h)
  install(FILES ${KIV_SIM_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv/sim COMPONENT Simulator)
  install(EXPORT kivSimTargets NAMESPACE kiv:: DESTINATION ${KIV_CMAKE_DIR} COMPONENT Simulator)
endif()

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kivConfig.cmake.in ${CMAKE_BINARY_DIR}/kivConfig.cmake
                              INSTALL_DESTINATION ${KIV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kivConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kivConfig.cmake ${CMAKE_BINARY_DIR}/kivConfigVersion.cmake
        DESTINATION ${KIV_CMAKE_DIR} COMPONENT Development)

# pkg-config: `pkg-config --cflags --libs kiv` (the simulated machine's library included, which the board
# library uses when KIV_SIM names a machine).
file(RELATIVE_PATH KIV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KIV_PC_TO_PREFIX "${KIV_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/kiv.pc.in ${CMAKE_BINARY_DIR}/kiv.pc @ONLY)
# `pkg-config --cflags --libs kiv-fwl`: the firmware library (the upgrade engine) with the board library.
configure_file(${CMAKE_SOURCE_DIR}/cmake/kiv-fwl.pc.in ${CMAKE_BINARY_DIR}/kiv-fwl.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kiv.pc ${CMAKE_BINARY_DIR}/kiv-fwl.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)
