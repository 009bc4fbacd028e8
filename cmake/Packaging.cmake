# Installation, the CMake package, the pkg-config file and the `zophttp_dist`
# target; included when ZOPHTTP_INSTALL is on.
#
#   cmake --install BUILD [--prefix DIR]   header, the library (shared, or
#       static with BUILD_SHARED_LIBS=OFF; on Windows the DLL's import
#       libraries zophttp.lib and libzophttp.dll.a, the .def and the DLL's
#       debug information), the command-line tool bin/zophttp (when built),
#       lib/cmake/zophttp, zophttp.pc, and README.md, LICENSE, CHANGELOG.md,
#       docs/ and examples/ under share/doc/zophttp
#   cmake --build BUILD --target zophttp_dist   zophttp-VERSION-win32.zip or
#       zophttp-VERSION-linux-ARCH.tar.gz in BUILD, from that install tree
#
# Only the library `zophttp` is installed: the object and static libraries
# the tests link stay private to the build.

include(CMakePackageConfigHelpers)

set(ZOPHTTP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zophttp)

install(TARGETS zophttp EXPORT zophttpTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zophttp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# share/doc/zophttp by name: GNUInstallDirs' CMAKE_INSTALL_DOCDIR is a
# cache variable, which a parent project including it first names after itself.
set(ZOPHTTP_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zophttp)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${ZOPHTTP_DOC_DIR})
# The reference and the example hosts, with the links between them and the
# README (docs/api.md, ../examples/) as in the source tree. The examples'
# CMakeLists.txt builds them inside this project only, so it stays out.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${ZOPHTTP_DOC_DIR}/docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${ZOPHTTP_DOC_DIR}/examples
  PATTERN CMakeLists.txt EXCLUDE)

if(WIN32 AND ZOPHTTP_SHARED)
  install(FILES ${ZOPHTTP_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(ZOPHTTP_MSVC_LIB)
    install(FILES ${ZOPHTTP_MSVC_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  if(ZOPHTTP_SPLIT_DEBUG)
    install(FILES $<TARGET_FILE:zophttp>.debug DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endif()

install(EXPORT zophttpTargets NAMESPACE zophttp:: DESTINATION ${ZOPHTTP_CMAKE_DIR})
# What zophttpConfig.cmake needs to know of this build: the kind of library
# (a static one names libcurl, SQLite and threads for its consumers' link),
# and whether an MSVC import library lies beside the mingw one.
if(ZOPHTTP_SHARED)
  set(ZOPHTTP_PACKAGE_STATIC FALSE)
else()
  set(ZOPHTTP_PACKAGE_STATIC TRUE)
endif()
if(WIN32)
  set(ZOPHTTP_PACKAGE_CURL_MODE CONFIG)
else()
  set(ZOPHTTP_PACKAGE_CURL_MODE MODULE)
endif()
if(WIN32 AND ZOPHTTP_SHARED AND ZOPHTTP_MSVC_LIB)
  set(ZOPHTTP_PACKAGE_MSVC_LIB ${CMAKE_INSTALL_LIBDIR}/zophttp.lib)
else()
  set(ZOPHTTP_PACKAGE_MSVC_LIB "")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zophttpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zophttpConfig.cmake
  INSTALL_DESTINATION ${ZOPHTTP_CMAKE_DIR})
# The SONAME carries the major version, and while that is 0 the minor one
# names the ABI as well (0.3 may break what 0.2 offered): a request for 0.2
# accepts any 0.2.x only; from 1.0 on, any 1.x.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_zophttp_compatibility SameMinorVersion)
else()
  set(_zophttp_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zophttpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${_zophttp_compatibility})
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
# A static library's consumers link its dependencies too (pkg-config --static):
# natively the system's shared libcurl and SQLite, for win32 the static
# libcurl of scripts/build-win32-deps with what its own libcurl.pc names.
if(ZOPHTTP_SHARED)
  set(ZOPHTTP_PC_LIBS_PRIVATE "")
elseif(WIN32)
  set(ZOPHTTP_PC_LIBS_PRIVATE "Libs.private: -lcurl -lnghttp2 -lz -lsqlite3 -lwinmm -lws2_32 -ladvapi32 -lcrypt32 -lbcrypt -luser32 -lstdc++ -lpthread")
else()
  set(ZOPHTTP_PC_LIBS_PRIVATE "Libs.private: -lcurl -lssl -lcrypto -lsqlite3 -pthread -lstdc++ -lm")
endif()
if(ZOPHTTP_SHARED)
  set(ZOPHTTP_PC_CFLAGS "-I\${includedir}")
else()
  set(ZOPHTTP_PC_CFLAGS "-I\${includedir} -DZOPHTTP_STATIC")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zophttp.pc.in ${PROJECT_BINARY_DIR}/zophttp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zophttp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# zophttp_dist: the install tree (README.md and LICENSE also at its top)
# packed into one archive beside the build. Named after the project, so a
# parent project keeps its own `dist`.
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
add_custom_target(zophttp_dist
  COMMAND ${ZOPHTTP_DIST_COMMAND}
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Packing ${ZOPHTTP_DIST_NAME}.${ZOPHTTP_DIST_FORMAT}"
  VERBATIM)
add_dependencies(zophttp_dist zophttp)
if(TARGET zophttp_msvc_lib)
  add_dependencies(zophttp_dist zophttp_msvc_lib)
endif()
# The tool (tools/, added after this file) is in the archive too.
if(ZOPHTTP_BUILD_TOOLS)
  add_dependencies(zophttp_dist zophttp_cli)
endif()
