# `cmake --install build --prefix P`: the four libraries (static), their headers, a CMake
# package (find_package(quarvel) gives quarvel::common, quarvel::dat, quarvel::manifest and
# quarvel::client), its version file, a pkg-config file for the client (quarvel-client.pc)
# and, when built, quarvel-tools.
include(CMakePackageConfigHelpers)

set(QUARVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarvel)
set(QUARVEL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS quarvel_common quarvel_dat quarvel_manifest quarvel_client quarvel_publish
                quarvel_tools
        EXPORT quarvelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(lib IN ITEMS common dat manifest client publish tools)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/libs/quarvel-${lib}/include/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

install(EXPORT quarvelTargets NAMESPACE quarvel:: DESTINATION ${QUARVEL_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quarvelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/quarvelConfig.cmake
                              INSTALL_DESTINATION ${QUARVEL_INSTALL_CMAKEDIR})
# 0.x: a new minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarvelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quarvelConfig.cmake
              ${PROJECT_BINARY_DIR}/quarvelConfigVersion.cmake
        DESTINATION ${QUARVEL_INSTALL_CMAKEDIR})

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
install(FILES ${PROJECT_BINARY_DIR}/quarvel-client.pc DESTINATION ${QUARVEL_INSTALL_PKGCONFIGDIR})

if(TARGET quarvel-tools)
  install(TARGETS quarvel-tools RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
