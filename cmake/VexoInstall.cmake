# Where installed programs and libraries look for ours.
#
# Below a prefix whose library directory the loader does not search by
# itself (/usr/local, /opt/..., a home directory), each installed binary
# carries a RUNPATH relative to its own location, so the tree works from
# whatever --prefix or DESTDIR it is installed to, without ldconfig or
# LD_LIBRARY_PATH. In a system library directory (a /usr package) there is
# no RUNPATH, as distributions require.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(_vexo_full_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
    set(_vexo_full_libdir "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
endif()
set(_vexo_system_libdir OFF)
foreach(_dir IN LISTS CMAKE_C_IMPLICIT_LINK_DIRECTORIES CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    if(_dir STREQUAL _vexo_full_libdir)
        set(_vexo_system_libdir ON)
    endif()
endforeach()
if(_vexo_system_libdir)
    set(_vexo_runpath_default OFF)
else()
    set(_vexo_runpath_default ON)
endif()
option(VEXOPEXA_INSTALL_RUNPATH
    "Give installed binaries a RUNPATH relative to themselves (default: ON unless the libdir is a system one)"
    ${_vexo_runpath_default})

# Sets the install RUNPATH of an installed target that links our libraries.
function(vexo_install_runpath target)
    if(NOT VEXOPEXA_INSTALL_RUNPATH)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}"
           OR IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
            set(runpath "${_vexo_full_libdir}")
        else()
            # bin/ and sbin/ lie one level below the prefix.
            set(runpath "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
        endif()
    else()
        set(runpath "$ORIGIN")
    endif()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
endfunction()
