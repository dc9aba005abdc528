# The Ansible collection kiv.nic (deploy/ansible/collections/.../kiv/nic) as the tarball that
# `ansible-galaxy collection build` makes, installed with the playbooks that use it in share/kiv/ansible/
# (Runtime component): `ansible-galaxy collection install /usr/share/kiv/ansible/kiv-nic-*.tar.gz` on the
# controller. Needs ansible-galaxy (ansible-core, which scripts/setup installs); without it the build says
# so and the package holds no collection.
find_program(KIV_ANSIBLE_GALAXY ansible-galaxy)
if(NOT KIV_ANSIBLE_GALAXY)
  message(STATUS "ansible-galaxy not found: no Ansible collection in share/kiv/ansible (install ansible-core)")
  return()
endif()
set(KIV_COLLECTION_DIR ${CMAKE_SOURCE_DIR}/deploy/ansible/collections/ansible_collections/kiv/nic)
file(STRINGS ${KIV_COLLECTION_DIR}/galaxy.yml KIV_COLLECTION_VERSION REGEX "^version:")
string(REGEX REPLACE "^version:[ ]*\"?([^\" ]+)\"?.*" "\\1" KIV_COLLECTION_VERSION "${KIV_COLLECTION_VERSION}")
file(GLOB_RECURSE KIV_COLLECTION_FILES CONFIGURE_DEPENDS ${KIV_COLLECTION_DIR}/*)
list(FILTER KIV_COLLECTION_FILES EXCLUDE REGEX "/__pycache__/")
set(KIV_COLLECTION_TARBALL ${CMAKE_BINARY_DIR}/ansible/kiv-nic-${KIV_COLLECTION_VERSION}.tar.gz)
# ansible-galaxy's own tarball varies from build to build (times, the file system's order): it is packed
# again with sorted names, the time KIV_SOURCE_DATE, owner 0 and no time in the gzip header.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${KIV_COLLECTION_TARBALL}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/ansible/galaxy
  COMMAND ${KIV_ANSIBLE_GALAXY} collection build --force --output-path ${CMAKE_BINARY_DIR}/ansible/galaxy
          ${KIV_COLLECTION_DIR} >/dev/null
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/collection-tarball.py
          ${CMAKE_BINARY_DIR}/ansible/galaxy/kiv-nic-${KIV_COLLECTION_VERSION}.tar.gz ${KIV_COLLECTION_TARBALL}
          ${KIV_SOURCE_DATE}
  DEPENDS ${KIV_COLLECTION_FILES} ${CMAKE_SOURCE_DIR}/cmake/collection-tarball.py
  COMMENT "Building the Ansible collection kiv.nic ${KIV_COLLECTION_VERSION}")
add_custom_target(kiv_ansible_collection ALL DEPENDS ${KIV_COLLECTION_TARBALL})
install(FILES ${KIV_COLLECTION_TARBALL} ${CMAKE_SOURCE_DIR}/deploy/ansible/upgrade.yml
              ${CMAKE_SOURCE_DIR}/deploy/ansible/rollback.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/ansible COMPONENT Runtime)
# An ansible.cfg with the knobs that matter over SSH (pipelining, forks, ControlPersist).
install(FILES ${CMAKE_SOURCE_DIR}/deploy/ansible/package/ansible.cfg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/ansible COMPONENT Runtime)

if(KIV_TESTS)
  # The packed tarball is the same bytes however ansible-galaxy made it, and ansible-galaxy installs it.
  add_test(NAME CollectionTarball.SameBytesFromTwoBuilds
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/deploy/ansible/tests/test_collection_tarball.py
                   ${KIV_ANSIBLE_GALAXY} ${KIV_COLLECTION_DIR} ${CMAKE_SOURCE_DIR}/cmake/collection-tarball.py)
  set_tests_properties(CollectionTarball.SameBytesFromTwoBuilds PROPERTIES LABELS e2e TIMEOUT 120)
endif()
