# Warnings shared by every target of the project.
function(vexo_set_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wformat=2 -Wcast-qual -Wnull-dereference
        $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>)
    if(VEXO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# A shared library whose only exports are those listed in its version script.
function(vexo_lock_exports target version_script)
    set_target_properties(${target} PROPERTIES
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        LINK_DEPENDS ${version_script})
    target_link_options(${target} PRIVATE
        "LINKER:--version-script=${version_script}"
        "LINKER:--no-undefined"
        "LINKER:-z,defs"
        "LINKER:-z,relro"
        "LINKER:-z,now")
endfunction()
