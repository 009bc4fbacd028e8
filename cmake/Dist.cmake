# Packs the install tree of a build into OUT_DIR/NAME.FORMAT (zip or
# tar.gz; OUT_DIR defaults to BUILD_DIR), with README.md and LICENSE also at
# the top of the archive:
#     cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DNAME=... -DFORMAT=zip|tar.gz [-DOUT_DIR=...] -P Dist.cmake
# The DLL's debug information (bin/*.debug) goes into NAME-debug.FORMAT.
foreach(_var BUILD_DIR SOURCE_DIR NAME FORMAT)
  if(NOT ${_var})
    message(FATAL_ERROR "Dist.cmake: ${_var} is not set")
  endif()
endforeach()

if(NOT OUT_DIR)
  set(OUT_DIR ${BUILD_DIR})
endif()
set(_stage ${OUT_DIR}/dist-stage)
set(_tree ${_stage}/${NAME})
file(REMOVE_RECURSE ${_stage})
file(MAKE_DIRECTORY ${_stage})

set(_strip)
if(FORMAT STREQUAL "tar.gz")
  # The Linux library is built with debug information; the tarball's is stripped.
  set(_strip --strip)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_tree} ${_strip}
  OUTPUT_QUIET RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed (${_rc})")
endif()
file(COPY ${SOURCE_DIR}/README.md ${SOURCE_DIR}/LICENSE DESTINATION ${_tree})

file(GLOB _debug_files ${_tree}/bin/*.debug)
if(_debug_files)
  file(MAKE_DIRECTORY ${_stage}/${NAME}-debug/bin)
  foreach(_f IN LISTS _debug_files)
    get_filename_component(_n ${_f} NAME)
    file(RENAME ${_f} ${_stage}/${NAME}-debug/bin/${_n})
  endforeach()
endif()

function(pack _dir)
  set(_out ${OUT_DIR}/${_dir}.${FORMAT})
  file(REMOVE ${_out})
  if(FORMAT STREQUAL "zip")
    set(_flags cf ${_out} --format=zip)
  else()
    set(_flags czf ${_out})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar ${_flags} ${_dir}
    WORKING_DIRECTORY ${_stage} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "packing ${_out} failed (${_rc})")
  endif()
  message(STATUS "packed ${_out}")
endfunction()

pack(${NAME})
if(_debug_files)
  pack(${NAME}-debug)
endif()
