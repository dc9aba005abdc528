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
add_custom_command(
  OUTPUT ${KIV_COLLECTION_TARBALL}
  COMMAND ${KIV_ANSIBLE_GALAXY} collection build --force --output-path ${CMAKE_BINARY_DIR}/ansible
          ${KIV_COLLECTION_DIR} >/dev/null
  DEPENDS ${KIV_COLLECTION_FILES}
  COMMENT "Building the Ansible collection kiv.nic ${KIV_COLLECTION_VERSION}")
add_custom_target(kiv_ansible_collection ALL DEPENDS ${KIV_COLLECTION_TARBALL})
install(FILES ${KIV_COLLECTION_TARBALL} ${CMAKE_SOURCE_DIR}/deploy/ansible/upgrade.yml
              ${CMAKE_SOURCE_DIR}/deploy/ansible/rollback.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/ansible COMPONENT Runtime)
# An ansible.cfg with the knobs that matter over SSH (pipelining, forks, ControlPersist).
install(FILES ${CMAKE_SOURCE_DIR}/deploy/ansible/package/ansible.cfg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/ansible COMPONENT Runtime)
