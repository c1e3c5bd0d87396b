# Install rules and the two Debian packages (CPack DEB, one package per component):
#   velmora-tool    the client, its desktop entry, icons, AppStream data and man page
#   velmora-server  the server, its content, man page, systemd unit and configuration
# scripts/package builds both.
include(GNUInstallDirs)

set(VELMORA_APP_ID "io.velmora.Tool" CACHE INTERNAL "Desktop id of the client")
set(VELMORA_DATA_DIR ${CMAKE_CURRENT_LIST_DIR}/../data)
cmake_path(ABSOLUTE_PATH VELMORA_DATA_DIR NORMALIZE)
set(VELMORA_ICON_SIZES 16 22 24 32 48 64 128 256)

# The project's shared libraries that `target` needs, directly or through others.
function(velmora_shared_libraries out target)
    set(seen ${${out}_seen})
    set(found ${${out}})
    get_target_property(direct ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS direct interface)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
        if(TARGET ${lib} AND NOT lib IN_LIST seen)
            list(APPEND seen ${lib})
            get_target_property(imported ${lib} IMPORTED)
            if(NOT imported)
                get_target_property(type ${lib} TYPE)
                if(type STREQUAL "SHARED_LIBRARY")
                    list(APPEND found ${lib})
                endif()
                set(sub ${found})
                set(sub_seen ${seen})
                velmora_shared_libraries(sub ${lib})
                set(found ${sub})
                set(seen ${sub_seen})
            endif()
        endif()
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
    set(${out}_seen ${seen} PARENT_SCOPE)
endfunction()

# An executable with the layer libraries it links, kept in a private folder of its package
# (each package its own copy, so the two never hold the same file) and found through a
# RUNPATH relative to the executable.
function(velmora_install_program target destination component)
    set(libs)
    velmora_shared_libraries(libs ${target})
    set(private ${CMAKE_INSTALL_LIBDIR}/velmora/${component})
    # (A DLL goes beside its executable instead: docs/windows.md.)
    if(libs AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
        file(RELATIVE_PATH up ${CMAKE_INSTALL_PREFIX}/${destination} ${CMAKE_INSTALL_PREFIX}/${private})
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${up}")
        set_target_properties(${libs} PROPERTIES INSTALL_RPATH "$ORIGIN")
        install(TARGETS ${libs} LIBRARY DESTINATION ${private} COMPONENT ${component}
                NAMELINK_SKIP)
    endif()
    install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT ${component})
    # dpkg-shlibdeps runs in the package's staging folder, the prefix being /usr.
    set(VELMORA_PRIVATE_LIBRARY_DIRS ${VELMORA_PRIVATE_LIBRARY_DIRS} usr/${private} PARENT_SCOPE)
endfunction()

# --- the client -------------------------------------------------------------------------
velmora_install_program(velmora_tool ${CMAKE_INSTALL_BINDIR} tool)
# The rest is the Linux desktop and service installation (docs/windows.md has the other).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()
install(FILES ${VELMORA_DATA_DIR}/${VELMORA_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT tool)
install(FILES ${VELMORA_DATA_DIR}/${VELMORA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT tool)
foreach(n ${VELMORA_ICON_SIZES})
    install(FILES ${VELMORA_DATA_DIR}/icons/${n}x${n}/${VELMORA_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${n}x${n}/apps COMPONENT tool)
endforeach()
install(FILES ${VELMORA_DATA_DIR}/icons/${VELMORA_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT tool)
install(FILES ${VELMORA_DATA_DIR}/debian/tool/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME velmora-tool COMPONENT tool)

# --- the server -------------------------------------------------------------------------
velmora_install_program(velmora_server ${CMAKE_INSTALL_SBINDIR} server)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/server/content/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/content COMPONENT server)

# The configuration (a conffile in the package) and the systemd unit: see the script.
install(CODE "
    set(VELMORA_DATA_DIR \"${VELMORA_DATA_DIR}\")
    set(VELMORA_STAGING_DIR \"${CMAKE_BINARY_DIR}/data\")
    set(VELMORA_SYSCONFDIR_REL \"${CMAKE_INSTALL_SYSCONFDIR}\")
    set(VELMORA_SBINDIR_REL \"${CMAKE_INSTALL_SBINDIR}\")
    set(VELMORA_DATADIR_REL \"${CMAKE_INSTALL_DATADIR}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/InstallSystemFiles.cmake\")"
    COMPONENT server)

# --- man pages (scdoc source, gzip'd roff) and the Debian documents -----------------------
find_program(VELMORA_SCDOC scdoc)
find_program(VELMORA_GZIP gzip)
if(NOT VELMORA_SCDOC OR NOT VELMORA_GZIP)
    message(FATAL_ERROR "scdoc and gzip make the man pages; scripts/setup installs them")
endif()
set(velmora_docs)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/data/man)
foreach(page velmora_tool.1:tool velmora_server.8:server)
    string(REPLACE ":" ";" page ${page})
    list(GET page 0 man)
    list(GET page 1 component)
    string(REGEX REPLACE ".*\\." "" section ${man})
    set(out ${CMAKE_BINARY_DIR}/data/man/${man}.gz)
    add_custom_command(OUTPUT ${out}
        # In two steps: sh has no pipefail, and a page scdoc refuses must fail the build.
        COMMAND sh -c [["$1" < "$2" > "$4.roff" && "$3" -9n < "$4.roff" > "$4" || { rm -f "$4.roff" "$4"; exit 1; }; rm -f "$4.roff"]]
                sh ${VELMORA_SCDOC}
                ${VELMORA_DATA_DIR}/man/${man}.scd ${VELMORA_GZIP} ${out}
        DEPENDS ${VELMORA_DATA_DIR}/man/${man}.scd
        COMMENT "Man page ${man}" VERBATIM)
    list(APPEND velmora_docs ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
endforeach()
set(changelog ${CMAKE_BINARY_DIR}/data/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
    COMMAND sh -c [["$1" -9n < "$2" > "$3"]] sh ${VELMORA_GZIP}
            ${VELMORA_DATA_DIR}/debian/changelog ${changelog}
    DEPENDS ${VELMORA_DATA_DIR}/debian/changelog VERBATIM)
list(APPEND velmora_docs ${changelog})
add_custom_target(velmora_docs ALL DEPENDS ${velmora_docs})
install(FILES ${CMAKE_SOURCE_DIR}/docs/guide/index.html ${CMAKE_SOURCE_DIR}/docs/guide/guide.css
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/guide COMPONENT server)
install(FILES ${VELMORA_DATA_DIR}/debian/server/README.Debian
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora-server COMPONENT server)
foreach(component tool server)
    install(FILES ${VELMORA_DATA_DIR}/debian/copyright ${changelog}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora-${component}
            COMPONENT ${component})
endforeach()

# --- CPack --------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "velmora developers <dev@velmora.io>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tool server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE velmora)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.example.com/velmora/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${VELMORA_PRIVATE_LIBRARY_DIRS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME velmora-tool)
# Found at run time, not by linking (dpkg-shlibdeps adds the libraries and the browser
# engine's helper): the Song face for "宋体", Qt's Chinese dialog texts, the address opener.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "fonts-arphic-uming, qt6-translations-l10n, xdg-utils")
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "hicolor-icon-theme")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "keyword-ranking client (velmora_tool)
velmora_tool is the desktop client of the velmora keyword-ranking service. The
customer types the keyword to be promoted on the Baidu search engine, the web
site, a QQ mail address and the verification code the service shows, and
sends the order; a message box tells whether it was taken.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME velmora-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# The group the unit joins to read https keys (SupplementaryGroups=ssl-cert).
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "ssl-cert")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "keyword-ranking service server (velmora_server)
velmora_server is the HTTP service that velmora_tool talks to: it serves the
configuration list and showcase page, issues verification codes and stores
the keyword orders (SQLite or PostgreSQL). It runs as the systemd service
velmora-server, configured in /etc/velmora/server.conf.")
set(VELMORA_CONFFILES ${CMAKE_BINARY_DIR}/data/debian/conffiles)
file(WRITE ${VELMORA_CONFFILES} "/etc/velmora/server.conf\n")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${VELMORA_CONFFILES}
    ${VELMORA_DATA_DIR}/debian/server/postinst
    ${VELMORA_DATA_DIR}/debian/server/prerm
    ${VELMORA_DATA_DIR}/debian/server/postrm)

include(CPack)
