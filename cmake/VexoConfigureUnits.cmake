# Run at install time (install(CODE) includes it): installs the service unit
# with its paths filled from the prefix that this install uses, which `cmake
# --install --prefix` may change after configuring. DESTDIR only says where
# the files go, not where they will run, so it is no part of the paths.
#
# In: VEXO_UNIT_TEMPLATE, VEXO_UNIT_STAGING_DIR, and the configured
# CMAKE_INSTALL_SBINDIR and unit directory as VEXO_UNIT_SBINDIR_SETTING and
# VEXO_UNIT_DIR_SETTING (each relative to the prefix, or absolute).
if(IS_ABSOLUTE "${VEXO_UNIT_SBINDIR_SETTING}")
    set(VEXO_UNIT_SBINDIR "${VEXO_UNIT_SBINDIR_SETTING}")
else()
    set(VEXO_UNIT_SBINDIR "${CMAKE_INSTALL_PREFIX}/${VEXO_UNIT_SBINDIR_SETTING}")
endif()
if(IS_ABSOLUTE "${VEXO_UNIT_DIR_SETTING}")
    set(_vexo_unit_dir "${VEXO_UNIT_DIR_SETTING}")
else()
    set(_vexo_unit_dir "${CMAKE_INSTALL_PREFIX}/${VEXO_UNIT_DIR_SETTING}")
endif()
# Installs to several prefixes may run at once: each fills a file of its own.
string(MD5 _vexo_install_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
get_filename_component(_vexo_unit_name "${VEXO_UNIT_TEMPLATE}" NAME)
set(_vexo_unit_file "${VEXO_UNIT_STAGING_DIR}/${_vexo_install_key}/${_vexo_unit_name}")
configure_file("${VEXO_UNIT_TEMPLATE}" "${_vexo_unit_file}" @ONLY)
# file(INSTALL) adds DESTDIR and records the file in the install manifest.
file(INSTALL DESTINATION "${_vexo_unit_dir}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES "${_vexo_unit_file}")
