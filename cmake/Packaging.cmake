# Installation, the CMake package, the pkg-config file and the `dist` target.
#
#   cmake --install BUILD [--prefix DIR]   header, the shared library (and on
#       Windows its import libraries zophttp.lib and libzophttp.dll.a, the .def
#       and the DLL's debug information), lib/cmake/zophttp, zophttp.pc, and
#       README.md, LICENSE and CHANGELOG.md under share/doc/zophttp
#   cmake --build BUILD --target dist      zophttp-VERSION-win32.zip or
#       zophttp-VERSION-linux-ARCH.tar.gz in BUILD, from that install tree
#
# Only the shared library `zophttp` is installed: the object and static
# libraries the tests link stay private to it.

include(CMakePackageConfigHelpers)

set(ZOPHTTP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zophttp)

install(TARGETS zophttp EXPORT zophttpTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zophttp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(WIN32)
  install(FILES ${ZOPHTTP_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(ZOPHTTP_MSVC_LIB)
    install(FILES ${ZOPHTTP_MSVC_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  if(ZOPHTTP_SPLIT_DEBUG)
    install(FILES $<TARGET_FILE:zophttp>.debug DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endif()

install(EXPORT zophttpTargets NAMESPACE zophttp:: DESTINATION ${ZOPHTTP_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zophttpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zophttpConfig.cmake
  INSTALL_DESTINATION ${ZOPHTTP_CMAKE_DIR})
# The SONAME carries the major version, and so does compatibility.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zophttpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zophttpConfig.cmake ${PROJECT_BINARY_DIR}/zophttpConfigVersion.cmake
  DESTINATION ${ZOPHTTP_CMAKE_DIR})

# zophttp.pc finds its prefix from its own place, so an unpacked tarball or
# an install under another --prefix works as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZOPHTTP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZOPHTTP_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(ZOPHTTP_PC_PREFIX "\${pcfiledir}/${_up}")
  set(ZOPHTTP_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZOPHTTP_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZOPHTTP_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zophttp.pc.in ${PROJECT_BINARY_DIR}/zophttp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zophttp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# dist: the install tree (README.md and LICENSE also at its top) packed into
# one archive beside the build.
if(WIN32)
  set(ZOPHTTP_DIST_NAME zophttp-${PROJECT_VERSION}-win32)
  set(ZOPHTTP_DIST_FORMAT zip)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" _system)
  set(ZOPHTTP_DIST_NAME zophttp-${PROJECT_VERSION}-${_system})
  set(ZOPHTTP_DIST_FORMAT tar.gz)
endif()
set(ZOPHTTP_DIST_COMMAND ${CMAKE_COMMAND}
  -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
  -DNAME=${ZOPHTTP_DIST_NAME} -DFORMAT=${ZOPHTTP_DIST_FORMAT}
  -P ${PROJECT_SOURCE_DIR}/cmake/Dist.cmake)
add_custom_target(dist
  COMMAND ${ZOPHTTP_DIST_COMMAND}
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Packing ${ZOPHTTP_DIST_NAME}.${ZOPHTTP_DIST_FORMAT}"
  VERBATIM)
add_dependencies(dist zophttp)
if(TARGET zophttp_msvc_lib)
  add_dependencies(dist zophttp_msvc_lib)
endif()
