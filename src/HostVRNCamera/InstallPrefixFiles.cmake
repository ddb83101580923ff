# Install-time step: writes the camera service's unit and producer description for the prefix
# being installed into. Each file is rewritten only when its content changes.
#   in: HOSTVRN_UNIT_TEMPLATE, HOSTVRN_UNIT_DIR, HOSTVRN_BINDIR, HOSTVRN_CONFIG_DIR,
#       HOSTVRN_APP_EXECUTABLE, HOSTVRN_APP_IDENTIFIER; CMAKE_INSTALL_PREFIX, DESTDIR.

foreach(var IN ITEMS HOSTVRN_UNIT_DIR HOSTVRN_BINDIR HOSTVRN_CONFIG_DIR HOSTVRN_APP_EXECUTABLE)
    cmake_path(ABSOLUTE_PATH ${var} BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
endforeach()

function(hostvrn_install_text path text)
    set(target "$ENV{DESTDIR}${path}")
    if(EXISTS "${target}")
        file(READ "${target}" current)
        if(current STREQUAL text)
            message(STATUS "Up-to-date: ${target}")
            return()
        endif()
    endif()
    message(STATUS "Installing: ${target}")
    get_filename_component(folder "${target}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(WRITE "${target}.new" "${text}")
    file(CHMOD "${target}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(RENAME "${target}.new" "${target}")
endfunction()

# The unit names its folders, so the service finds them wherever the prefix lies.
file(READ "${HOSTVRN_UNIT_TEMPLATE}" unit)
string(REPLACE "@HOSTVRN_CAMERA_EXEC@"
       "${HOSTVRN_BINDIR}/hostvrn-camera --config-dir ${HOSTVRN_CONFIG_DIR} --install-prefix ${CMAKE_INSTALL_PREFIX}"
       unit "${unit}")
hostvrn_install_text("${HOSTVRN_UNIT_DIR}/hostvrn-camera.service" "${unit}")
hostvrn_install_text("${HOSTVRN_CONFIG_DIR}/ProducerInfo.conf"
                     "executable=${HOSTVRN_APP_EXECUTABLE}\nidentifier=${HOSTVRN_APP_IDENTIFIER}\n")
