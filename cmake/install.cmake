# `cmake --install build --prefix P` installs one CMake package, quarvel, in components:
#
#   client   what a game links. quarvel::client: in a project with C++ enabled the static
#            C++ library (quarvel::client_static, with quarvel::common, ::dat, ::manifest),
#            in a C-only project the shared C library; quarvel::client_c is always the
#            shared C library, libquarvel-client.so (the quarvel_* functions only).
#   publish  what a host runs: quarvel::publish (static, C++; brings client).
#   tools    the sharding pipeline: quarvel::tools (static, C++).
#
# find_package(quarvel COMPONENTS client) reads only what that component needs. Also
# installed: the public headers of each library, quarvel/version.h, quarvel-client.pc for
# the shared C library, and quarvel-tools when it was built.
include(CMakePackageConfigHelpers)

set(QUARVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarvel)
set(QUARVEL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The libraries every C++ component stands on, then one export set per component.
install(TARGETS quarvel_common quarvel_dat quarvel_manifest EXPORT quarvelCoreTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client)
install(TARGETS quarvel_client EXPORT quarvelClientTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client)
set(_quarvel_export_sets Core Client)
if(TARGET quarvel_client_shared)
  # On Windows: quarvel-client.dll in bin/, its import libraries in lib/.
  install(TARGETS quarvel_client_shared EXPORT quarvelClientCTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client NAMELINK_COMPONENT client
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client)
  list(APPEND _quarvel_export_sets ClientC)
  if(WIN32)
    install(FILES ${PROJECT_BINARY_DIR}/libs/quarvel-client/quarvel-client.lib
                  ${PROJECT_BINARY_DIR}/libs/quarvel-client/quarvel-client.def
            DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client)
  endif()
endif()
if(TARGET quarvel_publish)
  install(TARGETS quarvel_publish EXPORT quarvelPublishTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT publish)
  list(APPEND _quarvel_export_sets Publish)
endif()
if(TARGET quarvel_tools)
  install(TARGETS quarvel_tools EXPORT quarvelToolsTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tools)
  list(APPEND _quarvel_export_sets Tools)
endif()
foreach(set IN LISTS _quarvel_export_sets)
  set(component client)
  if(set STREQUAL "Publish" OR set STREQUAL "Tools")
    string(TOLOWER ${set} component)
  endif()
  install(EXPORT quarvel${set}Targets NAMESPACE quarvel:: DESTINATION ${QUARVEL_INSTALL_CMAKEDIR}
          COMPONENT ${component})
endforeach()

# Public headers only: each library's include/ tree (the test helpers have their own
# library, never installed), and the generated version header.
foreach(lib IN ITEMS common dat manifest client publish tools)
  if(NOT TARGET quarvel_${lib})
    continue()
  endif()
  set(component client)
  if(lib STREQUAL "publish" OR lib STREQUAL "tools")
    set(component ${lib})
  endif()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/libs/quarvel-${lib}/include/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${component}
          FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/libs/quarvel-client/include/quarvel/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarvel COMPONENT client)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quarvelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/quarvelConfig.cmake
                              INSTALL_DESTINATION ${QUARVEL_INSTALL_CMAKEDIR})
# 0.x: a new minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarvelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quarvelConfig.cmake
              ${PROJECT_BINARY_DIR}/quarvelConfigVersion.cmake
        DESTINATION ${QUARVEL_INSTALL_CMAKEDIR} COMPONENT client)

# The .pc file finds the prefix from its own place, so an installed tree can be moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUARVEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _quarvel_pc_up "/${QUARVEL_INSTALL_PKGCONFIGDIR}" "/")
  string(REGEX REPLACE "/$" "" _quarvel_pc_up "${_quarvel_pc_up}")
  set(QUARVEL_PC_PREFIX "\${pcfiledir}/${_quarvel_pc_up}")
endif()
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QUARVEL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QUARVEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quarvel-client.pc.in
               ${PROJECT_BINARY_DIR}/quarvel-client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarvel-client.pc DESTINATION ${QUARVEL_INSTALL_PKGCONFIGDIR}
        COMPONENT client)

if(TARGET quarvel-tools)
  install(TARGETS quarvel-tools RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
