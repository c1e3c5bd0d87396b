# Runs at install time (install(CODE) in Packaging.cmake sets the VELMORA_* inputs): installs
# the server's configuration and systemd unit. With the prefix /usr they go to /etc and
# /lib/systemd/system, as Debian 12 places them; with any other prefix they stay under it.
# The prefix is only known now: cpack stages a package with /usr whatever the build tree
# was configured with.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(etc /etc)
    set(units /lib/systemd/system)
else()
    set(etc "${CMAKE_INSTALL_PREFIX}/${VELMORA_SYSCONFDIR_REL}")
    set(units "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
if(IS_ABSOLUTE "${VELMORA_SYSCONFDIR_REL}")
    set(etc "${VELMORA_SYSCONFDIR_REL}")
endif()
set(VELMORA_SBINDIR "${CMAKE_INSTALL_PREFIX}/${VELMORA_SBINDIR_REL}")
set(VELMORA_SYSCONFDIR "${etc}")
set(VELMORA_CONTENTDIR "${CMAKE_INSTALL_PREFIX}/${VELMORA_DATADIR_REL}/velmora/content")

foreach(pair "velmora-server.service.in:${units}" "server.conf.in:${etc}/velmora")
    string(FIND "${pair}" ":" colon)
    string(SUBSTRING "${pair}" 0 ${colon} in)
    math(EXPR colon "${colon} + 1")
    string(SUBSTRING "${pair}" ${colon} -1 dir)
    string(REGEX REPLACE "\\.in$" "" out "${in}")
    file(READ "${VELMORA_DATA_DIR}/${in}" text)
    string(CONFIGURE "${text}" text @ONLY)
    file(WRITE "${VELMORA_STAGING_DIR}/${out}" "${text}")
    file(INSTALL DESTINATION "${dir}" TYPE FILE FILES "${VELMORA_STAGING_DIR}/${out}")
endforeach()
